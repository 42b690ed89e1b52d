// Devices, device flags and quarantine; pending registrations; the lookups
// across organisations (auth keys, devices by key, relay admission, the
// ephemeral sweep).

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/db/sqlcgen/mesh_fixture.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/registrations.h"

namespace kestramar::sqlcgen {
namespace {

using testing::ExpectFailure;
using testing::ExpectNoRows;
using testing::kCheck;
using testing::kUnique;
using testing::Must;

// Checks the device queries by writing rows through q() and reading them back with other queries,
// so a test pins both the statement and the schema rules behind it. The fixture helpers return ids
// that later calls use as keys. Must unwraps a result that has to succeed, while ExpectFailure and
// ExpectNoRows take the raw result. The times under test are plain integers chosen by the test,
// which lets it stand exactly on a boundary and one step beside it.
class DevicesTest : public testing::MeshDB {};

// Expected both when a flag is set on a mobile device and when a flagged device is made mobile, so
// the rule holds from either side.
constexpr std::string_view kFlagsNeedStationary = "device flags require a stationary device";

TEST_F(DevicesTest, NamesAreUniqueIgnoringCaseAndSortWithoutCase) {
  const auto a = Org("aa");
  const auto b = Org("bb");
  const auto owner = User(a, "o@example.test");
  const auto gamma = UserDevice(a, "gamma", owner);
  UserDevice(a, "Beta", owner);
  UserDevice(a, "alpha", owner);

  // Kind and owner make an otherwise ordinary row, so the refusal comes from the name: "GAMMA"
  // meets "gamma".
  auto clash = NewDevice(a, "GAMMA", "stationary_user");
  clash.OwnerUserID = owner;
  ExpectFailure(q().CreateDevice(ctx_, clash), kUnique);
  // The same name is accepted in another organisation, since uniqueness is per organisation.
  UserDevice(b, "GAMMA", User(b, "o@example.test"));

  // ID names the device to leave out of the count. With gamma's own id the answer is 0, so a
  // rename that only changes the case of its name is not blocked by itself; the next probe does
  // not name gamma and so counts it.
  EXPECT_EQ(Must(q().DeviceNameTaken(ctx_, {.OrgID = a, .Name = "Gamma", .ID = gamma})), 0);
  EXPECT_EQ(Must(q().DeviceNameTaken(ctx_, {.OrgID = a, .Name = "Gamma", .ID = ""})), 1);

  std::vector<std::string> names;
  for (const auto& d : Must(q().ListDevices(ctx_, a))) names.push_back(d.Name);
  // Byte order would put "Beta" first, because capitals sort before small letters; this order
  // shows that the query ignores case.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma"}));
}

// The columns the organisation loader keeps, named alike in both lists.
template <class Row>
auto PolicyColumns(const Row& r) {
  // make_tuple copies the columns and supplies == and <, which the comparison and the sort need.
  // ID comes first, so rows sort by device. A column that both lists gain is not compared until it
  // is added here.
  return std::make_tuple(r.ID, r.Name, r.Kind, r.OwnerUserID, r.NetworkID, r.SharedGatewayID, r.NodeKey, r.DiscoKey,
                         r.IPv4, r.IPv6, r.OS, r.OSVersion, r.AgentVersion, r.HostCapabilities, r.Posture,
                         r.Endpoints, r.HomeRelay, r.RelayCert, r.LocalCollisions, r.Approved, r.Blocked,
                         r.KeyExpiry, r.LastSeenAt, r.SharedVPNExitID);
}

TEST_F(DevicesTest, PolicyListHoldsTheDevicesOfTheFullList) {
  const auto a = Org("aa");
  const auto owner = User(a, "o@example.test");
  auto phone = NewDevice(a, "phone", "otg_user");
  // Most of these columns get a value of their own, so a policy query that dropped one or swapped
  // two, say OS and OSVersion, would no longer equal the full list.
  phone.OwnerUserID = owner;
  phone.DiscoKey = "discokey:1";
  phone.OS = "linux";
  phone.OSVersion = "6.1";
  phone.AgentVersion = "1.2.3";
  phone.HostCapabilities = R"(["ssh"])";
  phone.KeyExpiry = 42;
  Must(q().CreateDevice(ctx_, phone));
  // Adds a row with a network and no owner, the opposite of the phone.
  Server(a, "db", Network(a, "lab"));
  const auto b = Org("bb");
  UserDevice(b, "other", User(b, "o@example.test"));

  // Both vectors take the tuple type of the full row, so the policy columns must convert to the
  // same types for this to compile.
  std::vector<decltype(PolicyColumns(ListDevicesRow{}))> full, policy;
  for (const auto& d : Must(q().ListDevices(ctx_, a))) full.push_back(PolicyColumns(d));
  for (const auto& d : Must(q().ListDevicesForPolicy(ctx_, a))) policy.push_back(PolicyColumns(d));
  // The order of the two lists is not under test, only their contents.
  std::sort(full.begin(), full.end());
  std::sort(policy.begin(), policy.end());
  // Without the size check two empty lists would pass as equal. It also shows that the device of b
  // stays out.
  EXPECT_EQ(full.size(), 2u);
  EXPECT_EQ(policy, full);
}

TEST_F(DevicesTest, KindChecksRefuseOwnersAndNetworksThatDoNotFit) {
  const auto a = Org("aa");
  const auto owner = User(a, "o@example.test");
  const auto net = Network(a, "lab");
  struct Case {
    std::string kind;
    std::optional<std::string> owner, network;
  };
  // Covers both too much and too little: otg_user may not have a network beside its owner,
  // stationary_network may not lack one, and external_exit is refused with owner and network
  // together as well as with neither.
  for (const Case& c : std::vector<Case>{{"otg_user", owner, net},
                                         {"stationary_network", std::nullopt, std::nullopt},
                                         {"external_exit", owner, net},
                                         {"external_exit", std::nullopt, std::nullopt},
                                         {"gateway_stack", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.kind);
    // A fresh name for each case keeps the unique name rule from being what refuses the row.
    auto p = NewDevice(a, "d" + std::to_string(Next()), c.kind);
    p.OwnerUserID = c.owner;
    p.NetworkID = c.network;
    ExpectFailure(q().CreateDevice(ctx_, p), kCheck);
  }
  EXPECT_TRUE(Must(q().ListDevices(ctx_, a)).empty());
}

TEST_F(DevicesTest, FlagsNeedAStationaryDeviceAndKeepTheirFirstTime) {
  const auto a = Org("aa");
  const auto owner = User(a, "o@example.test");
  const auto phone = UserDevice(a, "phone", owner, "otg_user");
  const auto server = Server(a, "srv", Network(a, "lab"));
  const auto desk = UserDevice(a, "desk", owner);

  // The phone is an otg_user, so the flag is refused although the device exists.
  ExpectFailure(q().SetDeviceFlag(ctx_, {.OrgID = a, .DeviceID = phone, .Flag = "exit", .Config = "{}", .CreatedAt = 1}),
                kFlagsNeedStationary);

  Must(q().SetDeviceFlag(ctx_, {.OrgID = a, .DeviceID = server, .Flag = "exit", .Config = "{}", .CreatedAt = 5}));
  // Setting a flag again updates the existing row: Config is replaced, while CreatedAt stays at 5
  // and the later 9 is dropped.
  Must(q().SetDeviceFlag(ctx_, {.OrgID = a, .DeviceID = server, .Flag = "exit",
                                .Config = R"({"allowLan":true})", .CreatedAt = 9}));
  const auto flag = Must(q().GetDeviceFlag(ctx_, {.OrgID = a, .DeviceID = server, .Flag = "exit"}));
  EXPECT_EQ(flag.Config, R"({"allowLan":true})");
  EXPECT_EQ(flag.CreatedAt, 5);
  ExpectNoRows(q().GetDeviceFlag(ctx_, {.OrgID = a, .DeviceID = server, .Flag = "entry"}));

  // A flagged device cannot become mobile until it has lost its flags.
  for (const char* f : {"wireguard", "entry"}) {
    Must(q().SetDeviceFlag(ctx_, {.OrgID = a, .DeviceID = desk, .Flag = f, .Config = "{}", .CreatedAt = 1}));
  }
  EXPECT_EQ(Must(q().ListFlagsOfDevice(ctx_, {.OrgID = a, .DeviceID = desk})).size(), 2u);
  // The same call succeeds once both flags are deleted, which proves that the flags were what held
  // the kind in place.
  ExpectFailure(q().UpdateDeviceKind(ctx_, {.Kind = "otg_user", .UpdatedAt = 2, .OrgID = a, .ID = desk}),
                kFlagsNeedStationary);
  for (const char* f : {"wireguard", "entry"}) {
    EXPECT_EQ(Must(q().DeleteDeviceFlag(ctx_, {.OrgID = a, .DeviceID = desk, .Flag = f})), 1);
  }
  EXPECT_EQ(Must(q().UpdateDeviceKind(ctx_, {.Kind = "otg_user", .UpdatedAt = 2, .OrgID = a, .ID = desk})), 1);
  // An unknown id is not an error but a count of 0, so a caller has to look at the count to notice
  // it.
  EXPECT_EQ(Must(q().UpdateDeviceKind(ctx_, {.Kind = "otg_user", .UpdatedAt = 2, .OrgID = a, .ID = "missing"})), 0);
}

TEST_F(DevicesTest, QuarantineKeepsTheLaterTimeAndSplitsAtUntil) {
  const auto a = Org("aa");
  const std::string addr = "100.64.0.9";
  Must(q().QuarantineAddr(ctx_, {.OrgID = a, .Addr = addr, .Until = 100}));
  // The earlier Until must not shorten the quarantine: of 100 and 50 the row keeps 100.
  Must(q().QuarantineAddr(ctx_, {.OrgID = a, .Addr = addr, .Until = 50}));
  // An address is listed while Until is greater than Now, so 99 still shows it and 100 does not.
  EXPECT_EQ(Must(q().ListQuarantine(ctx_, {.OrgID = a, .Now = 99})), std::vector<std::string>{addr});
  EXPECT_TRUE(Must(q().ListQuarantine(ctx_, {.OrgID = a, .Now = 100})).empty());

  Must(q().QuarantineAddr(ctx_, {.OrgID = a, .Addr = addr, .Until = 500}));
  EXPECT_EQ(Must(q().ListQuarantine(ctx_, {.OrgID = a, .Now = 499})), std::vector<std::string>{addr});
  // Deletion uses the same boundary as the listing: with Until at 500, a sweep at 499 leaves the
  // row and one at 500 removes it. Listing with Now at 0 shows whatever is still stored, which
  // tells a deleted row from one that has merely expired.
  Must(q().DeleteExpiredQuarantine(ctx_, {.OrgID = a, .Now = 499}));
  EXPECT_EQ(Must(q().ListQuarantine(ctx_, {.OrgID = a, .Now = 0})).size(), 1u);
  Must(q().DeleteExpiredQuarantine(ctx_, {.OrgID = a, .Now = 500}));
  EXPECT_TRUE(Must(q().ListQuarantine(ctx_, {.OrgID = a, .Now = 0})).empty());
}

TEST_F(DevicesTest, LiveUpdatesLeaveTheAdministrativeTimeAlone) {
  const auto a = Org("aa");
  const auto owner = User(a, "owner@example.test", "suspended");
  const auto dev = UserDevice(a, "laptop", owner);

  // These are the writes a running device causes. Three carry LastSeenAt, 50, 60 and then 70; the
  // collisions update carries no time, so 70 is what remains.
  Must(q().TouchDevice(ctx_, {.LastSeenAt = 50, .OrgID = a, .ID = dev}));
  Must(q().UpdateDeviceEndpoints(ctx_, {.Endpoints = R"(["192.0.2.1:41641"])", .HomeRelay = 3, .LastSeenAt = 60,
                                        .OrgID = a, .ID = dev}));
  Must(q().UpdateDeviceHostinfo(ctx_, {.Hostname = "h", .OS = "linux", .OSVersion = "6", .AgentVersion = "1.0",
                                       .HostCapabilities = "[]", .DiscoKey = "discokey:1", .RelayCert = "",
                                       .LastSeenAt = 70, .OrgID = a, .ID = dev}));
  Must(q().SetDeviceCollisions(ctx_, {.LocalCollisions = R"(["10.0.0.0/8"])", .OrgID = a, .ID = dev}));
  auto d = Must(q().GetDevice(ctx_, {.OrgID = a, .ID = dev}));
  // Still the value the device had from the fixture; none of the four live updates moved it.
  EXPECT_EQ(d.UpdatedAt, 10);
  EXPECT_EQ(d.LastSeenAt, 70);
  EXPECT_EQ(d.HomeRelay, 3);
  EXPECT_EQ(d.OS, "linux");
  // The owner columns come from the user's row, so a suspended owner shows up when the device is
  // read.
  EXPECT_EQ(d.OwnerEmail, "owner@example.test");
  EXPECT_EQ(d.OwnerStatus, "suspended");
  EXPECT_EQ(d.OwnerRole, "user");

  // Administrative changes pass their own UpdatedAt, 80 and then 90, and the row ends at 90.
  EXPECT_EQ(Must(q().SetDeviceBlocked(ctx_, {.Blocked = 1, .UpdatedAt = 80, .OrgID = a, .ID = dev})), 1);
  // A null expiry clears the column; it does not mean "leave unchanged".
  EXPECT_EQ(Must(q().SetDeviceKeyExpiry(ctx_, {.KeyExpiry = std::nullopt, .UpdatedAt = 90, .OrgID = a, .ID = dev})), 1);
  d = Must(q().GetDevice(ctx_, {.OrgID = a, .ID = dev}));
  EXPECT_EQ(d.Blocked, 1);
  EXPECT_EQ(d.UpdatedAt, 90);
  EXPECT_FALSE(d.KeyExpiry.has_value());
  EXPECT_EQ(Must(q().SetDeviceApproved(ctx_, {.Approved = 1, .ApprovedBy = "x", .UpdatedAt = 1, .OrgID = a, .ID = "nope"})), 0);

  // A server has no owner: the owner columns read as empty text.
  const auto srv = Server(a, "srv", Network(a, "lab"));
  const auto s = Must(q().GetDevice(ctx_, {.OrgID = a, .ID = srv}));
  EXPECT_EQ(s.OwnerEmail, "");
  EXPECT_EQ(s.OwnerRole, "");
  // The server has no owner, yet a null owner does not find it, because SQL equality with null is
  // never true.
  EXPECT_TRUE(Must(q().ListDevicesOfUser(ctx_, {.OrgID = a, .OwnerUserID = std::nullopt})).empty());
  EXPECT_EQ(Must(q().ListDevicesOfUser(ctx_, {.OrgID = a, .OwnerUserID = owner})).size(), 1u);
}

TEST_F(DevicesTest, PendingRegistrationResolvesOnceBeforeItsExpiry) {
  // Returns the raw result so that the caller can expect success or failure. The keys are the same
  // in each call and only id and code vary, so a second registration clashes until the first is
  // deleted.
  auto reg = [&](const std::string& id, const std::string& code) {
    return q().CreatePendingRegistration(ctx_, {.ID = id, .UserCode = code, .MachineKey = "mkey:1",
                                                .NodeKey = "nodekey:1", .DiscoKey = "", .Hostinfo = "{}",
                                                .OrgSlug = "", .Stationary = 1, .CreatedAt = 0, .ExpiresAt = 1000});
  };
  Must(reg("r1", "BCDF-GHJK"));
  ExpectFailure(reg("r2", "LMNP-QRST"), kUnique);
  Must(q().DeletePendingRegistrationOfMachine(ctx_, "mkey:1"));
  Must(reg("r2", "LMNP-QRST"));
  EXPECT_EQ(Must(q().GetPendingRegistrationByMachineKey(ctx_, "mkey:1")).Status, "pending");

  const auto a = Org("aa");
  // Returns the number of rows changed. Now is checked against the ExpiresAt of 1000 set in reg.
  auto resolve = [&](std::int64_t now) {
    return Must(q().ResolvePendingRegistration(
        ctx_, {.Status = "approved", .OrgID = a, .DeviceID = "dev-x", .ID = "r2", .Now = now}));
  };
  EXPECT_EQ(resolve(1000), 0);  // at the expiry
  EXPECT_EQ(resolve(999), 1);
  // The row is no longer pending, so it cannot be resolved twice. A count of 0 therefore means
  // either too late or already resolved.
  EXPECT_EQ(resolve(999), 0);
  const auto row = Must(q().GetPendingRegistrationByCode(ctx_, "LMNP-QRST"));
  EXPECT_EQ(row.Status, "approved");
  EXPECT_EQ(row.OrgID, a);
  EXPECT_EQ(row.DeviceID, "dev-x");

  // The sweep takes rows strictly past their expiry, whatever their status.
  Must(q().DeleteExpiredPendingRegistrations(ctx_, 1000));
  // Must is the assertion here: the row has to be found. At exactly 1000 a registration can no
  // longer be resolved but is still stored; the sweep at 1001 takes it, approved as it is.
  Must(q().GetPendingRegistrationByCode(ctx_, "LMNP-QRST"));
  Must(q().DeleteExpiredPendingRegistrations(ctx_, 1001));
  ExpectNoRows(q().GetPendingRegistrationByCode(ctx_, "LMNP-QRST"));
}

TEST_F(DevicesTest, LookupsAcrossOrganisations) {
  const auto a = Org("aa");
  // Suspended on purpose: the lookups by key still return the device, and the one by machine key
  // hands over the status for the caller to judge.
  const auto b = Org("bb", "suspended");
  const auto dev = AnyDevice(b, "laptop");
  // Reads back the keys that the fixture gave the device.
  const auto d = Must(q().GetDevice(ctx_, {.OrgID = b, .ID = dev}));

  const auto by_node = Must(q().GetDeviceByNodeKey(ctx_, d.NodeKey));
  EXPECT_EQ(by_node.ID, dev);
  EXPECT_EQ(by_node.OrgID, b);
  // A null key has to match no row.
  ExpectNoRows(q().GetDeviceByNodeKey(ctx_, std::nullopt));
  const auto by_machine = Must(q().GetDeviceByMachineKey(ctx_, d.MachineKey));
  EXPECT_EQ(by_machine.ID, dev);
  EXPECT_EQ(by_machine.OrgStatus, "suspended");
  ExpectNoRows(q().GetDeviceByMachineKey(ctx_, std::nullopt));

  const auto net = Network(a, "lab");
  Must(q().CreateAuthKey(ctx_, {.ID = "ak-1", .OrgID = a, .NetworkID = net, .Description = "",
                                .TokenHash = std::string("h"), .Reusable = 0, .Ephemeral = 0,
                                .RequestedFlags = "[]", .ExpiresAt = 100, .CreatedByType = "user",
                                .CreatedByID = "u", .CreatedAt = 1}));
  // The id is the sole input, so the row itself supplies the organisation, its status and the
  // token hash.
  const auto key = Must(q().GetAuthKeyForAuth(ctx_, "ak-1"));
  EXPECT_EQ(key.OrgID, a);
  EXPECT_EQ(key.OrgStatus, "active");
  EXPECT_EQ(key.TokenHash, std::string("h"));
  ExpectNoRows(q().GetAuthKeyForAuth(ctx_, "ak-2"));
}

TEST_F(DevicesTest, RelayAdmitsUsableDevicesOfServedOrganisations) {
  const auto a = Org("aa");
  const auto b = Org("bb");
  const auto c = Org("cc", "suspended");
  // With all_orgs at 0 the gateway serves just the organisations added below. c is added too, so
  // that its suspension alone keeps its device out.
  const auto gw = Gateway("edge", 1, /*all_orgs=*/0);
  Must(q().AddSharedGatewayOrg(ctx_, {.GatewayID = gw, .OrgID = a}));
  Must(q().AddSharedGatewayOrg(ctx_, {.GatewayID = gw, .OrgID = c}));
  const auto active = User(a, "active@example.test");
  const auto suspended = User(a, "suspended@example.test", "suspended");
  const std::int64_t now = 1000;

  struct Case {
    std::string org, node_key;
    std::optional<std::string> owner;
    std::int64_t approved = 1, blocked = 0;
    std::optional<std::int64_t> expiry;
    bool admitted;
  };
  const auto net = Network(a, "lab");
  // Each refused case differs in one respect from an admitted one, for example a4 from a2 by
  // expiring at now instead of now + 1, or b1 from a3 by its organisation. A failure thus points
  // at a single condition.
  std::vector<Case> cases = {
      {a, "nodekey:a1", active, 1, 0, std::nullopt, true},
      {a, "nodekey:a2", active, 1, 0, now + 1, true},
      {a, "nodekey:a3", std::nullopt, 1, 0, std::nullopt, true},  // a server without owner
      {a, "nodekey:a4", active, 1, 0, now, false},                // expires exactly now
      {a, "nodekey:a5", active, 0, 0, std::nullopt, false},       // not approved
      {a, "nodekey:a6", active, 1, 1, std::nullopt, false},       // blocked
      {a, "nodekey:a7", suspended, 1, 0, std::nullopt, false},    // owner suspended
      {b, "nodekey:b1", std::nullopt, 1, 0, std::nullopt, false}, // organisation not served
      {c, "nodekey:c1", std::nullopt, 1, 0, std::nullopt, false}, // organisation suspended
  };
  // Filled in case order and compared unsorted, so the query must return the keys in that order
  // too.
  std::vector<std::optional<std::string>> want;
  for (const auto& c_ : cases) {
    // The kind follows the owner, because a stationary_network device without a network would be
    // refused by the schema.
    auto p = NewDevice(c_.org, "d" + std::to_string(Next()), c_.owner ? "stationary_user" : "stationary_network");
    p.OwnerUserID = c_.owner;
    if (!c_.owner) p.NetworkID = c_.org == a ? net : Network(c_.org, "n" + std::to_string(Next()));
    p.NodeKey = c_.node_key;
    p.Approved = c_.approved;
    p.KeyExpiry = c_.expiry;
    Must(q().CreateDevice(ctx_, p));
    if (c_.blocked) Must(q().SetDeviceBlocked(ctx_, {.Blocked = 1, .UpdatedAt = 1, .OrgID = c_.org, .ID = p.ID}));
    if (c_.admitted) want.push_back(c_.node_key);
  }
  EXPECT_EQ(Must(q().ListAdmittedNodeKeys(ctx_, {.GatewayID = gw, .Now = now})), want);
  // An unknown gateway admits nothing.
  EXPECT_TRUE(Must(q().ListAdmittedNodeKeys(ctx_, {.GatewayID = "gw-none", .Now = now})).empty());

  // A gateway that serves every organisation admits b's server too.
  const auto all = Gateway("core", 2);
  // The three keys of a plus b1 make 4; c1 stays out because its organisation is suspended, even
  // on a gateway for all.
  EXPECT_EQ(Must(q().ListAdmittedNodeKeys(ctx_, {.GatewayID = all, .Now = now})).size(), want.size() + 1);
}

TEST_F(DevicesTest, EphemeralSweepSparesDevicesTooYoungToHaveReported) {
  const auto a = Org("aa");
  const auto owner = User(a, "o@example.test");
  const std::int64_t cutoff = 1000;
  struct Case {
    std::int64_t created;
    std::optional<std::int64_t> seen;
    std::int64_t ephemeral;
    bool swept;
  };
  std::vector<std::string> want;
  // A device that never reported is judged by its creation time: made at 1001 it is spared, at 999
  // swept. Once it has reported, last seen decides, strictly: 999 is swept and 1000 is not. The
  // last case would be swept but for its ephemeral value of 0.
  for (const Case& c : std::vector<Case>{{cutoff + 1, std::nullopt, 1, false},
                                         {cutoff - 1, std::nullopt, 1, true},
                                         {cutoff - 1, cutoff - 1, 1, true},
                                         {cutoff - 1, cutoff, 1, false},
                                         {cutoff - 1, std::nullopt, 0, false}}) {
    auto p = NewDevice(a, "d" + std::to_string(Next()), "otg_user");
    p.OwnerUserID = owner;
    p.Ephemeral = c.ephemeral;
    p.CreatedAt = c.created;
    Must(q().CreateDevice(ctx_, p));
    if (c.seen) Must(q().TouchDevice(ctx_, {.LastSeenAt = c.seen, .OrgID = a, .ID = p.ID}));
    if (c.swept) want.push_back(p.ID);
  }
  std::vector<std::string> got;
  // The sweep takes no organisation, so each row has to name its own.
  for (const auto& r : Must(q().ListEphemeralDevicesSeenBefore(ctx_, cutoff))) {
    EXPECT_EQ(r.OrgID, a);
    got.push_back(r.ID);
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kestramar::sqlcgen
