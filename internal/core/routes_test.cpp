#include <string>
#include <vector>

#include "internal/core/addresses.h"
#include "internal/core/device_live.h"
#include "internal/core/routes.h"
#include "internal/core/share_partners.h"
#include "internal/core/testing.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using testing::AuditIs;
using testing::DeviceSpec;
using testing::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

sqlcgen::OrgSetting Ranges() {
  sqlcgen::OrgSetting s;
  s.IPv4Range = "100.64.0.0/10";
  s.IPv6Range = "fd7a:115c:a1e0::/48";
  s.MappingPoolV4 = "100.120.0.0/14";
  s.MappingPoolV6 = "fd7a:115c:a1e0:ff::/64";
  s.VirtualPoolV4 = "10.200.0.0/16";
  return s;
}

netip::Prefix RoutePrefix(std::string_view text) { return Must(netip::Prefix::Parse(text)); }

TEST(RouteCIDR, MasksAndRefuses) {
  struct Case {
    std::string in;
    std::string want;  // the masked prefix, or "code|message"
  };
  const std::vector<Case> cases = {
      {"192.168.1.77/24", "192.168.1.0/24"},
      {"2001:DB8:5:0::9/64", "2001:db8:5::/64"},
      {"10.1.2.3/0", "route_default|a default route is an exit node, not a subnet route"},
      {"0.0.0.0/0", "route_default|a default route is an exit node, not a subnet route"},
      {"::/0", "route_default|a default route is an exit node, not a subnet route"},
      {"127.1.2.3/8", "invalid_cidr|127.0.0.0/8 cannot be routed"},
      {"169.254.0.0/16", "invalid_cidr|169.254.0.0/16 cannot be routed"},
      {"224.0.0.0/4", "invalid_cidr|224.0.0.0/4 cannot be routed"},
      {"0.0.0.0/8", "invalid_cidr|0.0.0.0/8 cannot be routed"},
      {"fe80::1/10", "invalid_cidr|fe80::/10 cannot be routed"},
      {"ff02::/16", "invalid_cidr|ff02::/16 cannot be routed"},
      {"10.0.0.0/8", "route_overlaps_overlay|10.0.0.0/8 overlaps the organization's range 10.200.0.0/16"},
      {"100.100.0.0/16", "route_overlaps_overlay|100.100.0.0/16 overlaps the organization's range 100.64.0.0/10"},
      {"fd7a:115c:a1e0:ff::/80",
       "route_overlaps_overlay|fd7a:115c:a1e0:ff::/80 overlaps the organization's range fd7a:115c:a1e0::/48"},
      {"192.168.1.0", "invalid_cidr|enter a subnet like 192.168.1.0/24"},
      {"192.168.1.0/33", "invalid_cidr|enter a subnet like 192.168.1.0/24"},
      {"lan", "invalid_cidr|enter a subnet like 192.168.1.0/24"},
  };
  for (const auto& c : cases) {
    auto r = routeCIDR(c.in, Ranges());
    std::string got;
    if (r) {
      got = r->ToString();
    } else if (const Error* e = AsError(r.error())) {
      got = e->Code + "|" + e->Message;
      EXPECT_EQ(e->Field, "cidr") << c.in;
      EXPECT_EQ(e->Status, 400) << c.in;
    } else {
      got = "not a domain error: " + r.error().message();
    }
    EXPECT_EQ(got, c.want) << c.in;
  }

  // A range that does not parse is skipped rather than failing the check.
  auto s = Ranges();
  s.VirtualPoolV4 = "garbage";
  EXPECT_EQ(Must(routeCIDR("10.0.0.0/8", s)).ToString(), "10.0.0.0/8");
}

