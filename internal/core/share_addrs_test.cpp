// The allocation pass of share translation addresses against a real
// database: what it inserts where, what it leaves alone, and that it fails
// whole.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "internal/policy/policy.h"
#include "platform/netip/netip.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class ShareAddrsTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    a_ = MakeOrgWithPlan(
             "alpha",
             {.ipv4 = "100.80.0.0/24", .ipv6 = "fd7a:115c:a1e0:a::/64", .virtual_pool = "10.10.0.0/24"})
             .ID;
    b_ = MakeOrgWithPlan(
             "beta",
             {.ipv4 = "100.81.0.0/24", .ipv6 = "fd7a:115c:a1e0:b::/64", .virtual_pool = "10.20.0.0/24"})
             .ID;
    events_.Clear();
  }
  // An app of `org` on a device of its own.
  std::string App(const std::string& org) {
    ResourceInput in;
    in.Name = "app-" + std::to_string(++apps_);
    in.HostDeviceID = MakeDevice(org, DeviceSpec::Person());
    in.Ports = {PortSpec{.Protocol = "tcp", .From = 443}};
    const std::string id = MakeResource(org, in).ID;
    events_.Clear();
    return id;
  }
  std::vector<std::string> Rows(const std::string& sql, std::vector<db::Value> args = {}) {
    return db::testing::Rows(db_->Writer(), sql, std::move(args));
  }
  // Every translation row, as "table owner id address".
  std::vector<std::string> Translations() {
    return Rows(
        "SELECT 'foreign ' || org_id || ' ' || device_id || ' ' || ipv4 || ' ' || ipv6 FROM "
        "foreign_addresses "
        "UNION ALL SELECT 'foreign_app ' || org_id || ' ' || resource_id || ' ' || ipv4 FROM "
        "foreign_app_addresses "
        "UNION ALL SELECT 'app ' || org_id || ' ' || resource_id || ' ' || ipv4 FROM app_addresses "
        "UNION ALL SELECT 'local ' || org_id || ' ' || resource_id || ' ' || ipv4 FROM local_app_addresses");
  }
  static bool In(const std::string& prefix, const std::string& addr) {
    return netip::Prefix::Parse(prefix).value().Contains(netip::Addr::Parse(addr).value());
  }

  std::string a_, b_;
  int apps_ = 0;
};

TEST_F(ShareAddrsTest, EachNeedGetsItsOwnAddressInTheOwnersPlanOnce) {
  const std::string d1 = MakeDevice(b_, DeviceSpec::Person());
  const std::string d2 = MakeDevice(b_, DeviceSpec::Person());
  const std::string shared = App(b_);
  const std::string own1 = App(a_);
  const std::string own2 = App(a_);
  const std::vector<policy::AddrNeed> devices = {AddrNeedOf(a_, b_, d1), AddrNeedOf(a_, b_, d2)};
  const std::vector<policy::AppNeed> apps = {AppNeedOf(a_, b_, shared), AppNeedOf(a_, a_, own1),
                                             AppNeedOf(a_, a_, own2), AppNeedOf(a_, a_, own1, true)};
  Must(svc_->AllocateShareAddrs(ctx_, devices, apps));

  const auto foreign =
      Rows("SELECT ipv4, ipv6, device_org_id FROM foreign_addresses WHERE org_id = ?1", {a_});
  ASSERT_EQ(foreign.size(), 2u);
  std::set<std::string> seen;
  for (const auto& row : foreign) {
    const std::string v4 = row.substr(0, row.find('|'));
    const std::string v6 = row.substr(v4.size() + 1, row.rfind('|') - v4.size() - 1);
    EXPECT_TRUE(In("100.80.0.0/24", v4)) << row;
    EXPECT_TRUE(In("fd7a:115c:a1e0:a::/64", v6)) << row;
    EXPECT_TRUE(row.ends_with("|" + b_)) << row;
    seen.insert(v4);
    seen.insert(v6);
  }
  const auto virtuals = Rows(
      "SELECT ipv4 FROM foreign_app_addresses WHERE org_id = ?1 AND resource_id = ?2 AND app_org_id = ?3 "
      "UNION ALL SELECT ipv4 FROM app_addresses WHERE org_id = ?1 "
      "UNION ALL SELECT ipv4 FROM local_app_addresses WHERE org_id = ?1 AND resource_id = ?4",
      {a_, shared, b_, own1});
  ASSERT_EQ(virtuals.size(), 4u);
  for (const auto& v : virtuals) {
    EXPECT_TRUE(In("10.10.0.0/24", v)) << v;
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 8u) << "two needs got the same address";
  EXPECT_THAT(events_.Lines(), UnorderedElementsAre("org.access " + a_ + " ", "org.access " + b_ + " "));

  // Met needs keep their first addresses and queue nothing.
  const auto before = Translations();
  events_.Clear();
  Must(svc_->AllocateShareAddrs(ctx_, devices, apps));
  EXPECT_EQ(Translations(), before);
  EXPECT_THAT(events_.Lines(), IsEmpty());

  // An own app's need tells only its organisation.
  const std::string own3 = App(b_);
  Must(svc_->AllocateShareAddrs(ctx_, {}, {AppNeedOf(b_, b_, own3)}));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + b_ + " "));
}

