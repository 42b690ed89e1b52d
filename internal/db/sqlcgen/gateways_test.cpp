// Instance gateways, their organisation lists and VPN exits; ACME storage.

#include <gtest/gtest.h>

#include "internal/db/sqlcgen/acme.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/mesh_fixture.h"

namespace kestramar::sqlcgen {
namespace {

using testing::ExpectFailure;
using testing::ExpectNoRows;
using testing::kCheck;
using testing::kUnique;
using testing::Must;

class GatewaysTest : public testing::MeshDB {
 protected:
  base::Status VpnExit(const std::string& id, const std::string& gateway, const std::string& name) {
    return q().CreateSharedVPNExit(ctx_, {.ID = id, .GatewayID = gateway, .Name = name, .Type = "wireguard",
                                          .ConfigEnc = std::string("sealed"), .CreatedAt = 4});
  }
  void Stack(const std::string& org, const std::string& gateway, std::optional<std::string> exit) {
    const int n = Next();
    Must(q().CreateGatewayStack(ctx_, {.ID = "stack-" + std::to_string(n), .OrgID = org,
                                       .Name = "stack" + std::to_string(n), .SharedGatewayID = gateway,
                                       .SharedVPNExitID = exit, .NodeKey = "nodekey:s" + std::to_string(n),
                                       .DiscoKey = "", .IPv4 = "100.64.1." + std::to_string(n),
                                       .IPv6 = "fd7a::1:" + std::to_string(n), .CreatedAt = 1, .UpdatedAt = 1}));
  }
};

TEST_F(GatewaysTest, RegionsFollowTheHighestInUse) {
  EXPECT_EQ(Must(q().NextSharedRegionID(ctx_)), 1);
  Gateway("one", 1);
  const auto five = Gateway("five", 5);
  EXPECT_EQ(Must(q().NextSharedRegionID(ctx_)), 6);
  EXPECT_EQ(Must(q().DeleteSharedGateway(ctx_, five)), 1);
  EXPECT_EQ(Must(q().NextSharedRegionID(ctx_)), 2);
  ExpectFailure(q().CreateSharedGateway(ctx_, {.ID = "gw-x", .Name = "x", .Hostname = "x", .PublicAddresses = "[]",
                                               .RelayEnabled = 0, .EntryEnabled = 0, .ExitEnabled = 0, .AllOrgs = 1,
                                               .RegionID = 900, .RegionCode = "", .RelayPort = 443, .STUNPort = 3478,
                                               .EnrollmentTokenHash = std::string("h"), .Builtin = 0,
                                               .CreatedAt = 1, .UpdatedAt = 1}),
                kCheck);
}

TEST_F(GatewaysTest, EnrolmentIsACompareAndSetOnPending) {
  const auto gw = Gateway("one", 1);
  const auto fresh = Must(q().GetSharedGateway(ctx_, gw));
  EXPECT_EQ(fresh.Status, "pending");
  EXPECT_FALSE(fresh.MachineKey.has_value());
  EXPECT_EQ(fresh.WireGuardPort, 51820);
  EXPECT_EQ(fresh.WireGuardMaxDevices, 200);

  auto enroll = [&](const std::string& machine) {
    return Must(q().EnrollSharedGateway(ctx_, {.MachineKey = machine, .PublicKey = "nodekey:" + machine,
                                               .UpdatedAt = 2, .ID = gw}));
  };
  EXPECT_EQ(enroll("m1"), 1);
  EXPECT_EQ(enroll("m2"), 0);
  EXPECT_EQ(Must(q().GetSharedGatewayByMachineKey(ctx_, "m1")).ID, gw);
  ExpectNoRows(q().GetSharedGatewayByMachineKey(ctx_, std::nullopt));

  EXPECT_EQ(Must(q().SetSharedGatewayStatus(ctx_, {.Status = "disabled", .UpdatedAt = 3, .ID = gw})), 1);
  EXPECT_EQ(enroll("m2"), 0);
  auto g = Must(q().GetSharedGateway(ctx_, gw));
  EXPECT_EQ(g.MachineKey, "m1");
  EXPECT_EQ(g.PublicKey, "nodekey:m1");

  Must(q().UpdateSharedGatewayLive(ctx_, {.PublicKey = "nodekey:m1", .RelayCert = "fp", .Version = "0.7.3",
                                          .LastSeenAt = 9, .ID = gw}));
  EXPECT_EQ(Must(q().GetSharedGateway(ctx_, gw)).UpdatedAt, 3);
  EXPECT_EQ(Must(q().ResetSharedGatewayEnrollment(ctx_, {.EnrollmentTokenHash = std::string("new"), .UpdatedAt = 4, .ID = gw})), 1);
  g = Must(q().GetSharedGateway(ctx_, gw));
  EXPECT_EQ(g.Status, "pending");
  EXPECT_FALSE(g.MachineKey.has_value());
  EXPECT_EQ(g.RelayCert, "");
  EXPECT_EQ(g.EnrollmentTokenHash, std::string("new"));
  EXPECT_EQ(enroll("m2"), 1);
  EXPECT_EQ(Must(q().ResetSharedGatewayEnrollment(ctx_, {.EnrollmentTokenHash = std::string("x"), .UpdatedAt = 4, .ID = "gw-none"})), 0);
}

TEST_F(GatewaysTest, OneBuiltinGatewayAndOrganisationLists) {
  const auto a = Org("aa");
  const auto b = Org("bb");
  const auto listed = Gateway("listed", 2, /*all_orgs=*/0);
  auto builtin = [&](const std::string& id, std::int64_t region) {
    return q().CreateSharedGateway(ctx_, {.ID = id, .Name = id, .Hostname = "h", .PublicAddresses = "[]",
                                          .RelayEnabled = 1, .EntryEnabled = 1, .ExitEnabled = 1, .AllOrgs = 1,
                                          .RegionID = region, .RegionCode = "", .RelayPort = 443, .STUNPort = 3478,
                                          .EnrollmentTokenHash = std::string("h"), .Builtin = 1, .CreatedAt = 1,
                                          .UpdatedAt = 1});
  };
  const std::string everyone = "all";
  Must(builtin(everyone, 1));
  ExpectFailure(builtin("second", 3), kUnique);
  EXPECT_EQ(Must(q().GetBuiltinSharedGateway(ctx_)).ID, everyone);

  Must(q().AddSharedGatewayOrg(ctx_, {.GatewayID = listed, .OrgID = b}));
  ExpectFailure(q().AddSharedGatewayOrg(ctx_, {.GatewayID = listed, .OrgID = b}), kUnique);
  auto names = [&](const std::string& org) {
    std::vector<std::string> out;
    for (const auto& g : Must(q().ListSharedGatewaysOfOrg(ctx_, org))) out.push_back(g.Name);
    return out;
  };
  EXPECT_EQ(names(a), std::vector<std::string>{"all"});
  EXPECT_EQ(names(b), (std::vector<std::string>{"all", "listed"}));
  const auto orgs = Must(q().ListOrgsOfSharedGateway(ctx_, listed));
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0].Slug, "bb");
  Must(q().DeleteSharedGatewayOrgs(ctx_, listed));
  EXPECT_TRUE(Must(q().ListSharedGatewayOrgs(ctx_)).empty());
}