TEST(FreeBlock, FirstFitWithinTheCandidateLimit) {
  struct Case {
    std::string name;
    std::string pool;
    int bits;
    std::vector<std::string> taken;
    std::string want;  // "" when none is free
  };
  const std::vector<Case> cases = {
      {"empty pool", "10.200.0.0/16", 24, {}, "10.200.0.0/24"},
      {"pool given unmasked", "10.200.7.9/16", 24, {}, "10.200.0.0/24"},
      {"skips a larger taken block", "10.200.0.0/16", 24, {"10.200.0.0/23"}, "10.200.2.0/24"},
      {"a single address takes its block", "10.200.0.0/16", 24, {"10.200.0.5/32"}, "10.200.1.0/24"},
      {"nested blocks", "10.200.0.0/16", 24, {"10.200.0.0/22", "10.200.1.0/24", "10.200.4.0/24"}, "10.200.5.0/24"},
      {"taken blocks of another family", "10.200.0.0/16", 24, {"fd00::/8"}, "10.200.0.0/24"},
      {"whole pool taken", "10.200.0.0/16", 24, {"10.0.0.0/8"}, ""},
      {"the block is the pool", "10.200.0.0/24", 24, {}, "10.200.0.0/24"},
      {"longer than the pool", "10.200.0.0/16", 8, {}, ""},
      {"IPv6 pool", "fd00::/64", 120, {}, ""},
      // 2^24 candidates, of which only the first 65,536 are tried.
      {"candidate limit", "10.0.0.0/8", 32, {"10.0.0.0/16"}, ""},
      {"last candidate tried", "10.0.0.0/8", 32, {"10.0.0.0/17", "10.0.128.0/18", "10.0.192.0/19",
                                                  "10.0.224.0/20", "10.0.240.0/21", "10.0.248.0/22",
                                                  "10.0.252.0/23", "10.0.254.0/24", "10.0.255.0/25",
                                                  "10.0.255.128/26", "10.0.255.192/27", "10.0.255.224/28",
                                                  "10.0.255.240/29", "10.0.255.248/30", "10.0.255.252/31",
                                                  "10.0.255.254/32"},
       "10.0.255.255/32"},
  };
  for (const auto& c : cases) {
    std::vector<netip::Prefix> taken;
    for (const auto& t : c.taken) taken.push_back(RoutePrefix(t));
    auto got = freeBlock(RoutePrefix(c.pool), c.bits, taken);
    EXPECT_EQ(got ? got->ToString() : "", c.want) << c.name;
  }
}

class RoutesTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    alice_ = MakeUser(org_, "user");
    bob_ = MakeUser(org_, "user");
    lab_ = MakeNetwork(org_, "lab");
    laptop_ = MakeDevice(org_, DeviceSpec::Person().OwnedBy(alice_).Named("alice-laptop"));
    desk_ = MakeDevice(org_, DeviceSpec::Person(lab_).OwnedBy(alice_).Named("alice-desk"));
    server_ = MakeDevice(org_, DeviceSpec::Server(lab_).Named("lab-server"));
    audit_base_ = AuditRecords(org_).size();
    events_.Clear();
  }
  // The audit records written since SetUp.
  std::vector<testing::AuditRecord> Audits() {
    auto all = AuditRecords(org_);
    return {all.begin() + static_cast<std::ptrdiff_t>(audit_base_), all.end()};
  }
  authn::Principal Alice() const { return User(org_, alice_); }
  authn::Principal Bob() const { return User(org_, bob_); }
  void SelfApproval(bool on) {
    Exec("UPDATE org_settings SET route_self_approval = ?1 WHERE org_id = ?2", {on ? 1 : 0, org_});
  }
  // "code message" of a failed result, or "ok".
  template <class T>
  static std::string Outcome(const Result<T>& r) {
    if (r) return "ok";
    const Error* e = AsError(r.error());
    return e ? e->Code + " " + e->Message : "not a domain error: " + r.error().message();
  }
  Result<RouteView> Virtual(const std::string& device, const std::string& route, bool on) {
    return svc_->UpdateRoute(ctx_, Owner(org_), device, route, {.Virtual = on});
  }
  RouteView CreateOn(const std::string& device, const std::string& cidr) {
    return Must(svc_->CreateRoute(ctx_, Owner(org_), device, cidr));
  }

  std::string org_, alice_, bob_, lab_, laptop_, desk_, server_;
  std::size_t audit_base_ = 0;
};

