/*
 * Checks the rules for instance gateways on two levels. The first tests call validate() on an
 * input in memory, comparing whole refusals and the normalised fields. The rest run service calls
 * on a test database through a fixture with two organisations, then compare the returned view, the
 * rows, the recorded events and the audit records. Events pile up as a test runs, so tests that
 * compare them clear the list after their preparations. Organisation ids have no fixed order, so
 * expectations that depend on it are worked out from the ids at hand.
 */
#include "internal/core/instance_gateways.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/core/testing.h"
#include "internal/secrets/tokens.h"

namespace kestramar::core {
namespace {

using testing::AuditIs;
using testing::AuditRecord;
using testing::DeviceSpec;
using testing::Must;

// Turns a status into an Error that can be compared whole. Success gives an empty Error, so a
// refusal that fails to come shows up as a mismatch. A failure that is no domain error gets code 0
// and carries its own message into the test output.
Error ErrOf(const base::Status& st) {
  if (st) return {};
  const Error* e = AsError(st.error());
  return e ? *e : Error{0, "not a domain error", st.error().message(), ""};
}

// The base that the validation tests alter. It passes as it stands, so a refusal comes from the
// one change a case makes. Both ports stay 0 and the WireGuard fields absent, which leaves the
// defaults to validate().
SharedGatewayInput ValidInput() {
  SharedGatewayInput in;
  in.Name = "Edge";
  in.Hostname = "gw.example.test";
  in.Relay = true;
  in.RegionCode = "eu";
  in.AllOrgs = true;
  return in;
}

TEST(SharedGatewayInput, EachRefusalOfTheValidation) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they work on
    // the input they are handed.
    void (*change)(SharedGatewayInput&);
    Error want;
  };
  // The numbers sit just outside the ranges: 65536 is one past the last port and 10001 one past
  // the device limit. The STUN case uses -1 because 0 there asks for the default, while a
  // WireGuard port of 0 is refused, since an absent value already stands for "not given". The
  // public address with a leading blank is refused as it is, unlike the name, host and region
  // code, which are trimmed first.
  const Case cases[] = {
      {"blank name", [](SharedGatewayInput& in) { in.Name = "  "; },
       {400, "invalid_name", "name is required", "name"}},
      {"no role", [](SharedGatewayInput& in) { in.Relay = false; in.WireGuard = false; },
       {400, "no_role", "turn on at least one role", "relay"}},
      {"bad host", [](SharedGatewayInput& in) { in.Hostname = "bad_host!"; },
       {400, "invalid_hostname", "\"bad_host!\" is not a valid hostname or IP address", "hostname"}},
      {"empty host", [](SharedGatewayInput& in) { in.Hostname = ""; },
       {400, "invalid_hostname", "\"\" is not a valid hostname or IP address", "hostname"}},
      {"entry on an IP host", [](SharedGatewayInput& in) { in.Entry = true; in.Hostname = "192.0.2.7"; },
       {400, "invalid_hostname", "an entry needs a host name: external domains point at it with a CNAME",
        "hostname"}},
      {"public address with a blank", [](SharedGatewayInput& in) { in.PublicAddresses = {"192.0.2.1", " 192.0.2.2"}; },
       {400, "invalid_ip", "\" 192.0.2.2\" is not an IP address", "publicAddresses"}},
      {"relay without region code", [](SharedGatewayInput& in) { in.RegionCode = ""; },
       {400, "invalid_region_code", "use lowercase letters, digits and dashes", "regionCode"}},
      {"region code label ending in a dash", [](SharedGatewayInput& in) { in.RegionCode = "eu-.west"; },
       {400, "invalid_region_code", "use lowercase letters, digits and dashes", "regionCode"}},
      {"relay port", [](SharedGatewayInput& in) { in.RelayPort = 65536; },
       {400, "invalid_port", "port must be between 1 and 65535", "relayPort"}},
      {"STUN port", [](SharedGatewayInput& in) { in.STUNPort = -1; },
       {400, "invalid_port", "port must be between 1 and 65535", "stunPort"}},
      {"WireGuard port 0", [](SharedGatewayInput& in) { in.WireGuardPort = 0; },
       {400, "invalid_port", "port must be between 1 and 65535", "wireguardPort"}},
      {"WireGuard maximum", [](SharedGatewayInput& in) { in.WireGuardMaxDevices = 10001; },
       {400, "invalid_wireguard_max_devices", "allow between 1 and 10000 WireGuard devices", "wireguardMaxDevices"}},
  };
  for (const auto& c : cases) {
    // A new input for each case, because validate() rewrites its input and the change of one case
    // must not reach the next.
    SharedGatewayInput in = ValidInput();
    c.change(in);
    EXPECT_EQ(ErrOf(in.validate()), c.want) << c.what;
  }
}

