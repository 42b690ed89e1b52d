// Networks, managers, pre-auth keys and organisation nodes; subnet routes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/mesh_fixture.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/routes.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/statement_counter.h"
#include "internal/db/test_util.h"

namespace kestramar::sqlcgen {
namespace {

using testing::ExpectFailure;
using testing::kCheck;
using testing::kForeignKey;
using testing::kUnique;
using testing::Must;

class NetworksTest : public testing::MeshDB {
 protected:
  void AuthKey(const std::string& org, const std::string& id, const std::string& net, std::int64_t reusable,
               std::int64_t expires_at, std::int64_t created_at = 1) {
    Must(q().CreateAuthKey(ctx_, {.ID = id, .OrgID = org, .NetworkID = net, .Description = "",
                                  .TokenHash = std::string("verifier"), .Reusable = reusable, .Ephemeral = 0,
                                  .RequestedFlags = R"(["exit"])", .ExpiresAt = expires_at,
                                  .CreatedByType = "user", .CreatedByID = "u", .CreatedAt = created_at}));
  }
  std::int64_t Use(const std::string& org, const std::string& id, std::int64_t now) {
    return Must(q().UseAuthKey(ctx_, {.UsedAt = now, .OrgID = org, .ID = id, .Now = now}));
  }
  void Node(const std::string& org, std::int64_t region) {
    const auto dev = AnyDevice(org, "node" + std::to_string(Next()));
    Must(q().CreateOrgNode(ctx_, {.ID = "node-" + std::to_string(Next()), .OrgID = org, .DeviceID = dev,
                                  .RelayEnabled = 1, .EntryEnabled = 0, .RegionID = region, .Region = "home",
                                  .PublicHostname = "relay.example.test", .RelayPort = 443, .STUNPort = 3478,
                                  .CreatedAt = 1, .UpdatedAt = 1}));
  }
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(NetworksTest, AuthKeysAreUsedWithinTheirValidityOnly) {
  const auto a = Org("aa");
  const auto net = Network(a, "lab");
  AuthKey(a, "single", net, 0, 1000, 1);
  AuthKey(a, "multi", net, 1, 1000, 2);
  AuthKey(a, "expiring", net, 1, 1000, 3);

  EXPECT_EQ(Use(a, "single", 10), 1);
  EXPECT_EQ(Use(a, "single", 11), 0);
  EXPECT_EQ(Use(a, "multi", 10), 1);
  EXPECT_EQ(Use(a, "multi", 11), 1);
  EXPECT_EQ(Use(a, "expiring", 1000), 0);  // at expires_at
  EXPECT_EQ(Use(a, "expiring", 999), 1);
  EXPECT_EQ(Use(a, "missing", 10), 0);

  const auto multi = Must(q().GetAuthKey(ctx_, {.OrgID = a, .ID = "multi"}));
  EXPECT_EQ(multi.UseCount, 2);
  EXPECT_EQ(multi.LastUsedAt, 11);
  EXPECT_EQ(multi.NetworkName, "lab");

  EXPECT_EQ(Must(q().RevokeAuthKey(ctx_, {.RevokedAt = 20, .OrgID = a, .ID = "multi"})), 1);
  EXPECT_EQ(Must(q().RevokeAuthKey(ctx_, {.RevokedAt = 30, .OrgID = a, .ID = "multi"})), 0);
  EXPECT_EQ(Must(q().GetAuthKey(ctx_, {.OrgID = a, .ID = "multi"})).RevokedAt, 20);
  EXPECT_EQ(Use(a, "multi", 21), 0);

  // Revoked and expired keys stay listed, newest first.
  std::vector<std::string> ids;
  for (const auto& k : Must(q().ListAuthKeys(ctx_, a))) ids.push_back(k.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"expiring", "multi", "single"}));
}

TEST_F(NetworksTest, OrganisationRegionsStartAt900AndNeverReuseAGap) {
  const auto a = Org("aa");
  const auto b = Org("bb");
  EXPECT_EQ(Must(q().NextOrgRegionID(ctx_, a)), 900);
  Node(a, 900);
  Node(a, 905);
  Node(b, 990);
  EXPECT_EQ(Must(q().NextOrgRegionID(ctx_, a)), 906);
  Node(a, 999);
  EXPECT_EQ(Must(q().NextOrgRegionID(ctx_, a)), 1000);
  EXPECT_EQ(Must(q().NextOrgRegionID(ctx_, b)), 991);

  const auto nodes = Must(q().ListOrgNodes(ctx_, a));
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].RegionID, 900);
  EXPECT_EQ(nodes[2].RegionID, 999);
  EXPECT_FALSE(nodes[0].DeviceName.empty());
  ExpectFailure(q().CreateOrgNode(ctx_, {.ID = "node-x", .OrgID = a, .DeviceID = AnyDevice(a, "x"),
                                         .RelayEnabled = 1, .EntryEnabled = 0, .RegionID = 1000, .Region = "r",
                                         .PublicHostname = "h", .RelayPort = 443, .STUNPort = 3478,
                                         .CreatedAt = 1, .UpdatedAt = 1}),
                kCheck);
}