TEST_F(RoutesTest, CreateStoresTheMaskedPrefixOncePerDevice) {
  RouteView v = Must(svc_->CreateRoute(ctx_, Admin(org_), laptop_, "192.168.1.77/24"));
  EXPECT_EQ(v.CIDR, "192.168.1.0/24");
  EXPECT_EQ(v.DeviceName, "alice-laptop");
  EXPECT_EQ(v.Source, "manual");
  EXPECT_EQ(v.Status, "pending");
  EXPECT_TRUE(v.Masquerade);
  EXPECT_EQ(v.Priority, 100);
  EXPECT_FALSE(v.ApprovedAt);
  EXPECT_EQ(v.CreatedAt, FromMs(now_ms_));
  EXPECT_TRUE(v.CanApprove);
  EXPECT_THAT(RouteRows(org_), ElementsAre(laptop_ + "|192.168.1.0/24|manual|pending|"));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + org_ + " " + v.ID));
  EXPECT_THAT(Audits(),
              ElementsAre(AuditIs({.action = "route.create", .actor = Admin(org_).Actor(), .target_type = "route",
                                   .target_id = v.ID,
                                   .details = R"({"device":"alice-laptop","cidr":"192.168.1.0/24"})"})));

  // The same CIDR again on the device, in another spelling, is a conflict
  // that leaves nothing behind; on another device it is accepted.
  events_.Clear();
  auto again = svc_->CreateRoute(ctx_, Admin(org_), laptop_, "192.168.1.1/24");
  EXPECT_EQ(ErrorOf(again), (Error{409, "route_exists", "the device already has this route", ""}));
  EXPECT_THAT(events_.Lines(), IsEmpty());
  Must(svc_->CreateRoute(ctx_, Owner(org_), server_, "192.168.1.0/24"));
  EXPECT_EQ(RouteRows(org_).size(), 2u);

  const std::string phone = MakeDevice(org_, DeviceSpec::Phone().OwnedBy(alice_));
  EXPECT_EQ(ErrorOf(svc_->CreateRoute(ctx_, Admin(org_), phone, "192.168.1.0/24")),
            (Error{400, "flags_require_stationary", "routes are only available for stationary devices", "cidr"}));
  EXPECT_EQ(Outcome(svc_->CreateRoute(ctx_, Admin(org_), laptop_, "10.0.0.0/8")),
            "route_overlaps_overlay 10.0.0.0/8 overlaps the organization's range 10.200.0.0/16");
}

TEST_F(RoutesTest, ViewJSON) {
  RouteView v;
  v.ID = "r1";
  v.DeviceID = "d1";
  v.DeviceName = "box";
  v.CIDR = "192.168.1.0/24";
  v.Source = "agent";
  v.Status = "pending";
  v.Masquerade = false;
  v.Priority = 7;
  v.CreatedAt = FromMs(1'700'000'000'000);
  EXPECT_EQ(v.JSON(),
            R"({"id":"r1","deviceId":"d1","deviceName":"box","cidr":"192.168.1.0/24","source":"agent",)"
            R"("status":"pending","approvedBy":"","masquerade":false,"priority":7,)"
            R"("createdAt":"2023-11-14T22:13:20Z","canApprove":false})");
  v.Status = "approved";
  v.ApprovedBy = "Ann";
  v.ApprovedAt = FromMs(1'700'000'000'500);
  v.VirtualCIDR = "10.200.0.0/24";
  v.CanApprove = true;
  EXPECT_EQ(v.JSON(),
            R"({"id":"r1","deviceId":"d1","deviceName":"box","cidr":"192.168.1.0/24","source":"agent",)"
            R"("status":"approved","approvedBy":"Ann","approvedAt":"2023-11-14T22:13:20.5Z","masquerade":false,)"
            R"("virtualCidr":"10.200.0.0/24","priority":7,"createdAt":"2023-11-14T22:13:20Z","canApprove":true})");
}