TEST(SharedGatewayInput, AcceptedInputsAreNormalised) {
  SharedGatewayInput wg_only = ValidInput();
  wg_only.Relay = false;
  wg_only.WireGuard = true;
  EXPECT_TRUE(wg_only.validate()) << "WireGuard alone is a role";

  SharedGatewayInput ip_host = ValidInput();
  // The trailing dot is dropped for an IP address too, not just for a host name.
  ip_host.Hostname = "192.0.2.7.";
  ASSERT_TRUE(ip_host.validate());
  EXPECT_EQ(ip_host.Hostname, "192.0.2.7");

  SharedGatewayInput no_relay = ValidInput();
  no_relay.Relay = false;
  // With the relay off, the exit keeps one role on; without it the input would be refused with
  // no_role and the region code would prove nothing.
  no_relay.Exit = true;
  no_relay.RegionCode = "Not a -code-";
  EXPECT_TRUE(no_relay.validate()) << "the region code is only tested with the relay role";

  SharedGatewayInput in = ValidInput();
  in.Name = "  Edge West ";
  in.Hostname = " GW.Example.TEST. ";
  in.RegionCode = " EU-West.1 ";
  in.AllOrgs = false;
  // Unsorted and with a duplicate: {"b", "a", "b"} has to come out as {"a", "b"}.
  in.OrgIDs = {"b", "a", "b"};
  ASSERT_TRUE(in.validate());
  EXPECT_EQ(in.Name, "Edge West");
  EXPECT_EQ(in.Hostname, "gw.example.test");
  EXPECT_EQ(in.RegionCode, "eu-west.1");
  EXPECT_EQ(in.RelayPort, 443);
  EXPECT_EQ(in.STUNPort, 3478);
  EXPECT_EQ(in.OrgIDs, (std::vector<std::string>{"a", "b"}));

  // Validates the already normalised input a second time, now serving all organisations. The two
  // ids left from the first pass must go, so a gateway never carries a list that AllOrgs makes
  // meaningless.
  in.AllOrgs = true;
  ASSERT_TRUE(in.validate());
  EXPECT_TRUE(in.OrgIDs.empty());
}

class InstanceGatewaysTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal assertion ends just the function it stands in, so without this test the set-up would
    // go on with a half-built fixture.
    if (HasFatalFailure()) return;
    a_ = MakeOrg("alpha").ID;
    b_ = MakeOrg("beta").ID;
    // Drops what was recorded while the organisations were made, so the tests start from an empty
    // list.
    events_.Clear();
  }
  // Initialised while the fixture is constructed, which is before SetUp() runs, so Superadmin()
  // cannot depend on anything SetUp() prepares.
  const audit::Actor actor_ = Superadmin().Actor();
  std::string a_, b_;
};

