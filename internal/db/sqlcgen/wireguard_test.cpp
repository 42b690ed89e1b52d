// WireGuard devices: client keys per listener host, the one-time pickup,
// enrolment of the hosted agent and the lists of instance gateways.

#include <gtest/gtest.h>

#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/mesh_fixture.h"
#include "internal/db/sqlcgen/wireguard.h"
#include "internal/db/sqlcgen/wireguard_lookup.h"

namespace kestramar::sqlcgen {
namespace {

using testing::ExpectFailure;
using testing::ExpectNoRows;
using testing::kCheck;
using testing::kForeignKey;
using testing::kUnique;
using testing::Must;

class WireGuardTest : public testing::MeshDB {
 protected:
  // A phone of `owner` hosted on an instance gateway or a gateway device.
  CreateWireGuardDeviceParams Phone(const std::string& org, const std::string& owner, std::optional<std::string> gateway,
                                    std::optional<std::string> gateway_device, const std::string& client_key) {
    // Inserts the device row at once, while the WireGuard row is only described by the returned
    // parameters. Every call therefore adds a device, and Next() keeps their names apart, even
    // where the caller expects the WireGuard insert to fail.
    const auto dev = UserDevice(org, "wg" + std::to_string(Next()), owner, "otg_user");
    return {.OrgID = org, .DeviceID = dev, .Kind = "phone", .Platform = "android_tv", .SharedGatewayID = gateway,
            .GatewayDeviceID = gateway_device, .ListenerPrivateKeyEnc = std::string("sealed"),
            .ListenerPublicKey = "listener", .ClientPublicKey = client_key, .ClientPrivateKeyEnc = std::nullopt,
            .PickupTokenHash = std::nullopt, .PickupExpiresAt = std::nullopt, .EnrollTokenHash = std::string("eh"),
            .EnrollTokenEnc = std::string("ee"), .LANCIDR = std::nullopt, .LANAddress = std::nullopt,
            .AllowedSources = "[]", .EndpointFamily = "auto", .IssuedHash = "abc", .IssuedAt = 1, .CreatedAt = 3};
  }
};

TEST_F(WireGuardTest, AClientKeyIsUsedOncePerListenerHost) {
  const auto a = Org("aa");
  const auto b = Org("bb");
  const auto ua = User(a, "a@example.test");
  const auto ub = User(b, "b@example.test");
  const auto g1 = Gateway("one", 1);
  const auto g2 = Gateway("two", 2);

  Must(q().CreateWireGuardDevice(ctx_, Phone(a, ua, g1, std::nullopt, "key-1")));
  // Another organisation and another device, yet refused: a client key has to be unique per host,
  // whoever owns the device. The same key on g2 is fine.
  ExpectFailure(q().CreateWireGuardDevice(ctx_, Phone(b, ub, g1, std::nullopt, "key-1")), kUnique);
  Must(q().CreateWireGuardDevice(ctx_, Phone(b, ub, g2, std::nullopt, "key-1")));

  // The same rule again for hosts that are devices of the organisation instead of instance
  // gateways.
  const auto host_a = AnyDevice(a, "gw-a");
  const auto host_b = AnyDevice(a, "gw-b");
  Must(q().CreateWireGuardDevice(ctx_, Phone(a, ua, std::nullopt, host_a, "key-2")));
  ExpectFailure(q().CreateWireGuardDevice(ctx_, Phone(a, ua, std::nullopt, host_a, "key-2")), kUnique);
  Must(q().CreateWireGuardDevice(ctx_, Phone(a, ua, std::nullopt, host_b, "key-2")));
  // Names both kinds of host at once. key-3 is unused, so only the check on the host columns can
  // refuse it.
  ExpectFailure(q().CreateWireGuardDevice(ctx_, Phone(a, ua, g1, host_a, "key-3")), kCheck);

  EXPECT_EQ(Must(q().CountWireGuardDevicesOfGateway(ctx_, {.OrgID = a, .GatewayDeviceID = host_a})), 1);
  // The refused inserts left no rows, so g1 hosts just the first phone.
  EXPECT_EQ(Must(q().CountWireGuardDevicesOfSharedGateway(ctx_, g1)), 1);
  // Two rows do have no shared gateway, those on host_a and host_b, but a NULL parameter equals
  // nothing in SQL, so the count is 0.
  EXPECT_EQ(Must(q().CountWireGuardDevicesOfSharedGateway(ctx_, std::nullopt)), 0);

  // Hosts cannot go while they host devices; the device's own row goes with it.
  ExpectFailure(q().DeleteDevice(ctx_, {.OrgID = a, .ID = host_a}), kForeignKey);
  ExpectFailure(q().DeleteSharedGateway(ctx_, g2), kForeignKey);
  const auto listed = Must(q().ListWireGuardDevices(ctx_, a));
  // One phone on g1 and one on each device host. The phone on g2 belongs to the other
  // organisation.
  ASSERT_EQ(listed.size(), 3u);
  // The parameters carry no update time; a new row takes it from the creation time.
  EXPECT_EQ(listed[0].CreatedAt, listed[0].UpdatedAt);
  EXPECT_EQ(Must(q().DeleteDevice(ctx_, {.OrgID = a, .ID = listed[0].DeviceID})), 1);
  ExpectNoRows(q().GetWireGuardDevice(ctx_, {.OrgID = a, .DeviceID = listed[0].DeviceID}));
}

TEST_F(WireGuardTest, AGeneratedKeyIsPickedUpOnceOrSweptAtItsExpiry) {
  const auto a = Org("aa");
  const auto u = User(a, "a@example.test");
  const auto gw = Gateway("one", 1);
  std::vector<std::string> ids;
  // Expiry times around the sweep at 100 below: one on the limit, one just after it, and a third
  // that is picked up by hand.
  for (std::int64_t expiry : {100, 101, 102}) {
    auto p = Phone(a, u, gw, std::nullopt, "key-" + std::to_string(expiry));
    Must(q().CreateWireGuardDevice(ctx_, p));
    EXPECT_EQ(Must(q().SetWireGuardClientKey(ctx_, {.ClientPublicKey = p.ClientPublicKey,
                                                    .ClientPrivateKeyEnc = std::string("sealed-client"), .OwnKey = 0,
                                                    .PickupTokenHash = std::string("pt"), .PickupExpiresAt = expiry,
                                                    .IssuedHash = "h2", .IssuedAt = 50, .OrgID = a,
                                                    .DeviceID = p.DeviceID})),
              1);
    ids.push_back(p.DeviceID);
  }
  auto row = Must(q().GetWireGuardDevice(ctx_, {.OrgID = a, .DeviceID = ids[2]}));
  // The time of issue, 50, doubles as the update time, as the call passes no other.
  EXPECT_EQ(row.UpdatedAt, 50);
  EXPECT_EQ(row.ClientPrivateKeyEnc, std::string("sealed-client"));

  // The first pickup changes one row and the second none. That count is how a caller knows whether
  // it was the one that got the key.
  EXPECT_EQ(Must(q().ClearWireGuardPickup(ctx_, {.OrgID = a, .DeviceID = ids[2]})), 1);
  EXPECT_EQ(Must(q().ClearWireGuardPickup(ctx_, {.OrgID = a, .DeviceID = ids[2]})), 0);
  row = Must(q().GetWireGuardDevice(ctx_, {.OrgID = a, .DeviceID = ids[2]}));
  EXPECT_EQ(row.ClientPrivateKeyEnc, std::string());  // NULL reads as empty
  EXPECT_FALSE(row.PickupExpiresAt.has_value());

  // The limit is inclusive: a pickup that expires at 100 is cleared at 100, and the one at 101
  // stays.
  Must(q().ClearExpiredWireGuardPickups(ctx_, 100));
  EXPECT_FALSE(Must(q().GetWireGuardDevice(ctx_, {.OrgID = a, .DeviceID = ids[0]})).PickupExpiresAt.has_value());
  EXPECT_EQ(Must(q().GetWireGuardDevice(ctx_, {.OrgID = a, .DeviceID = ids[1]})).PickupExpiresAt, 101);
}

TEST_F(WireGuardTest, EnrolmentBindsTheAgentAndUsesUpTheToken) {
  // Suspended on purpose, to show that the lookup for authentication still returns such a device.
  const auto a = Org("aa", "suspended");
  const auto u = User(a, "a@example.test");
  auto p = Phone(a, u, Gateway("one", 1), std::nullopt, "k");
  p.PickupTokenHash = std::string();  // present and empty
  Must(q().CreateWireGuardDevice(ctx_, p));
  // Takes the device id alone, as the organisation is not known yet, and returns it together with
  // its status. The statement does not filter on that status, so the caller has to.
  const auto auth = Must(q().GetWireGuardDeviceForAuth(ctx_, p.DeviceID));
  EXPECT_EQ(auth.OrgID, a);
  EXPECT_EQ(auth.OrgStatus, "suspended");
  EXPECT_EQ(auth.EnrollTokenHash, std::string("eh"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM wireguard_devices WHERE pickup_token_hash IS NOT NULL"), 1);
  ExpectNoRows(q().GetWireGuardDeviceForAuth(ctx_, "missing"));

  EXPECT_EQ(Must(q().BindWireGuardDevice(ctx_, {.MachineKey = "mkey:wg", .NodeKey = "nodekey:wg", .DiscoKey = "d",
                                                .Hostname = "tv", .OS = "android", .OSVersion = "14",
                                                .AgentVersion = "1", .HostCapabilities = "[]", .KeyExpiry = 99,
                                                .UpdatedAt = 8, .OrgID = a, .ID = p.DeviceID})),
            1);
  // Binding writes the device row and leaves the token usable; this second statement uses it up.
  // Both the hash and the sealed copy have to be cleared.
  EXPECT_EQ(Must(q().SetWireGuardEnrollment(ctx_, {.EnrollTokenHash = std::nullopt, .EnrollTokenEnc = std::nullopt,
                                                   .UpdatedAt = 8, .OrgID = a, .DeviceID = p.DeviceID})),
            1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM wireguard_devices WHERE enroll_token_hash IS NULL AND enroll_token_enc IS NULL"), 1);
  const auto dev = Must(q().GetDevice(ctx_, {.OrgID = a, .ID = p.DeviceID}));
  EXPECT_EQ(dev.MachineKey, "mkey:wg");
  EXPECT_EQ(dev.KeyExpiry, 99);

  // A key that another device holds is refused.
  const auto other = UserDevice(a, "other", u);
  // The node key is left out, so the machine key is the only value that can clash.
  ExpectFailure(q().BindWireGuardDevice(ctx_, {.MachineKey = "mkey:wg", .NodeKey = std::nullopt, .DiscoKey = "",
                                               .Hostname = "", .OS = "", .OSVersion = "", .AgentVersion = "",
                                               .HostCapabilities = "[]", .KeyExpiry = std::nullopt, .UpdatedAt = 9,
                                               .OrgID = a, .ID = other}),
                kUnique);
}

// Six phones are placed on one gateway, and five of them each miss a single condition, so a
// condition dropped from the query would show up as an extra row.
TEST_F(WireGuardTest, HostedListHoldsOnlyDevicesThatMayBeServed) {
  const auto a = Org("aa");
  const auto off = Org("off");
  const auto unserved = Org("unserved");
  // Serves only the organisations added to it. "unserved" is never added, while "off" is added but
  // has WireGuard devices switched off.
  const auto gw = Gateway("edge", 1, /*all_orgs=*/0);
  Must(q().AddSharedGatewayOrg(ctx_, {.GatewayID = gw, .OrgID = a}));
  Must(q().AddSharedGatewayOrg(ctx_, {.GatewayID = gw, .OrgID = off}));
  Must(q().SetOrgWireGuardDevices(ctx_, {.WireguardDevices = 0, .UpdatedAt = 2, .OrgID = off}));

  const auto active = User(a, "active@example.test");
  const auto suspended = User(a, "suspended@example.test", "suspended");
  // Uses a new client key each time, as the phones share one host and equal keys would be refused.
  auto add = [&](const std::string& org, const std::string& owner) {
    auto p = Phone(org, owner, gw, std::nullopt, "key-" + std::to_string(Next()));
    Must(q().CreateWireGuardDevice(ctx_, p));
    return p.DeviceID;
  };
  const auto good = add(a, active);
  // Approved and not blocked; only the suspended owner keeps it off the list.
  add(a, suspended);
  const auto unapproved = add(a, active);
  Must(q().SetDeviceApproved(ctx_, {.Approved = 0, .ApprovedBy = "", .UpdatedAt = 1, .OrgID = a, .ID = unapproved}));
  const auto blocked = add(a, active);
  Must(q().SetDeviceBlocked(ctx_, {.Blocked = 1, .UpdatedAt = 1, .OrgID = a, .ID = blocked}));
  add(off, User(off, "x@example.test"));
  add(unserved, User(unserved, "y@example.test"));

  const auto hosted = Must(q().ListHostedWireGuardDevices(ctx_, gw));
  ASSERT_EQ(hosted.size(), 1u);
  EXPECT_EQ(hosted[0].DeviceID, good);
  EXPECT_FALSE(hosted[0].Name.empty());
  // rfind with position 0 tests for a prefix, here that the address comes from 100.64.0.x.
  EXPECT_EQ(hosted[0].IPv4.rfind("100.64.0.", 0), 0u);
  // No gateway means no devices, not the devices of every gateway.
  EXPECT_TRUE(Must(q().ListHostedWireGuardDevices(ctx_, std::nullopt)).empty());
}

}  // namespace
}  // namespace kestramar::sqlcgen