TEST_F(RoutesTest, UpdateAndDelete) {
  const std::string partner = MakeOrg("partner").ID;
  SharePartner(org_, partner);
  const std::string route = MakeRoute(org_, laptop_, "192.168.1.0/24");
  const std::string v6 = MakeRoute(org_, laptop_, "2001:db8:5::/64");
  events_.Clear();

  now_ms_ += 1000;
  RouteView v = Must(svc_->UpdateRoute(ctx_, Admin(org_), laptop_, route,
                                       {.Approved = true, .Masquerade = false, .Priority = 0}));
  EXPECT_EQ(v.Status, "approved");
  EXPECT_EQ(v.ApprovedBy, "admin-1");
  EXPECT_EQ(v.ApprovedAt, FromMs(now_ms_));
  EXPECT_FALSE(v.Masquerade);
  EXPECT_EQ(v.Priority, 0);
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + org_ + " " + route, "org.access " + partner + " "));
  EXPECT_THAT(Audits(),
              ElementsAre(AuditIs({.action = "route.update", .target_type = "route", .target_id = route,
                                   .details = R"({"device":"alice-laptop","cidr":"192.168.1.0/24","approved":true,)"
                                              R"("masquerade":false,"priority":0})"})));

  v = Must(svc_->UpdateRoute(ctx_, Admin(org_), laptop_, route, {.Approved = false, .Priority = 1000}));
  EXPECT_EQ(v.Status, "pending");
  EXPECT_EQ(v.ApprovedBy, "");
  EXPECT_FALSE(v.ApprovedAt);
  EXPECT_EQ(v.Priority, 1000);
  EXPECT_FALSE(v.Masquerade);  // absent members keep their values

  // Refusals change nothing: the first failing check answers.
  events_.Clear();
  for (std::int64_t bad : {-1, 1001}) {
    EXPECT_EQ(ErrorOf(svc_->UpdateRoute(ctx_, Admin(org_), laptop_, route, {.Masquerade = true, .Priority = bad})),
              (Error{400, "invalid_priority", "priority is 0\u20131000 (lower wins)", "priority"}));
  }
  EXPECT_EQ(ErrorOf(Virtual(laptop_, v6, true)),
            (Error{400, "virtual_ipv4_only", "virtual ranges are available for IPv4 routes", "virtual"}));
  const std::string other = MakeDevice(org_, DeviceSpec::Person());
  EXPECT_EQ(Outcome(svc_->UpdateRoute(ctx_, Admin(org_), other, route, {})), "not_found route not found");
  EXPECT_EQ(Outcome(svc_->UpdateRoute(ctx_, Admin(org_), laptop_, "no-such-route", {})), "not_found route not found");
  EXPECT_EQ(Outcome(svc_->DeleteRoute(ctx_, Admin(org_), other, route)), "not_found route not found");
  EXPECT_FALSE(Must(svc_->getRoute(ctx_, Admin(org_), route)).Masquerade);
  EXPECT_THAT(events_.Lines(), IsEmpty());

  Must(svc_->DeleteRoute(ctx_, Admin(org_), laptop_, route));
  EXPECT_THAT(RouteRows(org_), ElementsAre(laptop_ + "|2001:db8:5::/64|manual|pending|"));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + org_ + " " + route, "org.access " + partner + " "));
  EXPECT_EQ(AuditRows(org_, "route.delete").size(), 1u);
  EXPECT_EQ(Outcome(svc_->getRoute(ctx_, Admin(org_), route)), "not_found route not found");
}

TEST_F(RoutesTest, VirtualRangesAreSharedPerCIDR) {
  const std::string a = MakeRoute(org_, laptop_, "192.168.1.0/24");
  const std::string b = MakeRoute(org_, server_, "192.168.1.0/24");
  const std::string c = MakeRoute(org_, laptop_, "192.168.2.0/24");
  const std::string d = MakeRoute(org_, laptop_, "192.168.3.0/24");
  const std::string wide = MakeRoute(org_, laptop_, "11.0.0.0/8");

  EXPECT_EQ(Must(Virtual(laptop_, a, true)).VirtualCIDR, "10.200.0.0/24");
  EXPECT_EQ(Must(Virtual(server_, b, true)).VirtualCIDR, "10.200.0.0/24");
  EXPECT_EQ(Must(Virtual(laptop_, c, true)).VirtualCIDR, "10.200.1.0/24");
  // Asking again keeps the range.
  EXPECT_EQ(Must(Virtual(laptop_, c, true)).VirtualCIDR, "10.200.1.0/24");
  EXPECT_THAT(AuditRows(org_, "route.update").back(), ::testing::HasSubstr(R"("virtual_cidr":"10.200.1.0/24")"));

  // Removed, the block is free again for the next CIDR.
  EXPECT_EQ(Must(Virtual(laptop_, c, false)).VirtualCIDR, "");
  EXPECT_EQ(Must(Virtual(laptop_, d, true)).VirtualCIDR, "10.200.1.0/24");
  EXPECT_EQ(Must(Virtual(laptop_, c, true)).VirtualCIDR, "10.200.2.0/24");

  events_.Clear();
  EXPECT_EQ(ErrorOf(Virtual(laptop_, wide, true)),
            (Error{409, "virtual_pool_exhausted", "the virtual pool 10.200.0.0/16 has no free /8 left", ""}));
  EXPECT_THAT(events_.Lines(), IsEmpty());
  EXPECT_THAT(RouteRows(org_), UnorderedElementsAre(laptop_ + "|11.0.0.0/8|manual|pending|",
                                                    laptop_ + "|192.168.1.0/24|manual|pending|10.200.0.0/24",
                                                    laptop_ + "|192.168.2.0/24|manual|pending|10.200.2.0/24",
                                                    laptop_ + "|192.168.3.0/24|manual|pending|10.200.1.0/24",
                                                    server_ + "|192.168.1.0/24|manual|pending|10.200.0.0/24"));
}