TEST_F(InstanceGatewaysTest, CreateStoresThePendingRowAndAudits) {
  GatewaySpec spec;
  spec.relay = true;
  // b_ is given twice and ahead of a_, so the view and the audit record must both remove the
  // duplicate and put the two in order.
  spec.orgs = {b_, a_, b_};
  auto in = GatewayInputOf(spec);
  in.PublicAddresses = {"192.0.2.1", "2001:db8::1"};
  const auto made = Must(svc_->CreateSharedGateway(ctx_, actor_, in));
  const auto& g = made.Gateway.Gateway;
  // The token holds the gateway's id and a secret. The row keeps a hash of the secret, so the
  // check below verifies the one against the other instead of comparing texts.
  auto token = Must(secrets::ParseToken(made.Token, kNodeTokenKind));
  EXPECT_EQ(token.id, g.ID);
  EXPECT_EQ(g.Status, "pending");
  EXPECT_EQ(g.RegionID, 1);
  EXPECT_EQ(g.PublicAddresses, R"(["192.0.2.1","2001:db8::1"])");
  EXPECT_EQ(g.RelayPort, 443);
  EXPECT_EQ(g.STUNPort, 3478);
  EXPECT_TRUE(secrets::VerifySecret(token.secret, g.EnrollmentTokenHash.value_or("")));
  // The view orders organisations by slug, alpha before beta whatever their ids. The audit details
  // further down list them by id, hence the min and max there.
  EXPECT_EQ(made.Gateway.Orgs, (std::vector<OrgRef>{{a_, "alpha", "Org alpha"}, {b_, "beta", "Org beta"}}));
  EXPECT_FALSE(made.Gateway.Ready());
  // An event line is the event's name, an organisation and an id, parted by blanks. This event has
  // neither of the last two, which leaves two trailing blanks.
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"relays  "}));
  EXPECT_THAT(InstanceAuditRecords().back(),
              (AuditIs({.action = "shared_gateway.create",
                                   .actor = actor_,
                                   .target_type = "shared_gateway",
                                   .target_id = g.ID,
                                   .details = R"({"name":"Edge","hostname":"gw.example.test","relay":true,
                                     "entry":false,"exit":true,"all_orgs":false,"orgs":[")" +
                                              std::min(a_, b_) + R"(",")" + std::max(a_, b_) + R"("]})"})));
}

TEST_F(InstanceGatewaysTest, FailedWritesLeaveNothingBehind) {
  MakeGateway({});
  events_.Clear();
  const auto before = InstanceAuditRecords().size();
  // The same default input as the gateway made above, so the names clash.
  auto clash = GatewayInputOf({});
  EXPECT_EQ(ErrorOf(svc_->CreateSharedGateway(ctx_, actor_, clash)),
            (Error{409, "gateway_exists", "a gateway with this name exists", ""}));
  // The first organisation exists and the second does not. The counts below show that the whole
  // create is undone: one gateway, the first, and no organisation row left for a_.
  auto unknown = GatewayInputOf({.name = "Other", .orgs = {a_, "no-such-org"}});
  EXPECT_EQ(ErrorOf(svc_->CreateSharedGateway(ctx_, actor_, unknown)),
            (Error{400, "invalid_org", "unknown organization", "orgIds"}));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_gateways"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_gateway_orgs"), 0);
  EXPECT_TRUE(events_.Lines().empty());
  EXPECT_EQ(InstanceAuditRecords().size(), before);
  EXPECT_EQ(ErrorOf(svc_->GetSharedGateway(ctx_, "nope")), (Error{404, "not_found", "gateway not found", ""}));
  EXPECT_EQ(ErrorOf(svc_->UpdateSharedGateway(ctx_, "nope", false, actor_, GatewayInputOf({}))),
            (Error{404, "not_found", "gateway not found", ""}));
  EXPECT_EQ(ErrorOf(svc_->DeleteSharedGateway(ctx_, "nope", actor_)),
            (Error{404, "not_found", "gateway not found", ""}));
}

TEST_F(InstanceGatewaysTest, RegionIdsEndAt899AndTheLargestComesBack) {
  // Fills region ids 1 to 899 straight in the table, with distinct names because a repeated name
  // would be refused as a clash.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 899) "
       "INSERT INTO shared_gateways (id, name, hostname, region_id, enrollment_token_hash, status, created_at, "
       "updated_at) SELECT 'seed-' || i, 'Seed ' || i, 'seed.example.test', i, x'00', 'pending', 1, 1 FROM n");
  events_.Clear();
  EXPECT_EQ(ErrorOf(svc_->CreateSharedGateway(ctx_, actor_, GatewayInputOf({}))),
            (Error{409, "too_many_gateways", "the instance can have at most 899 gateways", ""}));
  // The next region id is the largest in use plus one. With 500 gone the largest is still 899, so
  // the next would be 900 and the create is refused although just 898 gateways remain. Once 899 is
  // deleted the largest is 898, and 899 is given out again.
  Must(svc_->DeleteSharedGateway(ctx_, "seed-500", actor_));
  EXPECT_EQ(ErrorOf(svc_->CreateSharedGateway(ctx_, actor_, GatewayInputOf({}))).Code, "too_many_gateways")
      << "a gap below the largest is not reused";
  Must(svc_->DeleteSharedGateway(ctx_, "seed-899", actor_));
  EXPECT_EQ(MakeGateway({}).Gateway.Gateway.RegionID, 899);
}

