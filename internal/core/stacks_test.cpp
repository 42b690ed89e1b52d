/*
 * Exercises the life of an instance gateway against a test store: enrolling with a token,
 * reporting its state, listing the stacks it runs and registering them as devices. Three fixtures
 * build on DomainTest and differ in their starting point: a gateway still pending, three
 * organisations without a gateway, and an enrolled gateway with one organisation. Tests change
 * rows with direct SQL to reach states quickly, then compare replies, rows, queued events and
 * audit records. Event checks depend on clearing the recorder after setup, since they compare all
 * lines recorded so far. The numbers given to the key helpers pick machine, node and disco keys,
 * so equal numbers mean the same key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/controlproto/json.h"
#include "internal/core/instance_gateways.h"
#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using testing::AuditIs;
using testing::AuditRecord;
using testing::DeviceSpec;
using testing::Must;

// Keeps the order of the list, so comparing the result checks the sorting too.
std::vector<std::string> Keys(const std::vector<controlproto::HostedStack>& stacks) {
  std::vector<std::string> out;
  for (const auto& s : stacks) out.push_back(s.Key());
  return out;
}

// Starts with one relay gateway, "Edge", whose token has not been used, so its row is still
// pending.
class GatewayEnrolmentTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    made_ = MakeGateway({.relay = true});
    id_ = made_.Gateway.Gateway.ID;
    // Drops what creating the gateway queued, so the tests see just their own events.
    events_.Clear();
  }
  CreatedSharedGateway made_;
  std::string id_;
};

// Covers first use, repeated use by the same machine, and use by a second one. The machine key
// decides which of the last two applies.
TEST_F(GatewayEnrolmentTest, TheTokenEnrolsOneMachineOnce) {
  // The spaces and the newline around the token show that pasted whitespace does no harm.
  const auto first = Must(svc_->Register(ctx_, NodeTokenInputOf("  " + made_.Token + "\n", 1, 1)));
  EXPECT_EQ(first.state, "registered");
  EXPECT_EQ(first.sharedNode, (controlproto::SharedNode{id_, "Edge"}));
  auto row = GatewayRow(id_);
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.MachineKey, MachineKeyOf(1).String());
  EXPECT_EQ(row.PublicKey, NodeKeyOf(1).String());
  // An event line is its kind, organisation and ID joined by spaces; the last two are empty here,
  // which leaves two trailing spaces.
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"relays  "}));
  EXPECT_THAT(InstanceAuditRecords().back(),
              AuditIs({.action = "shared_gateway.enroll",
                       .actor = audit::Actor{"system", "", "node enrollment", "192.0.2.50", ""},
                       .target_type = "shared_gateway",
                       .target_id = id_,
                       .details = R"({"name":"Edge"})"}));
  // The count taken here is compared after the repeat, to show that it adds no record.
  const auto audits = InstanceAuditRecords().size();

  // The same machine again: the same answer, nothing written; also while
  // the gateway is disabled.
  Exec("UPDATE shared_gateways SET status = 'disabled' WHERE id = ?1", {id_});
  const auto statements = StatementsOf([&] { EXPECT_EQ(Must(svc_->Register(ctx_, NodeTokenInputOf(made_.Token, 1, 1))), first); });
  // rfind from position 0 matches only at the start, so each statement must begin with SELECT: the
  // repeat may read but not write.
  for (const auto& sql : statements) EXPECT_EQ(sql.rfind("SELECT", 0), 0u) << sql;
  EXPECT_EQ(InstanceAuditRecords().size(), audits);
  EXPECT_EQ(events_.Lines().size(), 1u);

  EXPECT_EQ(ProtoErrorOf(svc_->Register(ctx_, NodeTokenInputOf(made_.Token, 2, 2))),
            (controlproto::Error{"node_already_enrolled", "this node token was already used by another machine"}));
}

// Each token is wrong in one way: the kind, the secret, the gateway ID or the whole form. All get
// the same error, so the reply does not tell which part failed.
TEST_F(GatewayEnrolmentTest, RefusedTokens) {
  const controlproto::Error invalid{"invalid_node_token", "the node token is invalid"};
  auto token = Must(secrets::ParseToken(made_.Token, kNodeTokenKind));
  const std::string other_kind = secrets::NewTokenWithID("pat", token.id).Text();
  // A new token with the ID of the real gateway: the row is found, but the secret differs.
  const std::string wrong_secret = secrets::NewTokenWithID(kNodeTokenKind, token.id).Text();
  const std::string unknown_gateway = secrets::NewToken(kNodeTokenKind).Text();
  for (const auto& t : {other_kind, wrong_secret, unknown_gateway, std::string("kmr_node_garbage")}) {
    EXPECT_EQ(ProtoErrorOf(svc_->Register(ctx_, NodeTokenInputOf(t, 1, 1))), invalid) << t;
  }
  // A refused attempt leaves the gateway open for its proper token.
  EXPECT_EQ(GatewayRow(id_).Status, "pending");
}

// Machine 1 enrols as "Other" and then tries the token of "Edge" with a different node key, so the
// refusal rests on the machine key alone.
TEST_F(GatewayEnrolmentTest, AMachineOfAnotherGatewayIsRefused) {
  const auto other = MakeGateway({.name = "Other"});
  Must(svc_->Register(ctx_, NodeTokenInputOf(other.Token, 1, 1)));
  const auto r = svc_->Register(ctx_, NodeTokenInputOf(made_.Token, 1, 2));
  const auto e = ProtoErrorOf(r);
  EXPECT_EQ(e, (controlproto::Error{"machine_in_use", "this machine is already enrolled as another gateway"}));
  EXPECT_EQ(e.HTTPStatus(), 409);
  // The token was valid, yet the refusal must not use it up.
  EXPECT_EQ(GatewayRow(id_).Status, "pending");
}

// A reset returns the gateway to pending, replaces its secret and takes the keys off its stacks,
// but the stack devices themselves stay.
TEST_F(GatewayEnrolmentTest, ResetIssuesANewSecretAndClearsTheStacks) {
  Must(svc_->Register(ctx_, NodeTokenInputOf(made_.Token, 1, 1)));
  const std::string org = MakeOrg("alpha").ID;
  const std::string stack = MakeGatewayStack(org, id_);
  // Set by hand so that the reset has a certificate to clear; enrolling alone did not report one.
  Exec("UPDATE shared_gateways SET relay_cert = 'cert' WHERE id = ?1", {id_});
  events_.Clear();
  const std::string fresh = Must(svc_->ResetSharedGatewayEnrollment(ctx_, id_, Superadmin().Actor()));
  // The ID inside the token is the gateway's and survives the reset; only the secret is new.
  EXPECT_EQ(Must(secrets::ParseToken(fresh, kNodeTokenKind)).id, id_);
  const auto row = GatewayRow(id_);
  EXPECT_EQ((std::vector<std::string>{row.Status, row.MachineKey.value_or("null"), row.PublicKey, row.RelayCert}),
            (std::vector<std::string>{"pending", "null", "", ""}));
  // The device row is still found by its ID, now without node key, disco key, endpoints and home
  // relay.
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND node_key IS NULL AND disco_key = '' "
                  "AND endpoints = '[]' AND home_relay = 0",
                  {stack}),
            1);
  // One event for the relays and one for the stack's device in its organisation.
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"relays  ", "org.device " + org + " " + stack}));
  EXPECT_THAT(InstanceAuditRecords().back(),
              AuditIs({.action = "shared_gateway.reset_enrollment", .target_id = id_, .details = "{}"}));

  // The old token fails even for the machine that had used it, while the fresh one lets a
  // different machine enrol.
  EXPECT_EQ(ProtoErrorOf(svc_->Register(ctx_, NodeTokenInputOf(made_.Token, 1, 1))).code, "invalid_node_token");
  EXPECT_EQ(Must(svc_->Register(ctx_, NodeTokenInputOf(fresh, 2, 2))).state, "registered");
  EXPECT_EQ(GatewayRow(id_).MachineKey, MachineKeyOf(2).String());
  EXPECT_EQ(ErrorOf(svc_->ResetSharedGatewayEnrollment(ctx_, "nope", Superadmin().Actor())),
            (Error{404, "not_found", "gateway not found", ""}));
}

// The returned flag tells whether the report changed something that others must learn, and goes
// along with a queued relays event. A new pin or node key counts, a new agent version does not.
TEST_F(GatewayEnrolmentTest, LiveReportsQueueRelaysOnlyOnChange) {
  Must(svc_->Register(ctx_, NodeTokenInputOf(made_.Token, 1, 1)));
  events_.Clear();
  controlproto::Hostinfo hi = HostinfoOf("gateway");
  // 64 digits, the length of a SHA-256 hash in hex.
  const std::string pin(64, 'c');
  hi.relayCert = "sha256-raw:" + pin;
  hi.agentVersion = "1.2.0";
  EXPECT_TRUE(Must(svc_->UpdateSharedGatewayLive(ctx_, id_, NodeKeyOf(1), hi)));
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"relays  "}));
  // Moves the clock so that the check of LastSeenAt below can only pass if the second report
  // stored its own time.
  now_ms_ += 30000;
  hi.agentVersion = "1.3.0";
  // The version is stored although the answer is false: quiet reports still update the row.
  EXPECT_FALSE(Must(svc_->UpdateSharedGatewayLive(ctx_, id_, NodeKeyOf(1), hi)));
  EXPECT_EQ(events_.Lines().size(), 1u);
  const auto row = GatewayRow(id_);
  EXPECT_EQ(row.Version, "1.3.0");
  EXPECT_EQ(row.LastSeenAt, base::UnixMillis(store().Now()));
  EXPECT_EQ(row.RelayCert, pin) << "kept as the digits";
  EXPECT_TRUE(Must(svc_->UpdateSharedGatewayLive(ctx_, id_, NodeKeyOf(2), hi))) << "a new node key";
  // Here the call itself must fail, since the result is tested without Must; the earlier false was
  // a value inside a successful result.
  EXPECT_FALSE(svc_->UpdateSharedGatewayLive(ctx_, "nope", NodeKeyOf(1), hi));
  // A pin that is not one is kept as none, with a warning naming the gateway.
  hi.relayCert = "cert-1";
  // True because the pin changes from the digits to none, though the reported text is not a valid
  // pin.
  EXPECT_TRUE(Must(svc_->UpdateSharedGatewayLive(ctx_, id_, NodeKeyOf(2), hi)));
  EXPECT_EQ(GatewayRow(id_).RelayCert, "");
  int warned = 0;
  for (const auto& l : log_->Lines())
    warned += l.find("malformed relay pin") != std::string::npos && l.find(id_) != std::string::npos;
  // Exactly one log line has both the warning and the gateway's ID, so the earlier valid reports
  // logged none.
  EXPECT_EQ(warned, 1);
}

// Starts with three active organisations and no gateway; each test adds gateways with the roles it
// needs.
class GatewayStacksTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    a_ = MakeOrg("alpha").ID;
    b_ = MakeOrg("beta").ID;
    c_ = MakeOrg("gamma").ID;
  }
  // Reads the row back after creation, because GatewayStacks decides from the row's role columns.
  sqlcgen::SharedGateway Gateway(const GatewaySpec& spec) {
    const auto made = MakeGateway(spec);
    return GatewayRow(made.Gateway.Gateway.ID);
  }
  std::vector<std::string> StackKeys(const sqlcgen::SharedGateway& g) { return Keys(Must(svc_->GatewayStacks(ctx_, g))); }
  std::string a_, b_, c_;
};

// Gives each organisation a different standing: alpha has a verified domain, beta a pending one,
// and gamma has a domain but is suspended. Entry gateways then serve alpha only, exit gateways
// alpha and beta.
TEST_F(GatewayStacksTest, WhichOrganisationsEachRoleServes) {
  MakeExternalDomain(a_, "app.alpha.example");
  MakeExternalDomain(b_, "app.beta.example", "pending");
  Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {c_});
  MakeExternalDomain(c_, "app.gamma.example");

  // The exit role is on unless a spec turns it off, so each gateway meant to lack it says so.
  EXPECT_TRUE(StackKeys(Gateway({.name = "Relay", .relay = true, .exit = false})).empty());
  EXPECT_TRUE(StackKeys(Gateway({.name = "WG", .exit = false, .wireguard = true})).empty());
  EXPECT_EQ(StackKeys(Gateway({.name = "Entry", .entry = true, .exit = false})),
            (std::vector<std::string>{"entry:" + a_}));
  // Both listed organisations fail for different reasons, beta by its domain and gamma by its
  // status.
  EXPECT_EQ(StackKeys(Gateway({.name = "Entry B", .entry = true, .exit = false, .orgs = {b_, c_}})),
            (std::vector<std::string>{}));
  auto exit = StackKeys(Gateway({.name = "Exit"}));
  auto want = std::vector<std::string>{"entry:" + a_, "entry:" + b_};
  // The IDs are generated, so which of the two sorts first is not known beforehand.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(exit, want) << "every active organisation, the suspended one none";
  EXPECT_EQ(StackKeys(Gateway({.name = "Exit A", .orgs = {a_}})), (std::vector<std::string>{"entry:" + a_}));
}

// Checks count, order and versions for 3 organisations and 2 exits: 3 entry stacks, then 3 * 2 = 6
// VPN stacks, 9 in all.
TEST_F(GatewayStacksTest, VPNExitsAddStacksAfterTheEntryKeys) {
  const auto g = Gateway({});
  const std::string x1 = MakeSealedVPNExit(g.ID, "Alpha exit");
  const std::string x2 = MakeSealedVPNExit(g.ID, "Beta exit");
  const auto stacks = Must(svc_->GatewayStacks(ctx_, g));
  // Must be fatal, since the loops below index up to the ninth element.
  ASSERT_EQ(stacks.size(), 9u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stacks[i].kind, "entry") << i;
  for (std::size_t i = 3; i < 9; ++i) EXPECT_EQ(stacks[i].kind, "shared_vpn") << i;
  auto keys = Keys(stacks);
  // Keys have the form "kind:ref", so sorting by kind and then ref also leaves the full keys
  // sorted.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const auto& vpn = *std::find_if(stacks.begin(), stacks.end(), [&](const auto& s) { return s.ref == a_ + "/" + x1; });
  EXPECT_EQ(vpn.name, "alpha");
  EXPECT_EQ(vpn.version, "1");
  EXPECT_TRUE(std::find(keys.begin(), keys.end(), "shared_vpn:" + c_ + "/" + x2) != keys.end());

  // Saving the exit changes the version of its stacks.
  Exec("UPDATE shared_vpn_exits SET updated_at = 1700000000123 WHERE id = ?1", {x1});
  // Reuses the gateway row read earlier: the version comes from the exit's row, which is queried
  // anew on each call.
  for (const auto& s : Must(svc_->GatewayStacks(ctx_, g))) {
    if (s.ref.ends_with("/" + x1)) {
      EXPECT_EQ(s.version, "1700000000123");
    }
  }
  // The built-in flag alone runs organisation stacks but no VPN exits.
  Exec("UPDATE shared_gateways SET exit_enabled = 0, builtin = 1 WHERE id = ?1", {g.ID});
  // Both exits still exist, but without the exit role only the 3 entry stacks remain.
  EXPECT_EQ(StackKeys(GatewayRow(g.ID)).size(), 3u);
}

// Registration decides from one organisation and exit what the list says:
// every key of every role combination.
TEST_F(GatewayStacksTest, TheRegistrationDecisionMatchesTheList) {
  MakeExternalDomain(a_, "app.alpha.example");
  Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {c_});
  int n = 0;
  // The bits of `roles` are 1 for entry, 2 for exit and 4 for built-in, so 5 means entry and
  // built-in. With and without an organisation list this makes 8 * 2 = 16 gateways.
  for (int roles = 0; roles < 8; ++roles) {
    for (const bool all : {true, false}) {
      const auto g = Gateway({.name = "G" + std::to_string(++n),
                              .relay = true,
                              .entry = (roles & 1) != 0,
                              .exit = (roles & 2) != 0,
                              .orgs = all ? std::vector<std::string>{} : std::vector<std::string>{a_, c_}});
      if (roles & 4) Exec("UPDATE shared_gateways SET builtin = 1 WHERE id = ?1", {g.ID});
      // Every gateway gets an exit, even without the exit role, so that the refusal of its stacks
      // is tested as well.
      const std::string vpn = MakeSealedVPNExit(g.ID, "X" + std::to_string(n));
      // Read only after the built-in flag is set, so that list and registration both see it.
      const auto row = GatewayRow(g.ID);
      std::set<std::string> listed;
      for (const auto& k : StackKeys(row)) listed.insert(k);
      // Beta is missing from the restricted list, gamma is suspended and the last ID does not
      // exist. With three choices of exit this gives 12 keys for each gateway.
      for (const auto& org : {a_, b_, c_, std::string("no-such-org")}) {
        for (const auto& x : {std::string(), vpn, std::string("other-exit")}) {
          const std::string key = x.empty() ? "entry:" + org : "shared_vpn:" + org + "/" + x;
          auto r = svc_->RegisterGatewayStack(ctx_, row, org, x, NodeKeyOf(1000 + n), DiscoKeyOf(1));
          const bool registered = r.has_value();
          if (!registered) {
            // No other refusal is accepted: a node key conflict, for instance, would hide a wrong
            // decision.
            EXPECT_EQ(ProtoErrorOf(r).code, "not_serving") << key;
          }
          EXPECT_EQ(registered, listed.contains(key)) << key << " roles=" << roles << " all=" << all;
          // All attempts of one gateway use the same node key, so the device must go before the
          // next key, or that registration would fail as a key in use.
          if (registered) Exec("DELETE FROM devices WHERE id = ?1", {r->id});
        }
      }
      // Takes the flag back before the next gateway may get it, so at most one of them is built-in
      // at a time.
      if (roles & 4) Exec("UPDATE shared_gateways SET builtin = 0 WHERE id = ?1", {g.ID});
    }
  }
}

// Pins down replacement, trimming, and the cut that follows the trim.
TEST(GatewayStackNames, TheBaseRule) {
  EXPECT_EQ(gatewayStackBaseName("Édge/West 1"), "gw-dge-west-1");
  EXPECT_EQ(gatewayStackBaseName("Edge West"), "gw-edge-west");
  EXPECT_EQ(gatewayStackBaseName("vpn-Travel"), "gw-vpn-travel");
  // The outer dashes are trimmed and the two underscores collapse into one dash.
  EXPECT_EQ(gatewayStackBaseName("--a__b--"), "gw-a-b");
  // The space becomes a dash at position 50. The cut to 50 bytes therefore keeps 49 letters and
  // that dash, which stays because trimming is already done.
  const std::string long_base = std::string(49, 'a') + " b" + std::string(9, 'c');  // 60 bytes
  EXPECT_EQ(gatewayStackBaseName(long_base), "gw-" + std::string(49, 'a') + "-");
}

// Starts with organisation alpha and an enrolled gateway holding machine key 1 and node key 1, so
// stacks in these tests use other node numbers.
class StackRegistrationTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("alpha").ID;
    gw_ = MakeEnrolledGateway({}, 1, 1);
    events_.Clear();
  }
  // Without a VPN exit this registers the entry stack; the default disco key lets tests vary the
  // node key alone.
  base::Result<controlproto::StackResponse> Register(int node, const std::string& vpn = "", int disco = 1) {
    return svc_->RegisterGatewayStack(ctx_, gw_, org_, vpn, NodeKeyOf(node), DiscoKeyOf(disco));
  }
  std::string org_;
  sqlcgen::SharedGateway gw_;
};

// Follows one entry stack through creation, an unchanged repeat and a new node key. The ID and
// addresses in the reply must be the same all three times.
TEST_F(StackRegistrationTest, FirstRegistrationCreatesTheDevice) {
  const auto r = Must(Register(10));
  ASSERT_EQ(r.addresses.size(), 2u);
  EXPECT_TRUE(r.addresses[0].Is4());
  EXPECT_TRUE(r.addresses[1].Is6());
  EXPECT_FALSE(r.externalExit);
  // The device belongs to no user and no machine and is approved from the start, by the instance.
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND name = 'gw-edge' AND kind = 'gateway_stack' "
                  "AND approved = 1 AND approved_by = 'instance' AND owner_user_id IS NULL AND machine_key IS NULL "
                  "AND shared_vpn_exit_id IS NULL AND node_key = ?2 AND disco_key = ?3",
                  {r.id, NodeKeyOf(10).String(), DiscoKeyOf(1).String()}),
            1);
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"org.device " + org_ + " " + r.id}));
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "gateway_stack.create",
                       .actor = audit::Actor{"system", "", "system", "", ""},
                       .target_type = "device",
                       .target_id = r.id,
                       .details = R"({"gateway":"Edge","vpn_exit":"","ipv4":")" + r.addresses[0].ToString() +
                                  R"("})"}));
  // Cleared once before both the repeat and the re-keying, so the single event expected at the end
  // shows that the repeat queued none.
  events_.Clear();

  // The same node key with another disco key: nothing written.
  const auto statements = StatementsOf([&] { EXPECT_EQ(Must(Register(10, "", 2)), r); });
  for (const auto& sql : statements) EXPECT_EQ(sql.rfind("SELECT", 0), 0u) << sql;
  // A new node key re-keys the device.
  EXPECT_EQ(Must(Register(11, "", 3)), r);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND node_key = ?2 AND disco_key = ?3",
                  {r.id, NodeKeyOf(11).String(), DiscoKeyOf(3).String()}),
            1);
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"org.device " + org_ + " " + r.id}));
}

// A device name in use pushes the stack to the next number, starting at 2. Stacks of VPN exits
// take their name from the exit instead of the gateway.
TEST_F(StackRegistrationTest, NamesAvoidTakenOnes) {
  // Upper case on purpose: "GW-EDGE" must block "gw-edge", as names are compared without regard to
  // case.
  Exec("UPDATE devices SET name = 'GW-EDGE' WHERE id = ?1", {MakeDevice(org_, DeviceSpec::Person())});
  const std::string vpn = MakeSealedVPNExit(gw_.ID, "Travel", "[Interface]\nPrivateKey = x\n");
  MakeSealedVPNExit(gw_.ID, "Second");
  const auto own = Must(Register(10));
  const auto travel = Must(Register(11, vpn));
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND name = 'gw-edge-2'", {own.id}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND name = 'gw-vpn-travel' AND shared_vpn_exit_id = ?2",
                  {travel.id, vpn}),
            1);
  // The configuration was stored sealed and comes back as the original text, line breaks included.
  EXPECT_EQ(travel.externalExit, (controlproto::ExternalExitConfig{"wireguard", "[Interface]\nPrivateKey = x\n"}));
  // With both "gw-edge" and "gw-edge-2" taken in this organisation, the search has to go on to 3.
  const std::string other_org = MakeOrg("beta").ID;
  Exec("UPDATE devices SET name = 'gw-edge' WHERE id = ?1", {MakeDevice(other_org, DeviceSpec::Person())});
  Exec("UPDATE devices SET name = 'gw-edge-2' WHERE id = ?1", {MakeDevice(other_org, DeviceSpec::Person())});
  const auto beta = Must(svc_->RegisterGatewayStack(ctx_, gw_, other_org, "", NodeKeyOf(13), DiscoKeyOf(1)));
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND name = 'gw-edge-3'", {beta.id}), 1);
}

// Two refusals that must leave no trace: a node key held by a person's device, and an exit of
// another gateway.
TEST_F(StackRegistrationTest, Refusals) {
  const std::string held = MakeDevice(org_, DeviceSpec::Person());
  Exec("UPDATE devices SET node_key = ?1 WHERE id = ?2", {NodeKeyOf(50).String(), held});
  const auto in_use = ProtoErrorOf(Register(50));
  EXPECT_EQ(in_use, (controlproto::Error{"node_key_in_use", "the node key is registered to another machine"}));
  EXPECT_EQ(in_use.HTTPStatus(), 409);

  const auto other = MakeEnrolledGateway({.name = "Other"}, 2, 2);
  const std::string foreign = MakeSealedVPNExit(other.ID, "Foreign");
  // Enrolling the second gateway queued events of its own, which would spoil the check for none
  // below.
  events_.Clear();
  // The message is the one for an organisation not served: servesStack refuses before the
  // transaction with its own message for exits is reached.
  EXPECT_EQ(ProtoErrorOf(Register(51, foreign)),
            (controlproto::Error{"not_serving", "this gateway does not serve the organization"}));
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE kind = 'gateway_stack'"), 0);
  EXPECT_TRUE(events_.Lines().empty());
}

// A failed address allocation comes before the insert, so neither a device nor an event may
// remain.
TEST_F(StackRegistrationTest, AnExhaustedRangeRefusesTheFirstRegistration) {
  // A /32 holds a single address, which leaves none to give to a stack.
  Exec("UPDATE org_settings SET ipv4_range = '100.64.0.0/32' WHERE org_id = ?1", {org_});
  const auto e = ErrorOf(Register(10));
  EXPECT_EQ(e.Status, 409);
  EXPECT_EQ(e.Code, "address_range_exhausted");
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE kind = 'gateway_stack'"), 0);
  EXPECT_TRUE(events_.Lines().empty());
}

// The control routes of a gateway agent, replies checked byte for byte.
TEST_F(StackRegistrationTest, ControlRoutesWriteTheWireForm) {
  testing::ControlDriver control(*svc_, bus_);
  const auto made = MakeGateway({.name = "Wire", .relay = true});
  const std::string id = made.Gateway.Gateway.ID;
  EXPECT_EQ(control.RegisterReply(ctx_, NodeTokenInputOf(made.Token, 3, 3)),
            (testing::ControlDriver::Reply{200, R"({"state":"registered","sharedNode":{"id":")" + id +
                                                     R"(","name":"Wire"}})"}));
  EXPECT_EQ(control.RegisterReply(ctx_, NodeTokenInputOf(made.Token, 4, 4)),
            (testing::ControlDriver::Reply{
                400, R"({"code":"node_already_enrolled","message":"this node token was already used by another machine"})"}));

  controlproto::Hostinfo hi = HostinfoOf("wire");
  const auto map = control.GatewayMapStacks(ctx_, MachineKeyOf(3), NodeKeyOf(3), hi);
  // The entry stack has an empty version, and the reply leaves that field out.
  EXPECT_EQ(map, (testing::ControlDriver::Reply{200, R"([{"kind":"entry","ref":")" + org_ + R"(","name":"alpha"}])"}));

  const std::string body = R"({"kind":"entry","ref":")" + org_ + R"(","nodeKey":")" + NodeKeyOf(30).String() +
                           R"(","discoKey":")" + DiscoKeyOf(30).String() + R"("})";
  const auto reply = control.Stack(ctx_, MachineKeyOf(3), body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string stack = Must(store().Org(org_).GetGatewayStack(
                                     ctx_, {.OrgID = org_, .SharedGatewayID = id, .SharedVPNExitID = ""}))
                                .ID;
  // The helper returns both addresses as "v4|v6", hence the split at the bar.
  const auto addrs = AddrsOf(stack);
  const std::string v4 = addrs.substr(0, addrs.find('|'));
  const std::string v6 = addrs.substr(addrs.find('|') + 1);
  EXPECT_EQ(reply.body, R"({"id":")" + stack + R"(","addresses":[")" + v4 + R"(",")" + v6 + R"("]})");

  const std::string vpn = MakeSealedVPNExit(id, "Travel", "client");
  // The first slash splits organisation from exit, so the exit ID would be the real one followed
  // by "/extra". The next body differs only in that suffix and succeeds, so the ref is what is
  // refused.
  const std::string vpn_body = R"({"kind":"shared_vpn","ref":")" + org_ + "/" + vpn + R"(/extra","nodeKey":")" +
                               NodeKeyOf(31).String() + R"("})";
  EXPECT_EQ(control.Stack(ctx_, MachineKeyOf(3), vpn_body).status, 400) << "the ref is cut at its first slash";
  // Has no disco key and is still accepted.
  const std::string vpn_ok = R"({"kind":"shared_vpn","ref":")" + org_ + "/" + vpn + R"(","nodeKey":")" +
                             NodeKeyOf(31).String() + R"("})";
  const auto vpn_reply = control.Stack(ctx_, MachineKeyOf(3), vpn_ok);
  ASSERT_EQ(vpn_reply.status, 200) << vpn_reply.body;
  // Only the end is compared, since the ID and addresses before it are generated.
  EXPECT_TRUE(vpn_reply.body.ends_with(R"(],"externalExit":{"type":"wireguard","config":"client"}})"))
      << vpn_reply.body;

  // A body without a node key is malformed and gets 400, whereas the next one is well formed but
  // names a kind this machine may not register, which gets 403.
  EXPECT_EQ(control.Stack(ctx_, MachineKeyOf(3), R"({"kind":"entry","ref":"x"})"),
            (testing::ControlDriver::Reply{400, R"({"code":"invalid_request","message":"invalid stack request"})"}));
  EXPECT_EQ(control.Stack(ctx_, MachineKeyOf(3), R"({"kind":"external_exit","ref":"x","nodeKey":")" +
                                                     NodeKeyOf(32).String() + R"("})"),
            (testing::ControlDriver::Reply{403, R"({"code":"registration_denied","message":"this machine may not do that"})"}));
  // The `true` disables the gateway; name and role are passed unchanged.
  Must(svc_->UpdateSharedGateway(ctx_, id, true, Superadmin().Actor(), GatewayInputOf({.name = "Wire", .relay = true})));
  // The same body that succeeded above now gets 401, so a stack already registered does not keep a
  // disabled gateway going.
  EXPECT_EQ(control.Stack(ctx_, MachineKeyOf(3), body),
            (testing::ControlDriver::Reply{401, R"({"code":"not_registered","message":"this gateway is disabled"})"}));
}

// The fixture's gateway enrolled with machine key 1, so the control calls use that key.
TEST_F(StackRegistrationTest, VPNStacksCarryTheExitConfiguration) {
  testing::ControlDriver control(*svc_, bus_);
  // The quotes inside the configuration check the JSON escaping, and "openvpn" checks that the
  // type is taken from the exit and not fixed to WireGuard.
  const std::string vpn = MakeSealedVPNExit(gw_.ID, "Travel", "client \"conf\"", "openvpn");
  const std::string body = R"({"kind":"shared_vpn","ref":")" + org_ + "/" + vpn + R"(","nodeKey":")" +
                           NodeKeyOf(40).String() + R"(","discoKey":")" + DiscoKeyOf(40).String() + R"("})";
  const auto reply = control.Stack(ctx_, MachineKeyOf(1), body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(R"(],"externalExit":{"type":"openvpn","config":"client \"conf\""}})"))
      << reply.body;
}

}  // namespace
}  // namespace kestramar::core