TEST_F(RoutesTest, VirtualRangesAvoidAppAddresses) {
  AppAddress("app_addresses", org_, "res-1", "10.200.0.5");
  AppAddress("local_app_addresses", org_, "res-2", "10.200.1.200");
  const std::string partner = MakeOrg("partner").ID;
  ForeignAppAddress(org_, partner, "res-3", "10.200.2.1");
  AddrSet taken = Must(takenAppAddrs(ctx_, store().Org(org_)));
  EXPECT_EQ(taken.Size(), 3u);

  const std::string route = MakeRoute(org_, laptop_, "192.168.1.0/24");
  EXPECT_EQ(Must(Virtual(laptop_, route, true)).VirtualCIDR, "10.200.3.0/24");
}

// Who may change and approve routes of which device.
TEST_F(RoutesTest, Rights) {
  const std::string manager = MakeUser(org_, "user");
  const std::string managed = MakeNetwork(org_, "office", {{"user", manager}});
  const std::string office_server = MakeDevice(org_, DeviceSpec::Server(managed).Named("office-server"));
  auto as_manager = User(org_, manager);
  as_manager.Manager = true;

  struct Case {
    std::string name;
    authn::Principal who;
    std::string device;
    RouteUpdate update;
    bool self_approval;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"owner approves its own device", Alice(), laptop_, {.Approved = true}, true, "ok"},
      {"owner may not without self-approval", Alice(), laptop_, {.Approved = true}, false,
       "route_approval_admin an admin must approve routes of this device"},
      {"owner changes other values without it", Alice(), laptop_, {.Masquerade = false}, false, "ok"},
      {"owner of a device in a network it does not manage", Alice(), desk_, {.Masquerade = false}, true,
       "not_network_owner only the network's managers and org owners manage it"},
      {"admin not managing the network", Admin(org_), desk_, {.Priority = 5}, true,
       "not_network_owner only the network's managers and org owners manage it"},
      {"admin outside networks", Admin(org_), laptop_, {.Approved = true}, false, "ok"},
      {"org owner in any network", Owner(org_), desk_, {.Approved = true}, false, "ok"},
      {"network manager", as_manager, office_server, {.Approved = true}, false, "ok"},
      {"network manager elsewhere", as_manager, server_, {.Approved = true}, false,
       "not_network_owner only the network's managers and org owners manage it"},
      {"another user", Bob(), laptop_, {.Masquerade = false}, true, "not_found device not found"},
      {"auditor", Auditor(org_), laptop_, {.Masquerade = false}, true,
       "forbidden missing permission devices.manage"},
      {"unknown device", Admin(org_), "no-such-device", {}, true, "not_found device not found"},
  };
  for (const auto& c : cases) {
    SelfApproval(c.self_approval);
    const std::string device = c.device == "no-such-device" ? laptop_ : c.device;
    const std::string route = MakeRoute(org_, device, "192.168." + std::to_string(seq_ % 250) + ".0/24");
    EXPECT_EQ(Outcome(svc_->UpdateRoute(ctx_, c.who, c.device, route, c.update)), c.want) << c.name;
    if (c.want != "ok") {
      EXPECT_EQ(Outcome(svc_->DeleteRoute(ctx_, c.who, c.device, route)),
                c.want.starts_with("route_approval") ? "ok" : c.want)
          << c.name;
    }
  }
}