TEST_F(ShareAddrsTest, VanishedDevicesAndAppsAreSkippedWithoutFailingThePass) {
  const std::string device = MakeDevice(b_, DeviceSpec::Person());
  const std::string gone_shared = App(b_);
  const std::string gone_own = App(a_);
  Exec("DELETE FROM resources WHERE id IN (?1, ?2)", {gone_shared, gone_own});
  Must(svc_->AllocateShareAddrs(ctx_, {AddrNeedOf(a_, b_, "dev-gone")},
                                {AppNeedOf(a_, b_, gone_shared), AppNeedOf(a_, a_, gone_own)}));
  EXPECT_THAT(Translations(), IsEmpty());
  EXPECT_THAT(events_.Lines(), IsEmpty());

  // The same vanished needs beside live ones: the live ones are met.
  const std::string live = App(b_);
  Must(svc_->AllocateShareAddrs(ctx_, {AddrNeedOf(a_, b_, "dev-gone"), AddrNeedOf(a_, b_, device)},
                                {AppNeedOf(a_, b_, gone_shared), AppNeedOf(a_, b_, live)}));
  EXPECT_EQ(Count("SELECT count(*) FROM foreign_addresses WHERE device_id = ?1", {device}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM foreign_app_addresses WHERE resource_id = ?1", {live}), 1);
  EXPECT_EQ(Translations().size(), 2u);
}

TEST_F(ShareAddrsTest, ASmallPoolGivesOnlyItsInnerAddressesAndAFullOneFailsThePassWhole) {
  const std::string c = MakeOrgWithPlan("gamma", {.virtual_pool = "10.30.0.0/30"}).ID;
  const std::string c1 = App(c);
  const std::string c2 = App(c);
  const std::string c3 = App(c);
  Must(svc_->AllocateShareAddrs(ctx_, {}, {AppNeedOf(c, c, c1), AppNeedOf(c, c, c2)}));
  EXPECT_THAT(Rows("SELECT ipv4 FROM app_addresses WHERE org_id = ?1", {c}),
              UnorderedElementsAre("10.30.0.1", "10.30.0.2"));

  const std::string fine = App(a_);
  const auto before = Translations();
  events_.Clear();
  auto st = svc_->AllocateShareAddrs(ctx_, {}, {AppNeedOf(a_, a_, fine), AppNeedOf(c, c, c3)});
  const Error e = ErrorOf(st);
  EXPECT_EQ(e.Status, 409);
  EXPECT_EQ(e.Code, "virtual_pool_exhausted");
  EXPECT_EQ(e.Message, "the virtual pool 10.30.0.0/30 is exhausted");
  EXPECT_EQ(Translations(), before);
  EXPECT_THAT(events_.Lines(), IsEmpty());
}

TEST_F(ShareAddrsTest, AddressesInsideARouteVirtualRangeAreNotFree) {
  const std::string d = MakeOrgWithPlan("delta", {.virtual_pool = "10.40.0.0/29"}).ID;
  const std::string gateway = MakeDevice(d, DeviceSpec::Person());
  // The route's range covers .0 to .3; apps hold .4 to .6; .7 is the last
  // address of the pool.
  Exec(
      "INSERT INTO routes (id, org_id, device_id, cidr, source, status, virtual_cidr, created_at, "
      "updated_at) "
      "VALUES ('r-1', ?1, ?2, '192.168.1.0/30', 'manual', 'approved', '10.40.0.0/30', 1, 1)",
      {d, gateway});
  std::vector<std::string> held;
  for (const char* addr : {"10.40.0.4", "10.40.0.5", "10.40.0.6"}) {
    held.push_back(App(d));
    Exec("INSERT INTO app_addresses (org_id, resource_id, ipv4, created_at) VALUES (?1, ?2, ?3, 1)",
         {d, held.back(), addr});
  }
  const std::string wanting = App(d);
  EXPECT_EQ(ErrorOf(svc_->AllocateShareAddrs(ctx_, {}, {AppNeedOf(d, d, wanting)})).Code,
            "virtual_pool_exhausted");

  // Freeing one address outside the range makes exactly that one free.
  Exec("DELETE FROM app_addresses WHERE resource_id = ?1", {held[1]});
  Must(svc_->AllocateShareAddrs(ctx_, {}, {AppNeedOf(d, d, wanting)}));
  EXPECT_THAT(Rows("SELECT ipv4 FROM app_addresses WHERE resource_id = ?1", {wanting}),
              ElementsAre("10.40.0.5"));
}

}  // namespace
}  // namespace kestramar::core::testing