TEST_F(GatewaysTest, DeletingAGatewayTakesItsExitsListAndStacks) {
  const auto a = Org("aa");
  const auto b = Org("bb");
  const auto gw = Gateway("one", 1, /*all_orgs=*/0);
  const auto keep = Gateway("two", 2);
  Must(q().AddSharedGatewayOrg(ctx_, {.GatewayID = gw, .OrgID = a}));
  Must(VpnExit("vx", gw, "paris"));
  ExpectFailure(VpnExit("vy", keep, "paris"), kUnique);
  ExpectFailure(VpnExit("vz", keep, std::string(65, 'n')), kCheck);
  Must(VpnExit("vz", keep, std::string(64, 'n')));
  Stack(a, gw, std::nullopt);
  Stack(b, gw, "vx");
  Stack(a, keep, std::nullopt);
  ExpectFailure(q().CreateGatewayStack(ctx_, {.ID = "dup", .OrgID = a, .Name = "dup", .SharedGatewayID = keep,
                                              .SharedVPNExitID = std::nullopt, .NodeKey = std::nullopt,
                                              .DiscoKey = "", .IPv4 = "100.64.2.1", .IPv6 = "fd7a::2:1",
                                              .CreatedAt = 1, .UpdatedAt = 1}),
                kUnique);
  EXPECT_EQ(Must(q().ListSharedVPNExitsOfGateway(ctx_, gw)).size(), 1u);

  EXPECT_EQ(Must(q().DeleteSharedGateway(ctx_, gw)), 1);
  ExpectNoRows(q().GetSharedVPNExit(ctx_, "vx"));
  EXPECT_TRUE(Must(q().ListSharedGatewayOrgs(ctx_)).empty());
  EXPECT_EQ(Scalar("SELECT count(*) FROM devices WHERE kind = 'gateway_stack'"), 1);
  const auto exits = Must(q().ListSharedVPNExits(ctx_));
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].GatewayID, keep);
}

