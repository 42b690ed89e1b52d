/*
 * Exercises how a machine's registration becomes a device row, how that row is kept or replaced on
 * a later registration, what the agent is told, and how logout and the control key behave. The
 * tests call the service against a real database through Upsert, then compare rows, events and
 * audit text. Time comes from a clock the tests move by hand, so expiries are compared to the
 * millisecond. Machine and node keys are made from small numbers: the same machine number with
 * another node number stands for a machine that registers again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/registration.h"
#include "internal/core/service_options.h"
#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using namespace std::chrono_literals;
using testing::Must;

class RegisteredDevicesTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    alice_ = MakeUser(org_);
    bob_ = MakeUser(org_);
    lab_ = MakeNetwork(org_, "lab");
    prod_ = MakeNetwork(org_, "prod");
  }

  // A person's device of machine `machine` as the device flow registers it.
  registeredDeviceInput Person(int machine, int node, const std::string& owner) {
    // The defaults describe an approved device with a one-hour key, and tests change single fields
    // from there. The node number also goes into the disco key, so a new node number changes both.
    registeredDeviceInput in;
    in.Kind = "otg_user";
    in.OwnerUserID = owner;
    in.MachineKey = MachineKeyOf(machine).String();
    in.NodeKey = NodeKeyOf(node).String();
    in.DiscoKey = "discokey:" + std::to_string(node);
    in.Hostinfo = HostinfoOf("Alice's Laptop");
    in.Approved = true;
    in.ApprovedBy = "auto";
    in.KeyTTL = 3600s;
    in.Actor = audit::Actor{"user", owner, owner, "192.0.2.10", ""};
    return in;
  }
  // Starts from a person's device with an empty owner, since a server belongs to a network. The
  // actor's ids are empty too for that reason.
  registeredDeviceInput Server(int machine, int node, const std::string& network) {
    registeredDeviceInput in = Person(machine, node, "");
    in.Kind = "stationary_network";
    in.NetworkID = network;
    in.Hostinfo = HostinfoOf("db-1");
    return in;
  }
  // The method under test expects an open transaction, so this supplies one and commits it before
  // the caller reads anything back. The id is carried out of the lambda through the outer
  // variable.
  std::string Upsert(const std::string& org, const registeredDeviceInput& in) {
    std::string id;
    Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
      KM_ASSIGN_OR_RETURN(id, svc_->upsertRegisteredDevice(ctx_, tx, org, in));
      return base::Ok();
    }));
    return id;
  }
  sqlcgen::GetDeviceRow Row(const std::string& org, const std::string& id) {
    return Must(store().Org(org).GetDevice(ctx_, id));
  }
  // Counts over all organisations, so a false result means the device is gone and not merely
  // moved.
  bool Exists(const std::string& id) { return Count("SELECT count(*) FROM devices WHERE id = ?1", {id}) == 1; }

  std::string org_, alice_, bob_, lab_, prod_;
};

TEST_F(RegisteredDevicesTest, TheSameMachineAndOwnerIsReauthorisedInPlace) {
  const std::string id = Upsert(org_, Person(1, 1, alice_));
  const auto before = Row(org_, id);
  // Upper case is lowered, and the apostrophe and the blank each become a hyphen.
  EXPECT_EQ(before.Name, "alice-s-laptop");
  EXPECT_EQ(before.KeyExpiry, now_ms_ + 3'600'000);
  events_.Clear();

  // Without this minute both expiries would be equal, and the test could not tell a renewed expiry
  // from one left untouched.
  now_ms_ += 60'000;
  EXPECT_EQ(Upsert(org_, Person(1, 2, alice_)), id);
  const auto after = Row(org_, id);
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.IPv4, before.IPv4);
  EXPECT_EQ(after.IPv6, before.IPv6);
  EXPECT_EQ(after.NodeKey, NodeKeyOf(2).String());
  EXPECT_EQ(after.DiscoKey, "discokey:2");
  EXPECT_EQ(after.KeyExpiry, now_ms_ + 3'600'000);
  // Exactly one event: a person's device has no network, and re-authorising creates nothing else
  // to announce.
  EXPECT_EQ(events_.Lines(), std::vector<std::string>{"org.device " + org_ + " " + id});
  EXPECT_THAT(AuditRecords(org_).back(), testing::AuditIs({.action = "device.reauth", .target_id = id,
                                                           .details = R"({"name":"alice-s-laptop"})"}));

  // A key expiry an administrator switched off stays off.
  Exec("UPDATE devices SET key_expiry = NULL WHERE id = ?1", {id});
  // The input still asks for a one-hour key; the empty expiry in the row wins over it.
  EXPECT_EQ(Upsert(org_, Person(1, 3, alice_)), id);
  EXPECT_EQ(Row(org_, id).KeyExpiry, std::nullopt);
}

// Each case registers a machine in org_ first and then again for another holder. The machine
// numbers 1, 2 and 3 differ, so no case meets a device left by the one before.
TEST_F(RegisteredDevicesTest, AnotherHolderOfTheMachineIsReplaced) {
  const std::string other = MakeOrg("other").ID;
  const std::string carol = MakeUser(other);
  const struct {
    const char* name;
    std::string org;
    registeredDeviceInput first, second;
  } cases[] = {
      {"another user", org_, Person(1, 1, alice_), Person(1, 2, bob_)},
      {"another organisation", other, Person(2, 3, alice_), Person(2, 4, carol)},
      {"a server moving to another network", org_, Server(3, 5, lab_), Server(3, 6, prod_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_id = Upsert(org_, c.first);
    // Read now, because the next Upsert deletes this row and its addresses are needed for the
    // checks below.
    const auto old = Row(org_, old_id);
    const std::string new_id = Upsert(c.org, c.second);
    EXPECT_NE(new_id, old_id);
    EXPECT_FALSE(Exists(old_id));
    const auto fresh = Row(c.org, new_id);
    EXPECT_EQ(fresh.MachineKey, c.second.MachineKey);
    // Compared only when both devices are in org_, where the quarantine of the old addresses
    // applies to the new device.
    if (c.org == org_) {
      EXPECT_NE(fresh.IPv4, old.IPv4) << "the old addresses are quarantined";
    }
    // The quarantine and the deletion record belong to the organisation that lost the device, so
    // both are looked up in org_ even when the new device is in the other one.
    EXPECT_GT(QuarantinedUntil(org_, old.IPv4), now_ms_.load());
    EXPECT_EQ(AuditRows(org_, "device.delete").back(),
              "device.delete|system||device|" + old_id + "|" +
                  R"({"ipv4":")" + old.IPv4 + R"(","ipv6":")" + old.IPv6 + R"(","name":")" + old.Name +
                  R"(","reason":"replaced by a new registration"})");
  }
  // The same network's server is re-authorised.
  const std::string server = Upsert(org_, Server(4, 7, lab_));
  // Other node key, same machine and network: the counterpart to the third case, where the network
  // changed and the id did too.
  EXPECT_EQ(Upsert(org_, Server(4, 8, lab_)), server);
}

TEST_F(RegisteredDevicesTest, NewDevicesTakeLifetimeAndFlagsByKind) {
  auto server = Server(1, 1, lab_);
  // Zero means a key that does not expire, so the row must hold no expiry instead of one equal to
  // now.
  server.KeyTTL = 0s;
  // "exit" is a known flag and "turbo" is not; the unknown one is skipped and the registration
  // still succeeds.
  server.Flags = {"exit", "turbo"};
  events_.Clear();
  const std::string s = Upsert(org_, server);
  EXPECT_EQ(Row(org_, s).KeyExpiry, std::nullopt);
  EXPECT_EQ(db::testing::Rows(db_->Writer(), "SELECT flag || config FROM device_flags WHERE device_id = ?1", {s}),
            std::vector<std::string>{"exit{}"});
  // Order matters here: the network is announced before the device.
  EXPECT_EQ(events_.Lines(),
            (std::vector<std::string>{"org.networks " + org_ + " " + lab_, "org.device " + org_ + " " + s}));
  const auto row = Row(org_, s);
  EXPECT_EQ(row.HostCapabilities, R"(["exit"])");
  EXPECT_EQ(row.OS, "linux");
  EXPECT_EQ(row.AgentVersion, "1.0.0");
  // The stored details have their keys in alphabetical order, not in the order the service lists
  // them, so the expected text follows that.
  EXPECT_THAT(AuditRecords(org_).back(),
              testing::AuditIs({.action = "device.register",
                                .details = R"({"approved":true,"ephemeral":false,"ipv4":")" + row.IPv4 +
                                           R"(","ipv6":")" + row.IPv6 + R"(","kind":"stationary_network","name":"db-1"})"}));

  auto phone = Person(2, 2, alice_);
  // The same flag that the server kept is dropped here, because the device kind is not a
  // stationary one.
  phone.Flags = {"exit"};
  const std::string p = Upsert(org_, phone);
  EXPECT_EQ(Count("SELECT count(*) FROM device_flags WHERE device_id = ?1", {p}), 0);
}

TEST_F(RegisteredDevicesTest, DeviceInfoTellsTheAgentItsDevice) {
  auto in = Server(1, 1, lab_);
  // The helper's default is true, so a false answer at the end shows that the value was read from
  // the row.
  in.Approved = false;
  const std::string id = Upsert(org_, in);
  const auto row = Row(org_, id);
  const auto info = Must(svc_->deviceInfo(ctx_, org_, id));
  EXPECT_EQ(info.id, id);
  EXPECT_EQ(info.name, "db-1");
  EXPECT_EQ(info.orgSlug, "acme");
  EXPECT_EQ(info.orgName, "Org acme");
  EXPECT_EQ(info.kind, "stationary_network");
  // A fatal check, because the two lines after it index into the list.
  ASSERT_EQ(info.addresses.size(), 2u);
  EXPECT_EQ(info.addresses[0].ToString(), row.IPv4);
  EXPECT_EQ(info.addresses[1].ToString(), row.IPv6);
  EXPECT_EQ(info.keyExpiry, base::FromUnixMillis(*row.KeyExpiry));
  EXPECT_FALSE(info.approved);
  EXPECT_EQ(ErrorOf(svc_->deviceInfo(ctx_, org_, "missing")), (Error{404, "not_found", "device not found", ""}));
}

TEST_F(RegisteredDevicesTest, LogoutEndsTheKeyOrTheEphemeralDevice) {
  const std::string plain = Upsert(org_, Person(1, 1, alice_));
  auto temp = Server(2, 2, lab_);
  temp.Ephemeral = true;
  const std::string ephemeral = Upsert(org_, temp);
  // Moves the clock past the creation time, so an expiry equal to now can only come from the
  // logout.
  now_ms_ += 1000;

  Must(svc_->LogoutDevice(ctx_, org_, plain));
  EXPECT_EQ(Row(org_, plain).KeyExpiry, now_ms_.load());
  EXPECT_EQ(AuditRows(org_, "device.logout"),
            std::vector<std::string>{"device.logout|system|" + plain + "|device|" + plain +
                                     R"(|{"name":"alice-s-laptop"})"});
  Must(svc_->LogoutDevice(ctx_, org_, ephemeral));
  // Unlike the ordinary device, whose row stays with an ended key, the ephemeral one is gone, so a
  // second logout answers 404.
  EXPECT_FALSE(Exists(ephemeral));
  EXPECT_THAT(AuditRows(org_, "device.delete").back(), ::testing::HasSubstr(R"("reason":"logout")"));
  EXPECT_EQ(ErrorOf(svc_->LogoutDevice(ctx_, org_, ephemeral)).Status, 404);
}

TEST_F(RegisteredDevicesTest, ControlKeyIsMadeOnceAndSurvivesARestart) {
  const auto key = Must(svc_->ControlKey(ctx_));
  EXPECT_FALSE(key.IsZero());
  EXPECT_EQ(Must(svc_->ControlKey(ctx_)), key);
  // A new service on the same store has nothing in memory, so an equal key must have come from the
  // database.
  svc_.reset();
  svc_ = New(store(), base::Logger(), kBootstrapURL);
  EXPECT_EQ(Must(svc_->ControlKey(ctx_)), key);
  EXPECT_EQ(Count("SELECT count(*) FROM instance_secrets WHERE name = 'control_noise_key'"), 1);
  // A sealed value that does not open is a failure, never a new key.
  const std::string sealed = db::testing::Rows(db_->Writer(), "SELECT hex(value_enc) FROM instance_secrets WHERE "
                                               "name = 'control_noise_key'", {}).at(0);
  // The row remains and keeps its length, so the failure must come from opening the value and not
  // from finding none.
  Exec("UPDATE instance_secrets SET value_enc = zeroblob(length(value_enc)) WHERE name = 'control_noise_key'");
  EXPECT_FALSE(svc_->ControlKey(ctx_));
  // The original bytes travel as hex text, because they are binary and the helpers pass strings.
  Exec("UPDATE instance_secrets SET value_enc = unhex(?1) WHERE name = 'control_noise_key'", {sealed});
  // Getting the old key back proves that the failed call before did not overwrite the row.
  EXPECT_EQ(Must(svc_->ControlKey(ctx_)), key);
  // Stored sealed: the text form is not in the row.
  EXPECT_EQ(Count("SELECT instr(value_enc, ?1) FROM instance_secrets WHERE name = 'control_noise_key'",
                  {key.MarshalText()}),
            0);
}

}  // namespace
}  // namespace kestramar::core
