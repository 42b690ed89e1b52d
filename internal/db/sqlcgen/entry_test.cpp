// Entry codes and sessions, signing keys, external exits, gateway stacks and
// the lookups of entries across organisations.

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/entry_lookup.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/mesh_fixture.h"
#include "internal/db/sqlcgen/resources.h"

namespace kestramar::sqlcgen {
namespace {

using testing::ExpectFailure;
using testing::ExpectNoRows;
using testing::kForeignKey;
using testing::kUnique;
using testing::Must;

class EntryTest : public testing::MeshDB {
 protected:
  void SetUp() override {
    MeshDB::SetUp();
    org_ = Org("aa");
    user_ = User(org_, "u@example.test");
    app_ = App(org_, "app", AnyDevice(org_, "host"));
  }
  std::string Name(const std::string& org, const std::string& resource, const std::string& fqdn,
                   const std::string& kind, std::optional<std::string> status) {
    const std::string id = "dom-" + std::to_string(Next());
    Must(q().CreateDomain(ctx_, {.ID = id, .OrgID = org, .FQDN = fqdn, .Kind = kind, .ResourceID = resource,
                                 .ResourcePortID = std::nullopt, .InternalOnly = 0, .PublicPaths = "[]",
                                 .MaxSessionAgeS = std::nullopt, .InjectHeaders = 1, .ZoneID = std::nullopt,
                                 .VerificationStatus = status, .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }
  void Session(const std::string& id, const std::string& domain, std::int64_t expires_at) {
    Must(q().CreateEntrySession(ctx_, {.ID = id, .OrgID = org_, .UserID = user_, .DomainID = domain,
                                       .TokenHash = std::string("th"), .CreatedAt = 5, .ExpiresAt = expires_at}));
  }
  std::string Stack(const std::string& org, const std::string& gateway, std::optional<std::string> exit) {
    const int n = Next();
    const std::string id = "stack-" + std::to_string(n);
    Must(q().CreateGatewayStack(ctx_, {.ID = id, .OrgID = org, .Name = "stack" + std::to_string(n),
                                       .SharedGatewayID = gateway, .SharedVPNExitID = exit,
                                       .NodeKey = "nodekey:s" + std::to_string(n), .DiscoKey = "discokey:s",
                                       .IPv4 = "100.64.1." + std::to_string(n), .IPv6 = "fd7a::1:" + std::to_string(n),
                                       .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }

  std::string org_, user_, app_;
};

TEST_F(EntryTest, ACodeIsConsumedByOneRedemption) {
  const auto name = Name(org_, app_, "app.internal", "internal", std::nullopt);
  Must(q().CreateEntryCode(ctx_, {.ID = std::string(64, 'a'), .OrgID = org_, .UserID = user_, .DomainID = name,
                                  .ExpiresAt = 60, .CreatedAt = 0}));
  auto redeem = [&] {
    std::int64_t n = 0;
    Must(database().Write(ctx_, [&](db::Tx& tx) -> base::Status {
      const auto q_tx = q().WithTx(tx);
      const auto code = q_tx.GetEntryCodeByID(ctx_, std::string(64, 'a'));
      if (!code) return base::Ok();
      auto deleted = q_tx.DeleteEntryCode(ctx_, {.OrgID = code->OrgID, .ID = code->ID});
      if (!deleted) return base::Fail(deleted.error());
      n = *deleted;
      return base::Ok();
    }));
    return n;
  };
  EXPECT_EQ(redeem(), 1);
  EXPECT_EQ(redeem(), 0);
  ExpectNoRows(q().GetEntryCodeByID(ctx_, std::string(64, 'a')));
  EXPECT_EQ(Must(q().DeleteEntryCode(ctx_, {.OrgID = org_, .ID = std::string(64, 'a')})), 0);
}

TEST_F(EntryTest, SessionsAreRevokedOnceAndSweptStrictlyAfterExpiry) {
  const auto name = Name(org_, app_, "app.internal", "internal", std::nullopt);
  Session("s1", name, 100);
  Session("s2", name, 101);
  const auto s = Must(q().GetEntrySessionByID(ctx_, "s1"));
  EXPECT_EQ(s.LastSeenAt, s.CreatedAt);
  EXPECT_FALSE(s.RevokedAt.has_value());
  Must(q().TouchEntrySession(ctx_, {.LastSeenAt = 9, .OrgID = org_, .ID = "s1"}));
  EXPECT_EQ(Must(q().GetEntrySession(ctx_, {.OrgID = org_, .ID = "s1"})).LastSeenAt, 9);

  EXPECT_EQ(Must(q().RevokeUserEntrySessions(ctx_, {.RevokedAt = 20, .OrgID = org_, .UserID = user_})), 2);
  EXPECT_EQ(Must(q().RevokeUserEntrySessions(ctx_, {.RevokedAt = 30, .OrgID = org_, .UserID = user_})), 0);
  EXPECT_EQ(Must(q().GetEntrySession(ctx_, {.OrgID = org_, .ID = "s2"})).RevokedAt, 20);

  EXPECT_EQ(Must(q().DeleteExpiredEntrySessions(ctx_, {.OrgID = org_, .Before = 100})), 0);
  EXPECT_EQ(Must(q().DeleteExpiredEntrySessions(ctx_, {.OrgID = org_, .Before = 101})), 1);
  Must(q().GetEntrySession(ctx_, {.OrgID = org_, .ID = "s2"}));
  ExpectNoRows(q().GetEntrySession(ctx_, {.OrgID = org_, .ID = "s1"}));
}

TEST_F(EntryTest, OneActiveSigningKeyPerAlgorithm) {
  auto key = [&](const std::string& id, const std::string& alg, std::int64_t at) {
    return q().CreateSigningKey(ctx_, {.ID = id, .OrgID = org_, .Alg = alg, .PublicJwk = R"({"kid":")" + id + "\"}",
                                       .PrivateKeyEnc = std::string("sealed"), .CreatedAt = at});
  };
  Must(key("k1", "RS256", 1));
  ExpectFailure(key("k2", "RS256", 2), kUnique);
  Must(key("k3", "ES256", 3));
  EXPECT_EQ(Must(q().GetActiveSigningKey(ctx_, {.OrgID = org_, .Alg = "RS256"})).ID, "k1");

  // Rotation: the old key steps down before the new one is inserted.
  EXPECT_EQ(Must(q().SetSigningKeyStatus(ctx_, {.Status = "verify_only", .UpdatedAt = 4, .OrgID = org_, .ID = "k1"})), 1);
  Must(key("k2", "RS256", 4));
  const auto k2 = Must(q().GetActiveSigningKey(ctx_, {.OrgID = org_, .Alg = "RS256"}));
  EXPECT_EQ(k2.ID, "k2");
  EXPECT_EQ(k2.UpdatedAt, 4);
  EXPECT_EQ(k2.Status, "active");
  Must(q().SetSigningKeyStatus(ctx_, {.Status = "retired", .UpdatedAt = 5, .OrgID = org_, .ID = "k1"}));
  std::vector<std::string> published;
  for (const auto& k : Must(q().ListSigningKeys(ctx_, org_))) published.push_back(k.ID);
  EXPECT_EQ(published, (std::vector<std::string>{"k3", "k2"}));
}

TEST_F(EntryTest, ExitAndStackKeysChangeOnlyOnTheirOwnKind) {
  const auto net = Network(org_, "lab");
  const auto gateway = Server(org_, "gw", net);
  auto exit = NewDevice(org_, "vpn", "external_exit");
  exit.NetworkID = net;
  Must(q().CreateDevice(ctx_, exit));
  Must(q().CreateExternalExit(ctx_, {.OrgID = org_, .DeviceID = exit.ID, .GatewayDeviceID = gateway,
                                     .Type = "wireguard", .ConfigEnc = std::string("cfg"), .CreatedAt = 3}));
  ExpectFailure(q().CreateExternalExit(ctx_, {.OrgID = org_, .DeviceID = exit.ID, .GatewayDeviceID = gateway,
                                              .Type = "openvpn", .ConfigEnc = std::string("cfg"), .CreatedAt = 3}),
                kUnique);
  EXPECT_EQ(Must(q().CountExternalExitsOfGateway(ctx_, {.OrgID = org_, .GatewayDeviceID = gateway})), 1);
  ExpectFailure(q().DeleteDevice(ctx_, {.OrgID = org_, .ID = gateway}), kForeignKey);
  const auto listed = Must(q().ListExternalExits(ctx_, org_));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "vpn");
  EXPECT_EQ(listed[0].NetworkID, net);
  EXPECT_EQ(Must(q().GetExternalExit(ctx_, {.OrgID = org_, .DeviceID = exit.ID})).UpdatedAt, 3);

  const auto other = Gateway("edge", 1);
  const auto stack = Stack(org_, other, std::nullopt);
  auto exit_keys = [&](const std::string& id) {
    return Must(q().SetExternalExitKeys(ctx_, {.NodeKey = "nodekey:new-" + id, .DiscoKey = "d", .UpdatedAt = 7,
                                               .OrgID = org_, .ID = id}));
  };
  auto stack_keys = [&](const std::string& id) {
    return Must(q().UpdateGatewayStackKeys(ctx_, {.NodeKey = "nodekey:stack-" + id, .DiscoKey = "d",
                                                  .UpdatedAt = 7, .OrgID = org_, .ID = id}));
  };
  EXPECT_EQ(exit_keys(gateway), 0);
  EXPECT_EQ(exit_keys(stack), 0);
  EXPECT_EQ(exit_keys(exit.ID), 1);
  EXPECT_EQ(stack_keys(gateway), 0);
  EXPECT_EQ(stack_keys(exit.ID), 0);
  EXPECT_EQ(stack_keys(stack), 1);
  EXPECT_EQ(Must(q().GetDevice(ctx_, {.OrgID = org_, .ID = gateway})).UpdatedAt, 10);
  ExpectFailure(q().SetExternalExitKeys(ctx_, {.NodeKey = "nodekey:stack-" + stack, .DiscoKey = "d",
                                               .UpdatedAt = 7, .OrgID = org_, .ID = exit.ID}),
                kUnique);
  const auto by_key = Must(q().GetExternalExitByNodeKey(ctx_, "nodekey:new-" + exit.ID));
  EXPECT_EQ(by_key.ID, exit.ID);
  ExpectNoRows(q().GetExternalExitByNodeKey(ctx_, "nodekey:stack-" + stack));
  ExpectNoRows(q().GetExternalExitByNodeKey(ctx_, std::nullopt));

  // A gateway moving to its owner takes its exits along.
  const auto owner = User(org_, "owner@example.test");
  EXPECT_EQ(Must(q().SetExternalExitOwner(ctx_, {.NetworkID = std::nullopt, .OwnerUserID = owner, .UpdatedAt = 8,
                                                 .OrgID = org_, .ID = exit.ID})),
            1);
  EXPECT_EQ(Must(q().SetExternalExitOwner(ctx_, {.NetworkID = std::nullopt, .OwnerUserID = owner, .UpdatedAt = 8,
                                                 .OrgID = org_, .ID = gateway})),
            0);
  EXPECT_EQ(Must(q().UpdateExternalExit(ctx_, {.GatewayDeviceID = gateway, .Type = "openvpn",
                                               .ConfigEnc = std::string("cfg2"), .UpdatedAt = 9, .OrgID = org_,
                                               .DeviceID = exit.ID})),
            1);
  EXPECT_EQ(Must(q().DeleteDevice(ctx_, {.OrgID = org_, .ID = exit.ID})), 1);
  ExpectNoRows(q().GetExternalExit(ctx_, {.OrgID = org_, .DeviceID = exit.ID}));
}

TEST_F(EntryTest, StacksOfInstanceGatewaysAcrossOrganisations) {
  const auto b = Org("bb");
  const auto gw = Gateway("edge", 1);
  Must(q().CreateSharedVPNExit(ctx_, {.ID = "vx", .GatewayID = gw, .Name = "paris", .Type = "wireguard",
                                      .ConfigEnc = std::string("c"), .CreatedAt = 1}));
  const auto own_b = Stack(b, gw, std::nullopt);
  const auto own_a = Stack(org_, gw, std::nullopt);
  const auto exit_a = Stack(org_, gw, "vx");

  EXPECT_EQ(Must(q().GetGatewayStack(ctx_, {.OrgID = org_, .SharedGatewayID = gw, .SharedVPNExitID = ""})).ID, own_a);
  EXPECT_EQ(Must(q().GetGatewayStack(ctx_, {.OrgID = org_, .SharedGatewayID = gw, .SharedVPNExitID = "vx"})).ID, exit_a);
  ExpectNoRows(q().GetGatewayStack(ctx_, {.OrgID = b, .SharedGatewayID = gw, .SharedVPNExitID = "vx"}));
  const auto stack = Must(q().GetGatewayStack(ctx_, {.OrgID = b, .SharedGatewayID = gw, .SharedVPNExitID = ""}));
  EXPECT_EQ(stack.ID, own_b);
  EXPECT_EQ(stack.Kind, "gateway_stack");
  EXPECT_EQ(stack.ApprovedBy, "instance");
  EXPECT_EQ(stack.Approved, 1);

  const auto stacks = Must(q().ListGatewayStacks(ctx_, gw));
  ASSERT_EQ(stacks.size(), 3u);
  EXPECT_EQ(stacks[0].OrgID, org_);
  EXPECT_EQ(stacks[2].OrgID, b);
  EXPECT_EQ(Must(q().ListVPNExitStacks(ctx_, "vx")).size(), 1u);
  EXPECT_TRUE(Must(q().ListGatewayStacks(ctx_, std::nullopt)).empty());

  // Resources using the stacks count once per device they use.
  Must(q().CreateResource(ctx_, {.ID = "inet", .OrgID = org_, .Name = "inet", .Description = "", .Kind = "internet",
                                 .HostDeviceID = std::nullopt, .GatewayDeviceID = own_a, .HostAddress = std::nullopt,
                                 .HostType = "address", .ContainerNetwork = "", .CIDR = std::nullopt,
                                 .FailureMode = "failover", .FailoverDeviceID = exit_a, .Icon = "", .CreatedAt = 1,
                                 .UpdatedAt = 1}));
  EXPECT_EQ(Must(q().CountResourcesOnGateway(ctx_, gw)), 2);
  EXPECT_EQ(Must(q().CountResourcesOnVPNExit(ctx_, "vx")), 1);
  EXPECT_EQ(Must(q().CountResourcesOnGateway(ctx_, std::nullopt)), 0);

  Must(q().UpdateDeviceEndpoints(ctx_, {.Endpoints = R"(["192.0.2.1:1"])", .HomeRelay = 2, .LastSeenAt = 5,
                                        .OrgID = b, .ID = own_b}));
  Must(q().ClearGatewayStackKeys(ctx_, gw));
  for (const auto& [org, id] : std::vector<std::pair<std::string, std::string>>{{b, own_b}, {org_, exit_a}}) {
    const auto d = Must(q().GetDevice(ctx_, {.OrgID = org, .ID = id}));
    EXPECT_FALSE(d.NodeKey.has_value());
    EXPECT_EQ(d.DiscoKey, "");
    EXPECT_EQ(d.Endpoints, "[]");
    EXPECT_EQ(d.HomeRelay, 0);
    EXPECT_EQ(d.UpdatedAt, 1);
  }
  EXPECT_EQ(Must(q().ListAllTeamRoles(ctx_, org_)).size(), 0u);
}

TEST_F(EntryTest, EntryDomainsAcrossOrganisations) {
  const auto b = Org("bb");
  const auto c = Org("cc", "suspended");
  const auto d = Org("dd");
  const auto app_b = App(b, "app", AnyDevice(b, "host"));
  const auto app_c = App(c, "app", AnyDevice(c, "host"));
  const auto app_d = App(d, "app", AnyDevice(d, "host"));
  const auto verified = Name(b, app_b, "www.shop.test", "external", std::string("verified"));
  Name(b, app_b, "api.shop.test", "external", std::string("verified"));
  Name(c, app_c, "www.closed.test", "external", std::string("verified"));
  Name(d, app_d, "www.pending.test", "external", std::string("pending"));
  Name(org_, app_, "www.failed.test", "external", std::string("failed"));
  Name(org_, app_, "app.internal", "internal", std::nullopt);

  const auto orgs = Must(q().ListOrgsWithEntryDomains(ctx_));
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0].Slug, "bb");
  const auto found = Must(q().GetVerifiedExternalDomain(ctx_, "WWW.Shop.TEST"));
  EXPECT_EQ(found.ID, verified);
  EXPECT_EQ(found.OrgID, b);
  ExpectNoRows(q().GetVerifiedExternalDomain(ctx_, "www.pending.test"));

  const auto r1 = TeamRole(org_, Team(org_, "t"), "r1");
  const auto roles = Must(q().ListAllTeamRoles(ctx_, org_));
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].ID, r1);
  EXPECT_EQ(roles[0].Name, "r1");
}

}  // namespace
}  // namespace kestramar::sqlcgen