TEST_F(InstanceGatewaysTest, WireGuardColumnsOnCreateAndUpdate) {
  const struct {
    const char* name;
    std::optional<bool> on;
    std::optional<std::int64_t> port, max;
    std::int64_t want_on, want_port, want_max;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt, 0, 51820, 200},
      {"port only", std::nullopt, 51000, std::nullopt, 0, 51000, 200},
      {"maximum only", std::nullopt, std::nullopt, 50, 0, 51820, 50},
      {"on", true, std::nullopt, std::nullopt, 1, 51820, 200},
  };
  for (const auto& c : cases) {
    auto in = GatewayInputOf({.name = c.name});
    in.WireGuard = c.on;
    in.WireGuardPort = c.port;
    in.WireGuardMaxDevices = c.max;
    const auto& g = Must(svc_->CreateSharedGateway(ctx_, actor_, in)).Gateway.Gateway;
    EXPECT_EQ((std::vector<std::int64_t>{g.WireGuardEnabled, g.WireGuardPort, g.WireGuardMaxDevices}),
              (std::vector<std::int64_t>{c.want_on, c.want_port, c.want_max}))
        << c.name;
  }

  // A WireGuard-only gateway stays valid, its role on, when an update
  // leaves WireGuard out; a given port keeps the stored maximum.
  auto in = GatewayInputOf({.name = "WG", .exit = false, .wireguard = true});
  // A maximum other than the default 200, so that keeping the stored value on update can be told
  // apart from falling back to the default.
  in.WireGuardMaxDevices = 7;
  const std::string id = Must(svc_->CreateSharedGateway(ctx_, actor_, in)).Gateway.Gateway.ID;
  auto change = GatewayInputOf({.name = "WG", .exit = false});
  change.WireGuardPort = 51999;
  const auto& g = Must(svc_->UpdateSharedGateway(ctx_, id, false, actor_, change)).Gateway;
  EXPECT_EQ((std::vector<std::int64_t>{g.WireGuardEnabled, g.WireGuardPort, g.WireGuardMaxDevices}),
            (std::vector<std::int64_t>{1, 51999, 7}));
  EXPECT_THAT(InstanceAuditRecords().back(),
              AuditIs({.action = "shared_gateway.update",
                       .details = R"({"name":"WG","hostname":"gw.example.test","relay":false,"entry":false,
                         "exit":false,"all_orgs":true,"orgs":[],"wireguard":true,"wireguard_port":51999,
                         "status":"pending"})"}));
}

TEST_F(InstanceGatewaysTest, StatusFollowsTheDisabledFlag) {
  const std::string never = MakeGateway({.name = "Never"}).Gateway.Gateway.ID;
  const std::string enrolled = MakeEnrolledGateway({.name = "Enrolled"}).ID;
  // The steps build on each other, each starting from the status the one before left. Lifting the
  // flag brings back the status that enrolment calls for: pending for the gateway that never
  // enrolled, active for the enrolled one. Repeating a step changes nothing.
  const struct {
    std::string id;
    bool disabled;
    const char* want;
  } steps[] = {
      {never, true, "disabled"},   {never, false, "pending"},    {never, false, "pending"},
      {enrolled, false, "active"}, {enrolled, true, "disabled"}, {enrolled, true, "disabled"},
      {enrolled, false, "active"},
  };
  for (const auto& s : steps) {
    const std::string name = s.id == never ? "Never" : "Enrolled";
    EXPECT_EQ(Must(svc_->UpdateSharedGateway(ctx_, s.id, s.disabled, actor_, GatewayInputOf({.name = name})))
                  .Gateway.Status,
              s.want)
        << name << " disabled=" << s.disabled;
  }
}

TEST_F(InstanceGatewaysTest, DeleteIsRefusedWhileUsed) {
  const std::string gw = MakeGateway({}).Gateway.Gateway.ID;
  const std::string stack = MakeGatewayStack(a_, gw);
  const std::string resource = MakeFailoverResource(a_, stack);
  EXPECT_EQ(ErrorOf(svc_->DeleteSharedGateway(ctx_, gw, actor_)),
            (Error{409, "gateway_in_use",
                   "1 resources of organizations go through this gateway; disable it instead", ""}));
  // Removes the first reason for the refusal, so the next delete gets as far as the hosted
  // WireGuard device. The stack stays, and does not block by itself: the next test deletes a
  // gateway that has three.
  Exec("DELETE FROM resources WHERE id = ?1", {resource});

  const std::string wg = MakeDevice(b_, DeviceSpec::Person(), {.wireguard = "iphone"});
  // Moves the device from its hosting device to the shared gateway by setting one column and
  // clearing the other. It belongs to b_, which has no stack here, so the view below counts one
  // device and one stack from different organisations.
  Exec("UPDATE wireguard_devices SET shared_gateway_id = ?1, gateway_device_id = NULL WHERE device_id = ?2",
       {gw, wg});
  EXPECT_EQ(ErrorOf(svc_->DeleteSharedGateway(ctx_, gw, actor_)),
            (Error{409, "gateway_in_use",
                   "1 WireGuard devices of organizations are hosted on this gateway; disable it instead", ""}));
  const auto view = Must(svc_->GetSharedGateway(ctx_, gw));
  EXPECT_EQ(view.WireGuardDevices, 1);
  EXPECT_EQ(view.Stacks, 1);
}