TEST_F(RoutesTest, ListingShowsWhoMayApprove) {
  const std::string on_laptop = MakeRoute(org_, laptop_, "192.168.1.0/24");
  const std::string on_desk = MakeRoute(org_, desk_, "192.168.2.0/24");
  const std::string on_server = MakeRoute(org_, server_, "192.168.3.0/24", {.source = "agent"});

  // "route: can approve" as each caller's listing shows it.
  auto listing = [&](const authn::Principal& p) {
    std::vector<std::string> out;
    for (const auto& v : Must(svc_->ListRoutes(ctx_, p))) out.push_back(v.ID + ": " + (v.CanApprove ? "yes" : "no"));
    return out;
  };
  // Ordered by device name: alice-desk, alice-laptop, lab-server.
  EXPECT_THAT(listing(Admin(org_)), ElementsAre(on_desk + ": yes", on_laptop + ": yes", on_server + ": yes"));
  EXPECT_THAT(listing(Auditor(org_)), ElementsAre(on_desk + ": no", on_laptop + ": no", on_server + ": no"));
  // The owner sees its two devices; self-approval shows on both, although
  // changing the one in the network is refused (see Rights).
  EXPECT_THAT(listing(Alice()), ElementsAre(on_desk + ": yes", on_laptop + ": yes"));
  SelfApproval(false);
  EXPECT_THAT(listing(Alice()), ElementsAre(on_desk + ": no", on_laptop + ": no"));
  EXPECT_THAT(listing(Bob()), IsEmpty());

  // A user managing the lab sees and approves what lies in it.
  const std::string manager = MakeUser(org_, "user");
  Must(store().Write(ctx_, [&](store::Tx& tx) -> Status {
    return tx.Org(org_).CreateNetworkManager(ctx_, {.ID = "nm-lab", .OrgID = "", .NetworkID = lab_,
                                                    .UserID = manager, .TeamID = std::nullopt,
                                                    .TeamRoleID = std::nullopt, .CreatedAt = 1});
  }));
  auto as_manager = User(org_, manager);
  as_manager.Manager = true;
  EXPECT_THAT(listing(as_manager), ElementsAre(on_desk + ": yes", on_server + ": yes"));
}

TEST_F(RoutesTest, ListingReadsAFixedNumberOfStatements) {
  auto count = [&] {
    return StatementsOf([&] { Must(svc_->ListRoutes(ctx_, Admin(org_))); }).size();
  };
  MakeRoute(org_, laptop_, "192.168.1.0/24");
  const auto small = count();
  for (int i = 0; i < 30; ++i) {
    MakeRoute(org_, i % 2 ? server_ : desk_, "172.16." + std::to_string(i) + ".0/24");
  }
  EXPECT_EQ(count(), small);
  EXPECT_LE(small, 5u);
}

// The reconciliation of what agents advertise, through the live report
// that carries it.
class AgentRoutesTest : public RoutesTest {
 protected:
  Status Advertise(const std::string& device, const std::vector<std::string>& prefixes) {
    DeviceLive live;
    live.Hostinfo.emplace();
    for (const auto& p : prefixes) live.Hostinfo->routes.push_back(RoutePrefix(p));
    return svc_->UpdateDeviceLive(ctx_, org_, device, live);
  }
};

TEST_F(AgentRoutesTest, AdvertisedPrefixesBecomePendingRoutes) {
  Must(Advertise(laptop_, {"0.0.0.0/0", "192.168.1.5/24", "127.0.0.0/8", "10.200.1.0/24"}));
  EXPECT_THAT(RouteRows(org_), ElementsAre(laptop_ + "|192.168.1.0/24|agent|pending|"));
  const auto id = Must(svc_->ListRoutes(ctx_, Admin(org_))).at(0).ID;
  EXPECT_THAT(Audits(),
              ElementsAre(AuditIs({.action = "route.advertise", .actor = audit::SystemActor(),
                                   .target_type = "route", .target_id = id,
                                   .details = R"({"device":"alice-laptop","cidr":"192.168.1.0/24"})"})));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + org_ + " " + laptop_));

  events_.Clear();
  Must(Advertise(laptop_, {"0.0.0.0/0", "192.168.1.5/24"}));
  EXPECT_EQ(RouteRows(org_).size(), 1u);
  EXPECT_EQ(Audits().size(), 1u);
  EXPECT_THAT(events_.Lines(), IsEmpty());
}

