/*
 * Runs the WireGuard hosting service against a test database: the device list a gateway receives,
 * the organisation-wide map, enrolment by one-time token and the reported WireGuard legs. The
 * fixture makes one organisation and one instance gateway; tests then add records, change rows
 * with plain SQL and read the outcome back through the service or with queries. Enrolment goes
 * through a control driver that registers numbered machines, so a test can tell whose keys ended
 * up on a device. The last test needs no database and checks only how the port is read from a
 * flag's config.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "internal/controlproto/json.h"
#include "internal/core/testing.h"
#include "internal/core/wireguard.h"
#include "internal/policy/policy.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

using testing::DeviceSpec;
using testing::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kSecret = std::string(52, 'a');

// The organisation, gateway and driver shared by the tests below. SetUp rebuilds them for each
// test, so a test may change the gateway row or the clock without affecting the next one.
class WireGuardHostedTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    gw_ = MakeInstanceGateway({.name = "edge"});
    Exec("UPDATE shared_gateways SET wireguard_enabled = 1, wireguard_port = 51001 WHERE id = ?1", {gw_});
    // The driver needs the service and bus that the base SetUp creates, so it is held in an
    // optional and built here rather than in a constructor.
    driver_.emplace(*svc_, bus_);
  }
  // Reads the row anew on each call. GatewayWireGuard takes the row as an argument, so a copy kept
  // from SetUp would hide the SQL updates the tests make.
  sqlcgen::SharedGateway GatewayRow() { return Must(store().Instance().GetSharedGateway(ctx_, gw_)); }
  std::vector<controlproto::WireGuardDevice> Hosted() {
    auto svc = Must(svc_->GatewayWireGuard(ctx_, GatewayRow()));
    // A non-fatal check, because a fatal one cannot be used in a function that returns a value. A
    // gateway without the role therefore yields a failure and an empty list.
    EXPECT_TRUE(svc.has_value());
    return svc ? svc->devices : std::vector<controlproto::WireGuardDevice>{};
  }
  std::vector<std::string> HostedIDs() {
    std::vector<std::string> ids;
    for (const auto& d : Hosted()) ids.push_back(d.id);
    return ids;
  }
  // The register call of a hosted node on machine `machine`.
  base::Result<controlproto::RegisterResponse> Enrol(int machine, const std::string& token) {
    return driver_->Register(ctx_, RegisterInputOf(machine, machine, "wg-node"), token);
  }
  // Joins machine key, node key, hostname, capabilities and key expiry with "|" so one string
  // comparison covers them. NULL keys read as empty and a NULL expiry as "none"; an unknown device
  // gives an empty string.
  std::string DeviceKeys(const std::string& device) {
    auto rows = db::testing::Rows(db_->Writer(),
                                  "SELECT coalesce(machine_key, ''), coalesce(node_key, ''), hostname, "
                                  "host_capabilities, coalesce(key_expiry, 'none') FROM devices WHERE id = ?1",
                                  {device});
    return rows.empty() ? "" : rows[0];
  }
  // A token counts as pending only while both its hash and its sealed text are stored; a row with
  // just one of them left would report false.
  bool Pending(const std::string& device) {
    return Count("SELECT count(*) FROM wireguard_devices WHERE device_id = ?1 AND enroll_token_hash IS NOT NULL "
                 "AND enroll_token_enc IS NOT NULL",
                 {device}) == 1;
  }

  std::string org_, gw_;
  std::optional<testing::ControlDriver> driver_;
};

TEST_F(WireGuardHostedTest, ServiceFollowsTheRoleAndIsGolden) {
  Exec("UPDATE shared_gateways SET wireguard_enabled = 0 WHERE id = ?1", {gw_});
  // With the role off the service is absent altogether, which differs from the enabled gateway
  // below that has no devices yet and sends an empty list.
  EXPECT_EQ(Must(svc_->GatewayWireGuard(ctx_, GatewayRow())), std::nullopt);

  Exec("UPDATE shared_gateways SET wireguard_enabled = 1 WHERE id = ?1", {gw_});
  auto empty = Must(svc_->GatewayWireGuard(ctx_, GatewayRow()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(controlproto::ToJSON(*empty), R"({"port":51001,"devices":[]})");

  // The id and both keys are fixed so that the JSON can be written out by hand; the addresses and
  // the token are taken from what the helper created.
  const std::string id = "0190c1d2-aaaa-7bbb-8ccc-000000000001";
  const std::string listener = "gI6EdUSYvn8ugXOt8QQD6Yc+JyiZxIhp3GInSWRfWGE=";
  const std::string client = "q2mCwbBvF7yEwCBTuBO5wz0Xa6Cg0E5f7XlHc5fD8nE=";
  // The stored sources hold one entry that is not an address. The expected JSON drops it and keeps
  // the other two in their stored order, so a bad entry does not cost the device its record.
  const auto rec = MakeWireGuardRecord(org_, {.platform = "router", .shared_gateway = gw_, .name = "home", .id = id,
                                              .lan_cidr = "192.168.8.0/24",
                                              .allowed_sources = R"(["192.168.8.20","nonsense","192.168.8.3"])",
                                              .listener_private = listener, .client_public = client,
                                              .enroll_secret = kSecret});
  const std::string addrs = AddrsOf(id);
  const std::string v4 = addrs.substr(0, addrs.find('|'));
  const std::string v6 = addrs.substr(addrs.find('|') + 1);
  // Spells out the record by hand instead of serialising a struct, so a renamed, reordered or
  // added field fails here. It stops inside the opening quote of "version", which lets the same
  // text be closed empty for hashing and then with the real version.
  const std::string body = R"({"id":")" + id + R"(","orgId":")" + org_ + R"(","name":"home","kind":"network",)" +
                           R"("listenerKey":")" + listener + R"(","clientKey":")" + client + R"(",)" +
                           R"("addresses":[")" + v4 + R"(",")" + v6 + R"("],"lan":["192.168.8.0/24"],)" +
                           R"("allowedSources":["192.168.8.20","192.168.8.3"],"enroll":")" + rec.enroll_token +
                           R"(","version":")";
  // The version: the first 8 bytes of SHA-256 over the record written with "version" empty.
  const std::string unversioned = body + R"("})";
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(unversioned.data()), unversioned.size(), sum);
  // Eight bytes become sixteen hex digits.
  const std::string version = base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), 8));
  auto svc = Must(svc_->GatewayWireGuard(ctx_, GatewayRow()));
  ASSERT_TRUE(svc);
  EXPECT_EQ(controlproto::ToJSON(*svc), R"({"port":51001,"devices":[)" + body + version + R"("}]})");
}

TEST_F(WireGuardHostedTest, RecordsLeaveOutWhatIsEmptyAndVersionEveryChange) {
  // An iphone record without LAN or sources: the optional fields must be missing from the JSON,
  // not present as empty arrays.
  const auto rec = MakeWireGuardRecord(org_, {.platform = "iphone", .shared_gateway = gw_});
  const std::string first = controlproto::ToJSON(Hosted().at(0));
  EXPECT_THAT(first, Not(HasSubstr("\"lan\"")));
  EXPECT_THAT(first, Not(HasSubstr("\"allowedSources\"")));
  EXPECT_THAT(first, HasSubstr("\"enroll\":\"" + rec.enroll_token + "\""));
  EXPECT_EQ(controlproto::ToJSON(Hosted().at(0)), first) << "an unchanged record keeps its version";
  // Versions are compared pairwise from here on: first against renewed, then renewed against
  // rotated, so each single change has to alter the version by itself.
  const std::string v1 = Hosted().at(0).version;

  // A renewal: a new pending token.
  const secrets::Token renewed = secrets::NewTokenWithID("wge", rec.device);
  // Hash and sealed text are replaced together. Enrolment is tested against the secret, while the
  // hosted record shows the text opened from the sealed column, so the two must belong to the same
  // token.
  Exec("UPDATE wireguard_devices SET enroll_token_hash = ?1, enroll_token_enc = ?2 WHERE device_id = ?3",
       {db::Blob{secrets::HashSecret(renewed.secret)},
        db::Blob{store().Box.Seal(renewed.Text(), wireGuardSealBinding("enroll_token_enc", rec.device))},
        rec.device});
  const auto after_renewal = Hosted().at(0);
  EXPECT_EQ(after_renewal.enroll, renewed.Text());
  EXPECT_NE(after_renewal.version, v1);

  // Only the public half of a new pair is stored, which is enough to change clientKey in the
  // record.
  Exec("UPDATE wireguard_devices SET client_public_key = ?1 WHERE device_id = ?2", {wgKeyPair().second, rec.device});
  const auto rotated = Hosted().at(0);
  EXPECT_NE(rotated.clientKey, rec.client_public);
  EXPECT_NE(rotated.version, after_renewal.version);

  // Enrolling with the renewed token uses it up, after which the record leaves out "enroll" rather
  // than sending an empty value.
  Must(Enrol(7, renewed.Text()));
  const std::string enrolled = controlproto::ToJSON(Hosted().at(0));
  EXPECT_THAT(enrolled, Not(HasSubstr("\"enroll\"")));
}

TEST_F(WireGuardHostedTest, UnusableDevicesAndUnopenableRecordsAreLeftOut) {
  // One healthy device and four that each have a single reason to be left out; a further one
  // belongs to an organisation that turns WireGuard devices off.
  const auto ok = MakeWireGuardRecord(org_, {.shared_gateway = gw_});
  const auto blocked = MakeWireGuardRecord(org_, {.shared_gateway = gw_});
  const auto unapproved = MakeWireGuardRecord(org_, {.shared_gateway = gw_});
  const auto suspended = MakeWireGuardRecord(org_, {.shared_gateway = gw_});
  const auto broken = MakeWireGuardRecord(org_, {.shared_gateway = gw_});
  const std::string off_org = MakeOrg("off").ID;
  MakeWireGuardRecord(off_org, {.shared_gateway = gw_});
  Exec("UPDATE devices SET blocked = 1 WHERE id = ?1", {blocked.device});
  Exec("UPDATE devices SET approved = 0 WHERE id = ?1", {unapproved.device});
  // Suspends the owner, not the device. The test relies on each record having its own owner: if
  // the healthy device shared this one, it would vanish from the list too.
  Exec("UPDATE users SET status = 'suspended' WHERE id = (SELECT owner_user_id FROM devices WHERE id = ?1)",
       {suspended.device});
  Exec("UPDATE org_settings SET wireguard_devices = 0 WHERE org_id = ?1", {off_org});
  // Sealed for another device: it no longer opens under this one's binding.
  Exec("UPDATE wireguard_devices SET listener_private_key_enc = ?1 WHERE device_id = ?2",
       {db::Blob{store().Box.Seal("key", wireGuardSealBinding("listener_private_key_enc", ok.device))},
        broken.device});

  // ElementsAre matches the whole list, so a device that wrongly stays in fails the test just as a
  // missing one does.
  EXPECT_THAT(HostedIDs(), ElementsAre(ok.device));
  std::vector<std::string> warnings;
  for (const auto& line : log_->Lines()) {
    if (line.find("open WireGuard device") != std::string::npos) warnings.push_back(line);
  }
  // Blocked, unapproved, suspended and switched-off devices are left out without this warning.
  // Only the record that cannot be opened logs it, once, with its device id.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("device=" + broken.device));
}

TEST_F(WireGuardHostedTest, OrganisationMapIsCompleteOnlyForOrganisationGateways) {
  // An organisation device that can host: it carries the wireguard flag with an endpoint, without
  // which a device does not count as a host.
  const std::string host = MakeDevice(org_, DeviceSpec::Person().With({"wireguard"}),
                                      {.flag_configs = {{"wireguard", R"({"endpoint":"h.test"})"}}});
  const auto on_instance = MakeWireGuardRecord(org_, {.platform = "android_tv", .shared_gateway = gw_});
  const auto on_org = MakeWireGuardRecord(org_, {.platform = "fritzbox", .gateway_device = host, .name = "box",
                                                 .lan_cidr = "192.168.178.0/24", .lan_address = "192.168.178.1/24"});
  const auto broken = MakeWireGuardRecord(org_, {.gateway_device = host});
  // Two bytes cannot be opened as a sealed token, so this device is missing from the map and three
  // records give two entries.
  Exec("UPDATE wireguard_devices SET enroll_token_enc = x'0102' WHERE device_id = ?1", {broken.device});

  const auto map = Must(svc_->OrgWireGuard(ctx_, org_));
  ASSERT_EQ(map.size(), 2u);
  const auto& inst = map.at(on_instance.device);
  EXPECT_EQ(inst.Gateway, "");
  // For a device on an instance gateway the map gives only its id, organisation, name and kind.
  // Keys, addresses and version stay empty, and so does Gateway.
  EXPECT_EQ(controlproto::ToJSON(inst.Hosted), R"({"id":")" + on_instance.device + R"(","orgId":")" + org_ +
                                                   R"(","name":"","kind":"phone","listenerKey":"","clientKey":"",)"
                                                   R"("addresses":[],"version":""})");
  const auto& full = map.at(on_org.device);
  EXPECT_EQ(full.Gateway, host);
  EXPECT_EQ(full.Hosted.name, "box");
  EXPECT_EQ(full.Hosted.listenerKey, on_org.listener_private);
  EXPECT_EQ(full.Hosted.lan.size(), 1u);
  // Computing the version again over a record that already has one gives the same value, so the
  // version field itself does not feed into the hash.
  EXPECT_EQ(full.Hosted.version, controlproto::WireGuardDeviceVersion(full.Hosted));
  EXPECT_TRUE(svc_->IsWireGuardDevice(ctx_, org_, on_org.device));
  // The device that hosts WireGuard devices is not one itself.
  EXPECT_FALSE(svc_->IsWireGuardDevice(ctx_, org_, host));
}

TEST_F(WireGuardHostedTest, EnrolmentBindsTheNodeOnceAndAudits) {
  const auto rec = MakeWireGuardRecord(org_, {.shared_gateway = gw_, .name = "tom"});
  // Creating the record may publish events of its own; clearing them lets the exact match below
  // see just those of the enrolment.
  events_.Clear();

  const auto reply = Must(Enrol(7, rec.enroll_token));
  EXPECT_EQ(reply.state, "registered");
  ASSERT_TRUE(reply.device);
  EXPECT_EQ(reply.device->id, rec.device);
  // The test clock counts milliseconds and the setting seconds, hence the factor 1000.
  const std::int64_t expiry = now_ms_ + OrgDefaults{}.NodeKeyTTLSeconds * 1000;
  EXPECT_EQ(DeviceKeys(rec.device), MachineKeyOf(7).String() + "|" + NodeKeyOf(7).String() + "|wg-node|[\"exit\"]|" +
                                        std::to_string(expiry));
  EXPECT_FALSE(Pending(rec.device));
  EXPECT_THAT(events_.Lines(), ElementsAre(std::string(events::kOrgDevice) + " " + org_ + " " + rec.device));
  const auto audits = AuditRecords(org_);
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.back().action, "wireguard.enroll");
  // The actor is the system acting for the device, since no user is signed in when a node enrols;
  // the client address is recorded with it.
  EXPECT_EQ(audits.back().actor, (audit::Actor{"system", rec.device, "WireGuard enrollment", "192.0.2.50", ""}));
  EXPECT_EQ(audits.back().target_id, rec.device);
  EXPECT_EQ(audits.back().details, R"({"name":"tom","renewal":false})");

  // The same machine with the same token is refused the second time, because the first enrolment
  // cleared the pending token.
  EXPECT_EQ(ProtoErrorOf(Enrol(7, rec.enroll_token)).Text(),
            "invalid_auth_key: the enrollment token is invalid or already used")
      << "a token is used once";
}

TEST_F(WireGuardHostedTest, EnrolmentRefusalsKeepTheTokenPending) {
  const auto rec = MakeWireGuardRecord(org_, {.shared_gateway = gw_});
  const std::string taken = MakeDevice(org_, DeviceSpec::Person());
  Exec("UPDATE devices SET machine_key = ?1 WHERE id = ?2", {MachineKeyOf(9).String(), taken});
  // Node key 9 is free: only the machine key belongs to another device.
  Exec("UPDATE devices SET node_key = NULL WHERE id = ?1", {taken});

  // It names the right device but has a fresh secret, so the refusal must come from comparing
  // secrets and not from a failed lookup.
  const secrets::Token wrong = secrets::NewTokenWithID("wge", rec.device);
  const struct {
    const char* name;
    int machine;
    std::string token;
    const char* want;
  } cases[] = {
      {"malformed", 3, "kmr_wge_nonsense", "invalid_auth_key"},
      {"another kind", 3, secrets::NewTokenWithID("node", rec.device).Text(), "invalid_auth_key"},
      {"wrong secret", 3, wrong.Text(), "invalid_auth_key"},
      {"no record", 3, secrets::NewToken("wge").Text(), "invalid_auth_key"},
      {"machine of another device", 9, rec.enroll_token, "machine_in_use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProtoErrorOf(Enrol(c.machine, c.token)).code, c.want);
    // Checked after each refusal. All cases share one record, and a refusal that used up the token
    // would also spoil the last case, which presents the correct one.
    EXPECT_TRUE(Pending(rec.device));
  }
  EXPECT_EQ(ProtoErrorOf(Enrol(9, rec.enroll_token)).message, "this machine is registered as another device");

  Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {org_});
  // A suspended organisation gets the same code as a bad token, so the reply does not tell the two
  // apart.
  EXPECT_EQ(ProtoErrorOf(Enrol(3, rec.enroll_token)).code, "invalid_auth_key");
  Exec("UPDATE orgs SET status = 'active' WHERE id = ?1", {org_});
  EXPECT_EQ(Must(Enrol(3, rec.enroll_token)).state, "registered") << "a correct registration after the refusals";
}

TEST_F(WireGuardHostedTest, RenewalKeepsAnExpiryThatWasTurnedOff) {
  const auto rec = MakeWireGuardRecord(org_, {.shared_gateway = gw_, .name = "tv"});
  Must(Enrol(4, rec.enroll_token));
  // Stores a new pending token for the same device and returns its text, as a renewal would.
  const auto renew = [&] {
    const secrets::Token t = secrets::NewTokenWithID("wge", rec.device);
    Exec("UPDATE wireguard_devices SET enroll_token_hash = ?1, enroll_token_enc = ?2 WHERE device_id = ?3",
         {db::Blob{secrets::HashSecret(t.secret)},
          db::Blob{store().Box.Seal(t.Text(), wireGuardSealBinding("enroll_token_enc", rec.device))}, rec.device});
    return t.Text();
  };

  // Moves the clock so that the fresh expiry differs from the one set by the first enrolment;
  // otherwise an expiry left untouched would pass.
  now_ms_ += 1000;
  // Machine 5 takes over a device that machine 4 enrolled: a renewal is not tied to the earlier
  // keys, and the audit details mark it as one.
  Must(Enrol(5, renew()));
  EXPECT_EQ(AuditRecords(org_).back().details, R"({"name":"tv","renewal":true})");
  EXPECT_THAT(DeviceKeys(rec.device), HasSubstr("|" + std::to_string(now_ms_ + OrgDefaults{}.NodeKeyTTLSeconds * 1000)))
      << "a key that expires gets a fresh expiry";

  Exec("UPDATE devices SET key_expiry = NULL WHERE id = ?1", {rec.device});
  Must(Enrol(6, renew()));
  EXPECT_THAT(DeviceKeys(rec.device), HasSubstr("|none")) << "expiry turned off stays off";
}

TEST_F(WireGuardHostedTest, ANodeKeyOfAnotherDeviceIsRefused) {
  const auto rec = MakeWireGuardRecord(org_, {.shared_gateway = gw_});
  const std::string holder = MakeDevice(org_, DeviceSpec::Person());
  // Clearing the holder's machine key leaves the node key as the only conflict, the reverse of the
  // setup in the refusals test.
  Exec("UPDATE devices SET node_key = ?1, machine_key = NULL WHERE id = ?2", {NodeKeyOf(8).String(), holder});
  RegisterInput in = RegisterInputOf(8, 8);
  in.Req.enrollToken = rec.enroll_token;
  // Register refuses a node key of another machine before any token.
  EXPECT_EQ(ProtoErrorOf(svc_->Register(ctx_, in)).code, "node_key_in_use");
  EXPECT_TRUE(Pending(rec.device));
}

TEST_F(WireGuardHostedTest, TheLaterLegIsKept) {
  controlproto::Report first;
  first.wireguard = controlproto::WireGuardLeg{.rxBytes = 1, .txBytes = 2};
  driver_->Report(org_, "dev-x", first);
  // Copies the time out now, because the second report replaces the stored entry.
  const auto t1 = WireGuardLegs().Load(OrgKey(org_, "dev-x"))->ReportedAt;
  now_ms_ += 5000;
  controlproto::Report second;
  second.wireguard = controlproto::WireGuardLeg{.endpoint = *netip::AddrPort::Parse("198.51.100.7:41641"),
                                                .rxBytes = 10, .txBytes = 20};
  driver_->Report(org_, "dev-x", second);
  driver_->Report(org_, "dev-x", controlproto::Report{});  // no leg: nothing changes
  const auto leg = WireGuardLegs().Load(OrgKey(org_, "dev-x"));
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->Leg, *second.wireguard);
  // The difference equals the clock step, which shows that the stored time moved with the second
  // report and not with the empty one after it.
  EXPECT_EQ(leg->ReportedAt - t1, std::chrono::milliseconds(5000));
}

// Missing port, invalid JSON and a port given as a string all read as 0, which callers can take as
// "no port set".
TEST(WireGuardFlagPort, ReadsThePortOrZero) {
  const struct {
    const char* config;
    std::int64_t want;
  } cases[] = {{R"({"port":51999,"endpoint":"x"})", 51999}, {"{}", 0}, {"not json", 0}, {R"({"port":"1"})", 0}};
  for (const auto& c : cases) EXPECT_EQ(WireGuardDeviceFlagPort(c.config), c.want) << c.config;
}

}  // namespace
}  // namespace kestramar::core
