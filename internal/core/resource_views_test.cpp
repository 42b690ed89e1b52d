// Resource views: visibility, the caller's access state, links and
// addresses, and the live hooks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/resources.h"
#include "internal/core/testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kDayMs = 86'400'000;

std::vector<std::string> Labels(const std::vector<AppLink>& links) {
  std::vector<std::string> out;
  for (const auto& l : links) out.push_back(l.Label + " " + l.URL + (l.Public ? " public" : ""));
  return out;
}

sqlcgen::ListDomainsRow Name(std::string id, std::string fqdn, std::string kind, std::string status = "") {
  sqlcgen::ListDomainsRow d;
  d.ID = std::move(id);
  d.FQDN = std::move(fqdn);
  d.Kind = std::move(kind);
  if (!status.empty()) d.VerificationStatus = std::move(status);
  return d;
}

sqlcgen::ListRoutesRow Route(std::string cidr, std::string status, std::string virt) {
  sqlcgen::ListRoutesRow r;
  r.CIDR = std::move(cidr);
  r.Status = std::move(status);
  r.VirtualCIDR = std::move(virt);
  return r;
}

TEST(ResourceLinks, PortsAndNames) {
  const sqlcgen::ListDomainsRow internal = Name("d1", "n.internal", "internal");
  const std::vector<PortSpec> ports = {
      {.ID = "p1", .Protocol = "tcp", .From = 22, .To = 22, .Mode = "raw"},
      {.ID = "p2", .Protocol = "tcp", .From = 2222, .To = 2222, .Mode = "raw", .Scheme = "ssh"},
      {.ID = "p3", .Protocol = "tcp", .From = 5000, .To = 5010, .Mode = "raw"},
      {.ID = "p4", .Protocol = "udp", .From = 3389, .To = 3389, .Mode = "raw"},
      {.ID = "p5", .Protocol = "tcp", .From = 22, .To = 22, .Mode = "raw", .Scheme = "sftp"},
      {.ID = "p6", .Protocol = "tcp", .From = 23, .To = 23, .Mode = "raw"},
      {.ID = "p7", .Protocol = "tcp", .From = 2323, .To = 2323, .Mode = "raw", .Scheme = "telnet"},
  };
  EXPECT_THAT(Labels(appLinks({&internal}, ports)),
              ElementsAre("n.internal:22 ssh://n.internal", "n.internal:2222 ssh://n.internal:2222",
                          "n.internal:5000-5010 ", "n.internal:3389 ", "n.internal:22 sftp://n.internal",
                          "n.internal:23 telnet://n.internal", "n.internal:2323 telnet://n.internal:2323"));

  // A web port gives one web link per name; external names only that.
  const std::vector<PortSpec> web = {{.ID = "w", .Protocol = "tcp", .From = 8080, .To = 8080, .Mode = "http"}};
  EXPECT_THAT(Labels(appLinks({&internal}, web)), ElementsAre("n.internal https://n.internal/"));
  const sqlcgen::ListDomainsRow ext = Name("d2", "app.example.com", "external", "verified");
  sqlcgen::ListDomainsRow unverified = ext;
  unverified.VerificationStatus = "pending";
  sqlcgen::ListDomainsRow internal_only = ext;
  internal_only.InternalOnly = 1;
  EXPECT_THAT(Labels(appLinks({&ext, &unverified}, web)), ElementsAre("app.example.com https://app.example.com/ public"));
  EXPECT_THAT(Labels(appLinks({&internal_only}, web)), ElementsAre("app.example.com https://app.example.com/"));
  EXPECT_THAT(appLinks({&ext}, ports), IsEmpty());  // raw ports only
  // A name bound to one port considers only that port.
  sqlcgen::ListDomainsRow bound = internal;
  bound.ResourcePortID = "p2";
  EXPECT_THAT(Labels(appLinks({&bound}, ports)), ElementsAre("n.internal:2222 ssh://n.internal:2222"));

  EXPECT_FALSE(validScheme("javascript"));
  EXPECT_FALSE(validScheme("1ssh"));
  EXPECT_TRUE(validScheme("git+ssh"));
}