TEST_F(GatewaysTest, AcmeItemsAreFoundByLiteralPrefixWithinTheirNamespace) {
  auto put = [&](const std::string& ns, const std::string& key, const std::string& value, std::int64_t at) {
    Must(q().PutACMEItem(ctx_, {.Namespace = ns, .Key = key, .ValueEnc = value, .ModifiedAt = at}));
  };
  put("shared", "d", "1", 1);
  put("shared", "d", "2", 2);
  const auto item = Must(q().GetACMEItem(ctx_, {.Namespace = "shared", .Key = "d"}));
  EXPECT_EQ(item.ValueEnc, std::string("2"));
  EXPECT_EQ(item.ModifiedAt, 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM acme_storage"), 1);

  for (const char* key : {"d/x", "dx", "D/x", "d/y/z", "a%b/1", "aXb/1", "a_b/1", "a", "a/b", "a/b/c", "ab"}) {
    put("shared", key, "v", 3);
  }
  put("org:other", "d/other", "v", 3);
  auto list = [&](const std::string& ns, const std::string& prefix) {
    return Must(q().ListACMEKeys(ctx_, {.Namespace = ns, .Prefix = prefix}));
  };
  EXPECT_EQ(list("shared", "d/"), (std::vector<std::string>{"d/x", "d/y/z"}));
  EXPECT_EQ(list("shared", "a%b/"), std::vector<std::string>{"a%b/1"});
  EXPECT_EQ(list("shared", "a_b/"), std::vector<std::string>{"a_b/1"});
  EXPECT_EQ(list("shared", "").size(), 12u);
  EXPECT_EQ(list("org:other", ""), std::vector<std::string>{"d/other"});
  ExpectNoRows(q().GetACMEItem(ctx_, {.Namespace = "org:other", .Key = "d"}));

  EXPECT_EQ(Must(q().DeleteACMEItems(ctx_, {.Namespace = "shared", .Key = "a", .Prefix = "a/"})), 3);
  EXPECT_EQ(list("shared", "a"), (std::vector<std::string>{"a%b/1", "aXb/1", "a_b/1", "ab"}));
  EXPECT_EQ(Must(q().DeleteACMEItems(ctx_, {.Namespace = "org:other", .Key = "d", .Prefix = "d/"})), 1);
  EXPECT_EQ(list("shared", "d/").size(), 2u);
}

TEST_F(GatewaysTest, DeletingAnOrganisationDeletesItsAcmeNamespaceOnly) {
  const auto a = Org("aa");
  const auto b = Org("bb");
  for (const auto& ns : {"org:" + a, "org:" + b, std::string("shared")}) {
    Must(q().PutACMEItem(ctx_, {.Namespace = ns, .Key = "k", .ValueEnc = std::string("v"), .ModifiedAt = 1}));
  }
  Exec("DELETE FROM orgs WHERE id = ?1", {a});
  ExpectNoRows(q().GetACMEItem(ctx_, {.Namespace = "org:" + a, .Key = "k"}));
  Must(q().GetACMEItem(ctx_, {.Namespace = "org:" + b, .Key = "k"}));
  Must(q().GetACMEItem(ctx_, {.Namespace = "shared", .Key = "k"}));
}

}  // namespace
}  // namespace kestramar::sqlcgen