TEST_F(AgentRoutesTest, OnlyPendingAgentRoutesAreWithdrawn) {
  const std::string pending = MakeRoute(org_, laptop_, "10.7.0.0/16", {.source = "agent"});
  MakeRoute(org_, laptop_, "10.8.0.0/16", {.source = "agent", .status = "approved"});
  MakeRoute(org_, laptop_, "10.9.0.0/16");
  MakeRoute(org_, server_, "10.6.0.0/16", {.source = "agent"});

  // Held as any route, a prefix is not added a second time.
  Must(Advertise(laptop_, {"10.9.0.0/16"}));
  EXPECT_THAT(RouteRows(org_), UnorderedElementsAre(laptop_ + "|10.8.0.0/16|agent|approved|",
                                           laptop_ + "|10.9.0.0/16|manual|pending|",
                                           server_ + "|10.6.0.0/16|agent|pending|"));
  EXPECT_THAT(Audits(), ElementsAre(AuditIs({.action = "route.withdraw", .actor = audit::SystemActor(),
                                                       .target_id = pending,
                                                       .details = R"({"device":"alice-laptop","cidr":"10.7.0.0/16"})"})));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + org_ + " " + laptop_));
}

TEST_F(AgentRoutesTest, OtherKindsAndUnreadableDevicesChangeNoRoutes) {
  const std::string phone = MakeDevice(org_, DeviceSpec::Phone().OwnedBy(alice_));
  Must(Advertise(phone, {"192.168.1.0/24"}));
  Must(Advertise("no-such-device", {"192.168.1.0/24"}));
  EXPECT_THAT(RouteRows(org_), IsEmpty());
  EXPECT_THAT(events_.Lines(), IsEmpty());
  auto changes = Must(advertisedRouteChanges(ctx_, store().Org(org_), phone, {RoutePrefix("192.168.1.0/24")}));
  EXPECT_TRUE(changes.Empty());
  EXPECT_FALSE(changes.Device);
}

class RenumberAccessTest : public RoutesTest {
 protected:
  // Replaces the virtual pool in the settings row, then renumbers inside
  // one write with the settings it reads, as the settings update does.
  Status Renumber(const std::string& virtual_pool) {
    Exec("UPDATE org_settings SET virtual_pool_v4 = ?1 WHERE org_id = ?2", {virtual_pool, org_});
    return store().Write(ctx_, [&](store::Tx& tx) -> Status {
      KM_ASSIGN_OR_RETURN(auto s, tx.Org(org_).GetOrgSettings(ctx_));
      return svc_->renumberAccess(ctx_, tx, org_, s.VirtualPoolV4,
                                  addrPools(s.IPv4Range, s.IPv6Range, s.MappingPoolV4, s.MappingPoolV6));
    });
  }
  std::vector<std::string> AppRows(const std::string& table) {
    return db::testing::Rows(db_->Writer(), "SELECT ipv4 FROM " + table + " WHERE org_id = ?1 ORDER BY ipv4", {org_});
  }
};