TEST(ResourceVirtualAddr, ThroughTheFirstCoveringApprovedRoute) {
  const std::vector<sqlcgen::ListRoutesRow> routes = {
      Route("192.168.0.0/16", "pending", "100.97.0.0/16"),
      Route("192.168.1.0/24", "approved", "100.96.7.0/24"),
      Route("192.168.1.0/24", "approved", "100.98.7.0/24"),
  };
  EXPECT_EQ(virtualAddr("192.168.1.20", routes), "100.96.7.20");
  EXPECT_EQ(virtualAddr("192.168.1.0/24", routes), "100.96.7.0/24");
  EXPECT_EQ(virtualAddr("192.168.1.128/25", routes), "100.96.7.128/25");
  EXPECT_EQ(virtualAddr("192.168.0.0/16", routes), "");  // longer route does not cover
  EXPECT_EQ(virtualAddr("fd00::1", routes), "");
  EXPECT_EQ(virtualAddr("server.lan", routes), "");
}

class ResourceViewsTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    user_ = MakeUser(org_);
    host_ = MakeDevice(org_, DeviceSpec::Person());
    app_ = MakeApp("app");
    other_ = MakeApp("other");
  }
  ResourceView MakeApp(const std::string& name) {
    ResourceInput in;
    in.Name = name;
    in.HostDeviceID = host_;
    in.Ports = {PortSpec{.Protocol = "tcp", .From = 443, .Mode = "https"}};
    return MakeResource(org_, in);
  }
  ResourceView ViewOf(const authn::Principal& p, const std::string& id) { return Must(svc_->GetResource(ctx_, p, id)); }

  std::string org_, user_, host_;
  ResourceView app_, other_;
};

TEST_F(ResourceViewsTest, WhatEachCallerSees) {
  hooks_.unavailable = {{app_.ID, "host_offline"}};
  svc_->SetResourceHealth(org_, OrgHealth{{app_.ID, ResourceHealth{.Reachable = true, .Reason = "", .CheckedAt = {}}}});
  SeedPublicName(org_, app_.ID, "app.acme.internal", {});

  // No rule: every resource, limited, "none", nothing to use.
  auto all = Must(svc_->ListResources(ctx_, User(org_, user_)));
  ASSERT_EQ(all.size(), 2u);
  for (const auto& v : all) {
    EXPECT_TRUE(v.Limited);
    EXPECT_EQ(v.MyAccess, "none");
    EXPECT_THAT(v.Links, IsEmpty());
    EXPECT_EQ(v.Address, "");
    EXPECT_THAT(v.Ports, IsEmpty());
  }

  // A granted rule on one app: what it takes to use it, no host fields.
  SeedRule(org_, app_.ID, {.user = user_});
  const ResourceView v = ViewOf(User(org_, user_), app_.ID);
  EXPECT_EQ(v.MyAccess, "granted");
  EXPECT_TRUE(v.Limited);
  EXPECT_THAT(Labels(v.Links), ElementsAre("app.acme.internal https://app.acme.internal/"));
  EXPECT_EQ(v.Address, AddrsOf(host_).substr(0, AddrsOf(host_).find('|')));
  EXPECT_EQ(v.Ports.size(), 1u);
  ASSERT_TRUE(v.Health);
  EXPECT_TRUE(v.Health->Reachable);
  EXPECT_EQ(v.Unavailable, "host_offline");
  EXPECT_EQ(v.HostDeviceID, "");
  EXPECT_EQ(ViewOf(User(org_, user_), other_.ID).MyAccess, "none");

  // A service account that reads resources: full views, no access state.
  const ResourceView sa = ViewOf(ServiceAccount(org_, "auditor"), app_.ID);
  EXPECT_FALSE(sa.Limited);
  EXPECT_EQ(sa.MyAccess, "");
  EXPECT_EQ(sa.HostDeviceID, host_);
  EXPECT_FALSE(sa.CanManage);
  EXPECT_TRUE(ViewOf(Owner(org_), app_.ID).CanManage);

  // Another organisation's id is not found; the hooks read once per list.
  const std::string other_org = MakeOrg("other").ID;
  EXPECT_EQ(ErrorOf(svc_->GetResource(ctx_, Owner(other_org), app_.ID)).Code, "not_found");
}