TEST_F(NetworksTest, ManagedNetworksThroughUsersTeamsAndRoles) {
  const auto a = Org("aa");
  const auto alice = User(a, "alice@example.test");
  const auto bob = User(a, "bob@example.test");
  const auto ops = Team(a, "ops");
  const auto oncall = TeamRole(a, ops, "oncall");
  Member(a, ops, alice, oncall);
  Member(a, ops, alice);
  Member(a, ops, bob);  // a plain member: no role

  const auto both = Network(a, "both");
  const auto role_only = Network(a, "role-only");
  auto manager = [&](const std::string& net, std::optional<std::string> user, std::optional<std::string> team,
                     std::optional<std::string> role) {
    return q().CreateNetworkManager(ctx_, {.ID = "m-" + std::to_string(Next()), .OrgID = a, .NetworkID = net,
                                           .UserID = user, .TeamID = team, .TeamRoleID = role, .CreatedAt = Next()});
  };
  Must(manager(both, alice, std::nullopt, std::nullopt));
  Must(manager(both, std::nullopt, ops, std::nullopt));
  Must(manager(both, std::nullopt, std::nullopt, oncall));
  Must(manager(role_only, std::nullopt, std::nullopt, oncall));
  ExpectFailure(manager(both, alice, std::nullopt, std::nullopt), kUnique);
  ExpectFailure(manager(both, bob, ops, std::nullopt), kCheck);

  EXPECT_EQ(Sorted(Must(q().ListNetworksManagedBy(ctx_, {.OrgID = a, .UserID = alice}))), Sorted({both, role_only}));
  EXPECT_EQ(Must(q().ListNetworksManagedBy(ctx_, {.OrgID = a, .UserID = bob})), std::vector<std::string>{both});
  EXPECT_TRUE(Must(q().ListNetworksManagedBy(ctx_, {.OrgID = a, .UserID = std::nullopt})).empty());
  EXPECT_EQ(Sorted(Must(q().ListNetworksNamingTeam(ctx_, {.OrgID = a, .TeamID = ops}))), Sorted({both, role_only}));
  EXPECT_EQ(Must(q().ListTeamsOfUser(ctx_, {.OrgID = a, .UserID = alice})), std::vector<std::string>{ops});
  // Rows naming a role count for the role's team; rows naming a user not at all.
  std::vector<std::string> team_networks;
  for (const auto& row : Must(q().ListNetworkTeams(ctx_, a))) team_networks.push_back(row.TeamID + ">" + row.NetworkID);
  EXPECT_EQ(Sorted(team_networks), Sorted({ops + ">" + both, ops + ">" + both, ops + ">" + role_only}));

  const auto managers = Must(q().ListNetworkManagers(ctx_, a));
  // In the order they were named, each with its subject's type, id and name.
  std::vector<std::string> listed;
  for (const auto& m : managers) {
    listed.push_back(m.NetworkID + " " + m.SubjectType + " " + m.SubjectID + " " + m.SubjectName);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{both + " user " + alice + " alice@example.test",
                                              both + " team " + ops + " ops",
                                              both + " team_role " + oncall + " ops / oncall",
                                              role_only + " team_role " + oncall + " ops / oncall"}));
}