TEST_F(InstanceGatewaysTest, DeleteAnnouncesTheStacksFirst) {
  const std::string gw = MakeGateway({}).Gateway.Gateway.ID;
  const std::string vpn = MakeSealedVPNExit(gw, "Travel");
  const std::string sb = MakeGatewayStack(b_, gw);
  const std::string sa = MakeGatewayStack(a_, gw);
  const std::string sv = MakeGatewayStack(a_, gw, vpn);
  const auto view = Must(svc_->GetSharedGateway(ctx_, gw));
  EXPECT_EQ(view.Stacks, 3);
  ASSERT_EQ(view.VPNExits.size(), 1u);
  EXPECT_EQ(view.VPNExits[0].Name, "Travel");
  events_.Clear();
  Must(svc_->DeleteSharedGateway(ctx_, gw, actor_));
  // "relays", then the stacks by organisation id (those of one
  // organisation in no defined order among themselves).
  auto lines = events_.Lines();
  // Fatal, because the lines are read by index below: one "relays" and three stacks.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "relays  ");
  const std::string first = std::min(a_, b_);
  std::vector<std::string> want_a = {"org.device " + a_ + " " + sa, "org.device " + a_ + " " + sv};
  std::vector<std::string> got_a;
  for (const auto& l : lines) {
    if (l.starts_with("org.device " + a_)) got_a.push_back(l);
  }
  std::sort(got_a.begin(), got_a.end());
  std::sort(want_a.begin(), want_a.end());
  EXPECT_EQ(got_a, want_a);
  EXPECT_EQ(first == a_ ? lines[3] : lines[1], "org.device " + b_ + " " + sb);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE kind = 'gateway_stack'"), 0);
  EXPECT_THAT(InstanceAuditRecords().back(),
              AuditIs({.action = "shared_gateway.delete", .target_id = gw, .details = "{}"}));
}

TEST_F(InstanceGatewaysTest, OrganisationsSeeActiveGatewaysWithTheirStacks) {
  const std::string pending = MakeGateway({.name = "Pending"}).Gateway.Gateway.ID;
  const auto exit = MakeEnrolledGateway({.name = "Exit", .relay = true});
  // Serves b_ alone, so it must be missing from alpha's list and present in beta's.
  const auto other = MakeEnrolledGateway({.name = "Other", .orgs = {b_}}, 901, 901);
  const std::string vpn = MakeSealedVPNExit(exit.ID, "Travel");
  MakeSealedVPNExit(pending, "Pending exit");
  const auto list = [&] { return Must(svc_->ListInstanceGateways(ctx_, Admin(a_))); };
  EXPECT_EQ(list(), (std::vector<InstanceGatewayView>{
                        {exit.ID, "Exit", true, false, true, false, "", {{vpn, "Travel", "wireguard", ""}}}}));
  // A stack made without a VPN exit is the organisation's own and fills ExitDeviceID; one made for
  // a VPN exit fills the DeviceID of that exit instead.
  const std::string own = MakeGatewayStack(a_, exit.ID);
  const std::string travel = MakeGatewayStack(a_, exit.ID, vpn);
  EXPECT_EQ(list(), (std::vector<InstanceGatewayView>{
                        {exit.ID, "Exit", true, false, true, false, own, {{vpn, "Travel", "wireguard", travel}}}}));
  // Beta sees "Exit", which serves all organisations, and "Other"; the pending gateway is left out
  // here as well.
  EXPECT_EQ(Must(svc_->ListInstanceGateways(ctx_, Admin(b_))).size(), 2u) << other.ID;
}

TEST_F(InstanceGatewaysTest, ReadyNeedsAnActiveEnrolledRelay) {
  auto gw = MakeEnrolledGateway({.relay = true});
  EXPECT_FALSE(Must(svc_->GetSharedGateway(ctx_, gw.ID)).Ready()) << "no relay certificate reported yet";
  // Writes the certificate straight into the row. As this alone makes the gateway ready, enrolment
  // must already have given it the active status and a public key.
  Exec("UPDATE shared_gateways SET relay_cert = 'cert' WHERE id = ?1", {gw.ID});
  EXPECT_TRUE(Must(svc_->GetSharedGateway(ctx_, gw.ID)).Ready());
  // Disabling takes the status away from active, which is enough to end readiness.
  Must(svc_->UpdateSharedGateway(ctx_, gw.ID, true, actor_, GatewayInputOf({.relay = true})));
  EXPECT_FALSE(Must(svc_->GetSharedGateway(ctx_, gw.ID)).Ready());
}

}  // namespace
}  // namespace kestramar::core