TEST_F(ResourceViewsTest, StatesMerge) {
  const std::string team = Team(org_, "ops");
  Membership(org_, team, user_);
  const std::string check = SeedDeviceCheck(org_, "managed", "9.0");
  MakeDevice(org_, DeviceSpec::Person().OwnedBy(user_));  // agent version "" fails the check
  const std::int64_t now = now_ms_.load();

  // pending + granted: granted.
  SeedRule(org_, app_.ID, {.team = team, .approval_required = true});
  SeedRule(org_, app_.ID, {.user = user_});
  // blocked + pending: blocked, with the check's name.
  SeedRule(org_, other_.ID, {.user = user_, .approval_required = true});
  SeedRule(org_, other_.ID, {.team = team, .device_check = check});
  // An ended rule is ignored; one starting tomorrow is scheduled.
  const ResourceView third = MakeApp("third");
  SeedRule(org_, third.ID, {.user = user_, .valid_from = now - 2 * kDayMs, .valid_until = now - kDayMs});
  SeedRule(org_, third.ID, {.user = user_, .valid_from = now + kDayMs});

  const ResourceView a = ViewOf(User(org_, user_), app_.ID);
  EXPECT_EQ(a.MyAccess, "granted");
  const ResourceView o = ViewOf(User(org_, user_), other_.ID);
  EXPECT_EQ(o.MyAccess, "blocked");
  EXPECT_EQ(o.MyDeviceCheck, "managed");
  EXPECT_EQ(ViewOf(User(org_, user_), third.ID).MyAccess, "scheduled");

  // The WireGuard-only hook turns granted into unavailable.
  hooks_.wireguard_only = {app_.ID};
  const ResourceView wg = ViewOf(User(org_, user_), app_.ID);
  EXPECT_EQ(wg.MyAccess, "unavailable");
  EXPECT_THAT(wg.Links, IsEmpty());
}

TEST_F(ResourceViewsTest, PublicLinksFollowTheRulesPaths) {
  const std::string d1 = SeedPublicName(org_, app_.ID, "one.example.com", {.kind = "external"});
  const std::string d2 = SeedPublicName(org_, app_.ID, "two.example.com", {.kind = "external"});
  SeedRule(org_, app_.ID, {.user = user_, .path = "domains", .domains = {d1}});
  SeedRule(org_, app_.ID, {.user = user_, .path = "domains", .domains = {d2}});
  EXPECT_THAT(Labels(ViewOf(User(org_, user_), app_.ID).Links),
              ElementsAre("one.example.com https://one.example.com/ public",
                          "two.example.com https://two.example.com/ public"));

  // A granted rule with a device check on path "any" gives no public rights.
  SeedPublicName(org_, other_.ID, "three.example.com", {.kind = "external"});
  SeedRule(org_, other_.ID, {.user = user_, .device_check = SeedDeviceCheck(org_, "c")});
  const ResourceView o = ViewOf(User(org_, user_), other_.ID);
  EXPECT_EQ(o.MyAccess, "granted");  // no devices: the check cannot block
  EXPECT_THAT(o.Links, IsEmpty());
}

TEST_F(ResourceViewsTest, ListingCostsAFixedNumberOfStatements) {
  const auto count = [&] {
    return StatementsOf([&] { Must(svc_->ListResources(ctx_, User(org_, user_))); }).size();
  };
  const std::size_t small = count();
  for (int i = 0; i < 5; ++i) {
    const ResourceView v = MakeApp("more-" + std::to_string(i));
    SeedRule(org_, v.ID, {.user = user_});
    SeedPublicName(org_, v.ID, "m" + std::to_string(i) + ".acme.internal", {});
  }
  EXPECT_EQ(count(), small);
}

TEST_F(ResourceViewsTest, AbsentHooksAnswerAbsent) {
  svc_->SetAvailability(nullptr);
  svc_->SetWireGuardOnly(nullptr);
  EXPECT_EQ(ResourceAvailability(org_), std::nullopt);
  EXPECT_EQ(WireGuardOnlyOf(org_, user_), std::nullopt);
  EXPECT_EQ(ResourceHealthOf(org_), nullptr);
  svc_->SetResourceHealth(org_, OrgHealth{});
  EXPECT_NE(ResourceHealthOf(org_), nullptr);
  svc_->SetResourceHealth(org_, std::nullopt);
  EXPECT_EQ(ResourceHealthOf(org_), nullptr);
  const ResourceView v = ViewOf(Owner(org_), app_.ID);
  EXPECT_EQ(v.Unavailable, "");
  EXPECT_FALSE(v.Health);
}

}  // namespace
}  // namespace kestramar::core::testing