// The reads behind every network and team listing and every team check
// find manager, membership and role rows through their subject, never by
// walking all of the organisation's rows (the planner takes org_id, which leads
// every index, for a selective column), and the manager list comes in
// index order, unsorted.
TEST_F(NetworksTest, ManagerReadsSearchBySubject) {
  const auto a = Org("aa");
  const auto alice = User(a, "alice@example.test");
  const auto ops = Team(a, "ops");
  Member(a, ops, alice, TeamRole(a, ops, "oncall"));
  std::vector<std::string> walks;  // indexes of these tables, searched by org_id alone
  for (const auto& index :
       db::testing::Column(database().Writer(), "SELECT name FROM sqlite_schema WHERE type = 'index'"
                                                " AND tbl_name IN ('network_managers', 'team_memberships',"
                                                " 'team_roles')")) {
    walks.push_back("INDEX " + index + " (org_id=?)");
  }
  ASSERT_GE(walks.size(), 4u);

  struct Case {
    std::string name;
    std::function<void()> run;
    bool whole_org = false;  // meant to read every manager row of the organisation
  };
  const Case cases[] = {
      {"ListNetworksManagedBy", [&] { Must(q().ListNetworksManagedBy(ctx_, {.OrgID = a, .UserID = alice})); }},
      {"ListNetworksNamingTeam", [&] { Must(q().ListNetworksNamingTeam(ctx_, {.OrgID = a, .TeamID = ops})); }},
      {"GetTeam", [&] { Must(q().GetTeam(ctx_, {.OrgID = a, .ID = ops})); }},
      {"ListTeams", [&] { Must(q().ListTeams(ctx_, a)); }},
      {"ListNetworkManagers", [&] { Must(q().ListNetworkManagers(ctx_, a)); }, true},
      {"ListNetworkTeams", [&] { Must(q().ListNetworkTeams(ctx_, a)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counter = std::make_shared<db::StatementCounter>();
    database().SetStatementObserver(counter);
    c.run();
    database().SetStatementObserver(nullptr);
    const auto statements = counter->Statements();
    ASSERT_EQ(statements.size(), 1u);
    const std::string explain = "EXPLAIN QUERY PLAN " + statements[0];
    const auto info = Must(database().Writer().PrepareContext(ctx_, explain));
    const auto plan = db::testing::Rows(database().Writer(), explain,
                                        std::vector<db::Value>(info.parameter_count, std::string("x")));
    ASSERT_FALSE(plan.empty());
    for (const auto& line : plan) {
      const std::string detail = line.substr(line.rfind('|') + 1);
      EXPECT_FALSE(detail.starts_with("SCAN ") && !detail.starts_with("SCAN (subquery")) << detail;
      EXPECT_EQ(detail.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << detail;
      if (c.whole_org) continue;
      for (const auto& walk : walks) EXPECT_FALSE(detail.ends_with(walk)) << detail;
    }
  }
}

TEST_F(NetworksTest, DeletingANetworkNeedsItsDevicesDetachedFirst) {
  const auto a = Org("aa");
  const auto net = Network(a, "lab");
  Network(a, "LAB");  // names compare with case
  const auto desk = AnyDevice(a, "desk");
  EXPECT_EQ(Must(q().SetDeviceNetwork(ctx_, {.NetworkID = net, .UpdatedAt = 5, .OrgID = a, .ID = desk})), 1);
  AuthKey(a, "key", net, 1, 1000);
  Must(q().CreateNetworkManager(ctx_, {.ID = "m1", .OrgID = a, .NetworkID = net, .UserID = std::nullopt,
                                       .TeamID = Team(a, "t"), .TeamRoleID = std::nullopt, .CreatedAt = 1}));
  EXPECT_EQ(Must(q().GetNetwork(ctx_, {.OrgID = a, .ID = net})).DeviceCount, 1);

  ExpectFailure(q().DeleteNetwork(ctx_, {.OrgID = a, .ID = net}), kForeignKey);
  Must(q().ClearNetworkDevices(ctx_, {.OrgID = a, .NetworkID = net}));
  EXPECT_EQ(Must(q().CountServersOfNetwork(ctx_, {.OrgID = a, .NetworkID = net})), 0);
  EXPECT_EQ(Must(q().DeleteNetwork(ctx_, {.OrgID = a, .ID = net})), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM auth_keys"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM network_managers"), 0);

  // A server cannot leave its network: the whole statement is refused.
  const auto other = Network(a, "other");
  const auto srv = Server(a, "srv", other);
  const auto laptop = AnyDevice(a, "laptop");
  Must(q().SetDeviceNetwork(ctx_, {.NetworkID = other, .UpdatedAt = 5, .OrgID = a, .ID = laptop}));
  EXPECT_EQ(Must(q().CountServersOfNetwork(ctx_, {.OrgID = a, .NetworkID = other})), 1);
  ExpectFailure(q().ClearNetworkDevices(ctx_, {.OrgID = a, .NetworkID = other}), kCheck);
  EXPECT_EQ(Must(q().ListDevicesOfNetwork(ctx_, {.OrgID = a, .NetworkID = other})).size(), 2u);
  ExpectFailure(q().SetDeviceNetwork(ctx_, {.NetworkID = std::nullopt, .UpdatedAt = 5, .OrgID = a, .ID = srv}), kCheck);
}

constexpr std::string_view kRoutesNeedStationary = "routes require a stationary device";

TEST_F(NetworksTest, RoutesNeedAStationaryDeviceAndAreUniquePerDevice) {
  const auto a = Org("aa");
  const auto owner = User(a, "o@example.test");
  const auto net = Network(a, "lab");
  const auto phone = UserDevice(a, "phone", owner, "otg_user");
  auto exit = NewDevice(a, "exit", "external_exit");
  exit.NetworkID = net;
  Must(q().CreateDevice(ctx_, exit));
  const auto beta = UserDevice(a, "Beta", owner);
  const auto alpha = Server(a, "alpha", net);

  auto route = [&](const std::string& device, const std::string& cidr) {
    return q().CreateRoute(ctx_, {.ID = "r-" + std::to_string(Next()), .OrgID = a, .DeviceID = device, .CIDR = cidr,
                                  .Source = "agent", .Status = "pending", .ApprovedBy = "",
                                  .ApprovedAt = std::nullopt, .Masquerade = 1, .Priority = 100,
                                  .CreatedAt = 1, .UpdatedAt = 1});
  };
  ExpectFailure(route(phone, "10.0.0.0/8"), kRoutesNeedStationary);
  ExpectFailure(route(exit.ID, "10.0.0.0/8"), kRoutesNeedStationary);
  Must(route(beta, "192.168.2.0/24"));
  Must(route(beta, "192.168.10.0/24"));
  Must(route(alpha, "192.168.2.0/24"));
  ExpectFailure(route(alpha, "192.168.2.0/24"), kUnique);

  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& r : Must(q().ListRoutes(ctx_, a))) order.emplace_back(r.DeviceName, r.CIDR);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"alpha", "192.168.2.0/24"}, {"Beta", "192.168.10.0/24"}, {"Beta", "192.168.2.0/24"}}));

  // The same subnet with the same virtual range on two devices is one pair.
  for (const auto& r : Must(q().ListRoutes(ctx_, a))) {
    if (r.CIDR != "192.168.2.0/24") continue;
    EXPECT_EQ(Must(q().UpdateRoute(ctx_, {.Status = "approved", .ApprovedBy = "Alice", .ApprovedAt = 5,
                                          .Masquerade = 1, .VirtualCIDR = "100.96.0.0/24", .Priority = 100,
                                          .UpdatedAt = 5, .OrgID = a, .ID = r.ID})),
              1);
  }
  const auto pairs = Must(q().ListVirtualCIDRs(ctx_, a));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].CIDR, "192.168.2.0/24");
  EXPECT_EQ(pairs[0].VirtualCIDR, "100.96.0.0/24");

  // Absent values clear the virtual range and the approval time.
  const auto mine = Must(q().ListRoutesOfDevice(ctx_, {.OrgID = a, .DeviceID = alpha}));
  ASSERT_EQ(mine.size(), 1u);
  Must(q().UpdateRoute(ctx_, {.Status = "pending", .ApprovedBy = "", .ApprovedAt = std::nullopt, .Masquerade = 0,
                              .VirtualCIDR = std::nullopt, .Priority = 7, .UpdatedAt = 6, .OrgID = a,
                              .ID = mine[0].ID}));
  const auto cleared = Must(q().GetRoute(ctx_, {.OrgID = a, .ID = mine[0].ID}));
  EXPECT_FALSE(cleared.VirtualCIDR.has_value());
  EXPECT_FALSE(cleared.ApprovedAt.has_value());
  EXPECT_EQ(cleared.Priority, 7);

  EXPECT_EQ(Must(q().DeleteDevice(ctx_, {.OrgID = a, .ID = beta})), 1);
  EXPECT_EQ(Must(q().ListRoutes(ctx_, a)).size(), 1u);
  EXPECT_EQ(Must(q().DeleteRoute(ctx_, {.OrgID = a, .ID = mine[0].ID})), 1);
  EXPECT_EQ(Must(q().DeleteRoute(ctx_, {.OrgID = a, .ID = mine[0].ID})), 0);
}

}  // namespace
}  // namespace kestramar::sqlcgen