TEST_F(RenumberAccessTest, MovesRangesAndAddressesOutOfReplacedPools) {
  const std::string partner = MakeOrg("partner").ID;
  const std::string other = MakeOrg("other").ID;
  const std::string partner_device = MakeDevice(partner, DeviceSpec::Person());
  const std::string other_device = MakeDevice(other, DeviceSpec::Person());
  const auto settings = Must(store().Org(org_).GetOrgSettings(ctx_));
  const pools own = addrPools(settings.IPv4Range, settings.IPv6Range, settings.MappingPoolV4, settings.MappingPoolV6);
  const std::string v6_inside = own.IPv6.Masked().addr().Next().Next().ToString();
  ForeignAddress(org_, partner, partner_device, "192.0.2.1", v6_inside);  // outside the device range
  ForeignAddress(org_, other, other_device, "100.64.9.9", v6_inside.substr(0, v6_inside.size() - 1) + "3");
  ForeignAppAddress(org_, partner, "res-f", "10.200.9.9");
  AppAddress("app_addresses", org_, "res-1", "10.200.0.5");
  AppAddress("app_addresses", org_, "res-2", "10.201.4.4");
  AppAddress("local_app_addresses", org_, "res-3", "10.201.2.7");

  MakeRoute(org_, laptop_, "192.168.1.0/24", {.virtual_cidr = "10.200.3.0/24"});
  MakeRoute(org_, server_, "192.168.1.0/24", {.status = "approved", .virtual_cidr = "10.200.3.0/24"});
  MakeRoute(org_, laptop_, "192.168.5.0/24", {.virtual_cidr = "10.201.0.0/24"});
  MakeRoute(org_, desk_, "192.168.6.0/24", {.virtual_cidr = "10.200.6.0/24"});
  MakeRoute(org_, desk_, "192.168.7.0/24");
  events_.Clear();

  Must(Renumber("10.201.0.0/16"));
  // In listing order (device name, CIDR), each moved CIDR takes the lowest
  // /24 of the new pool clear of the range that stayed and of the app
  // addresses left in it; both routes of 192.168.1.0/24 share theirs.
  EXPECT_THAT(RouteRows(org_), UnorderedElementsAre(desk_ + "|192.168.6.0/24|manual|pending|10.201.1.0/24",
                                           desk_ + "|192.168.7.0/24|manual|pending|",
                                           laptop_ + "|192.168.1.0/24|manual|pending|10.201.3.0/24",
                                           laptop_ + "|192.168.5.0/24|manual|pending|10.201.0.0/24",
                                           server_ + "|192.168.1.0/24|manual|approved|10.201.3.0/24"));
  EXPECT_THAT(AppRows("app_addresses"), ElementsAre("10.201.4.4"));
  EXPECT_THAT(AppRows("local_app_addresses"), ElementsAre("10.201.2.7"));
  EXPECT_THAT(AppRows("foreign_app_addresses"), IsEmpty());
  EXPECT_EQ(Count("SELECT count(*) FROM foreign_addresses WHERE org_id = ?1 AND device_org_id = ?2", {org_, partner}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM foreign_addresses WHERE org_id = ?1 AND device_org_id = ?2", {org_, other}), 1);
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + partner + " ", "org.access " + partner + " ",
                                           "org.access " + org_ + " ", "org.access " + org_ + " "));
  EXPECT_THAT(Audits(), IsEmpty());

  // Unchanged pools change nothing and queue nothing.
  events_.Clear();
  const auto before = RouteRows(org_);
  Must(Renumber("10.201.0.0/16"));
  EXPECT_EQ(RouteRows(org_), before);
  EXPECT_THAT(events_.Lines(), IsEmpty());
}

TEST_F(RenumberAccessTest, APoolTooSmallFailsTheWholeWrite) {
  MakeRoute(org_, laptop_, "192.168.1.0/24", {.virtual_cidr = "10.200.0.0/24"});
  MakeRoute(org_, laptop_, "192.168.2.0/24", {.virtual_cidr = "10.200.1.0/24"});
  const auto before = RouteRows(org_);
  EXPECT_EQ(ErrorOf(Renumber("10.201.0.0/24")),
            (Error{409, "virtual_pool_exhausted", "the virtual pool 10.201.0.0/24 has no free /24 left", ""}));
  EXPECT_EQ(RouteRows(org_), before);
  EXPECT_THAT(events_.Lines(), IsEmpty());
  EXPECT_FALSE(Renumber("not a pool"));

  // A range that only overlaps the new pool is not handed on to the other
  // route of its CIDR: that CIDR finds no place in the smaller pool.
  MakeRoute(org_, laptop_, "172.20.0.0/16", {.virtual_cidr = "10.200.0.0/16"});
  MakeRoute(org_, server_, "172.20.0.0/16", {.virtual_cidr = "10.200.0.0/16"});
  EXPECT_EQ(ErrorOf(Renumber("10.200.0.0/17")),
            (Error{409, "virtual_pool_exhausted", "the virtual pool 10.200.0.0/17 has no free /16 left", ""}));
}

}  // namespace
}  // namespace kestramar::core
