/*
 * Tests the life of an external exit, from input check through create, update, move, registration
 * and delete, against a real store behind the service. The fixture gives each of its tests an
 * organisation with two gateways that differ in owner, network and reported capabilities. Tests
 * act through the service and then look past it: they read columns with SQL, and compare queued
 * events and audit records, so a change in write order or audit details shows up here.
 * Registration is driven with numbered keys, and the events are cleared before a step whose own
 * events matter.
 */
#include "internal/core/external_exits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/controlproto/errors.h"
#include "internal/core/exit_test_configs.h"
#include "internal/core/testing.h"
#include "internal/secrets/box.h"

namespace kestramar::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::AuditIs;
using testing::DeviceSpec;
using testing::Must;

constexpr const char* kWG = testing::kExitWireGuardConfig;
constexpr const char* kOVPN = testing::kExitOpenVPNConfig;

TEST(ParseAddrListTest, KeepsAddressesInOrderAndSkipsTheRest) {
  const auto got = parseAddrList({"fd7a:115c:a1e0::7", "", "not an address", "100.64.0.7", "100.64.0.0/10"});
  std::vector<std::string> texts;
  for (const auto& a : got) texts.push_back(a.ToString());
  EXPECT_THAT(texts, ElementsAre("fd7a:115c:a1e0::7", "100.64.0.7"));
  EXPECT_THAT(parseAddrList({}), IsEmpty());
}

// The two gateways cover both ways an exit is placed. gw_ belongs to a person and is in no
// network, so its exits take over the owner; gw2_ is a server in lab_, so its exits take the
// network and have no owner.
class ExternalExitsTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so without this test the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    lab_ = MakeNetwork(org_, "lab");
    // gw_ reports its capabilities and "exit" is among them. gw2_ reports none, which the input
    // check also accepts.
    gw_ = MakeDevice(org_, DeviceSpec::Person().Named("gw-one"), {.capabilities = {"exit", "ssh"}});
    gw2_ = MakeDevice(org_, DeviceSpec::Server(lab_).Named("gw-two"));
    // Drops the events queued by the set-up, so that a test sees only those of its own calls.
    events_.Clear();
  }
  // Leaving out the last argument gives the WireGuard configuration, while passing {} gives an
  // absent one, which on update means that the stored one stays. The two are easy to confuse in
  // the calls below.
  static ExternalExitInput InputOf(std::string name, std::string gateway, std::string type = "wireguard",
                                   std::optional<std::string> config = std::string(kWG)) {
    // The order follows the fields of ExternalExitInput. The last two, network and owner, stay
    // empty because check fills them.
    return {std::move(name), std::move(gateway), std::move(type), std::move(config), "", ""};
  }
  // The empty id makes the save a create; with an id the same call is an update.
  ExternalExitView Create(const std::string& name, const std::string& gateway) {
    return Must(svc_->SaveExternalExit(ctx_, Owner(org_), "", InputOf(name, gateway)));
  }
  // Table and column go into the SQL as text because identifiers cannot be bound, so a column may
  // also be an expression such as hex(config_enc). NULL comes back as the text "NULL", which keeps
  // it apart from an empty string.
  std::string Column(const std::string& table, const std::string& column, const std::string& id) {
    const std::string key = table == "devices" ? "id" : "device_id";
    return db::testing::Scalar(db_->Writer(),
                               "SELECT coalesce(" + column + ", 'NULL') FROM " + table + " WHERE " + key + " = ?1",
                               {id});
  }
  // One number yields both the node key and the disco key, so the same number again means the same
  // pair of keys.
  base::Result<controlproto::StackResponse> Register(const std::string& device, const std::string& exit, int key) {
    return svc_->RegisterExternalExitStack(ctx_, org_, device, exit, NodeKeyOf(key), DiscoKeyOf(key));
  }
  // Uses ADD_FAILURE because the ASSERT macros return without a value and so do not compile in a
  // function that returns one. The empty error handed back keeps the test running after the
  // failure is recorded.
  static controlproto::Error ControlErrorOf(const base::Result<controlproto::StackResponse>& r) {
    if (r) {
      ADD_FAILURE() << "expected a control error";
      return {};
    }
    const auto* e = controlproto::AsError(r.error());
    if (e == nullptr) {
      ADD_FAILURE() << "not a control error: " << r.error().message();
      return {};
    }
    return *e;
  }

  std::string org_, lab_, gw_, gw2_;
};

// Runs check alone, without saving. In the table an empty wanted error, with status 0, means the
// input must pass; otherwise the whole error has to match, including the field it names.
TEST_F(ExternalExitsTest, InputCheck) {
  const std::string phone = MakeDevice(org_, DeviceSpec::Phone());
  const std::string other_exit = MakeDevice(org_, DeviceSpec::Exit(gw_));
  const std::string no_exit_cap = MakeDevice(org_, DeviceSpec::Person(), {.capabilities = {"ssh"}});
  const Error bad_name{400, "invalid_device_name", "use lowercase letters, digits and dashes (max. 55)", "name"};
  const Error bad_gateway{400, "invalid_gateway", "the gateway must be a stationary device", "gatewayId"};
  std::string split_tunnel = kWG;
  split_tunnel.replace(split_tunnel.find("0.0.0.0/0"), 9, "10.0.0.0/8");
  struct Case {
    const char* what;
    ExternalExitInput in;
    bool creating;
    Error want;
  };
  // Each refused case has one thing wrong, so the expected error does not depend on the order of
  // the checks. The first case shows that the length is counted after trimming: 55 letters with
  // white space around them pass, 56 letters do not.
  const Case cases[] = {
      {"trimmed name, 55 characters", InputOf(" \t" + std::string(55, 'a') + "\n", gw_), true, {}},
      {"56 characters", InputOf(std::string(56, 'a'), gw_), true, bad_name},
      {"capital", InputOf("Exit", gw_), true, bad_name},
      {"two dashes", InputOf("a--b", gw_), true, bad_name},
      {"dot", InputOf("a.b", gw_), true, bad_name},
      {"leading dash", InputOf("-ab", gw_), true, bad_name},
      {"trailing dash", InputOf("ab-", gw_), true, bad_name},
      {"empty", InputOf("  ", gw_), true, bad_name},
      {"type", InputOf("x", gw_, "WireGuard"), true,
       {400, "invalid_external_exit_type", "type must be wireguard or openvpn", "type"}},
      {"create without config", InputOf("x", gw_, "openvpn", std::nullopt), true,
       {400, "invalid_external_exit_config", "a configuration is required", "config"}},
      {"update without config", InputOf("x", gw_, "openvpn", std::nullopt), false, {}},
      {"checker's text", InputOf("x", gw_, "wireguard", split_tunnel), true,
       {400, "invalid_external_exit_config", "AllowedIPs must contain 0.0.0.0/0 or ::/0", "config"}},
      {"openvpn", InputOf("x", gw_, "openvpn", kOVPN), true, {}},
      {"phone as gateway", InputOf("x", phone), true, bad_gateway},
      {"external exit as gateway", InputOf("x", other_exit), true, bad_gateway},
      {"missing gateway", InputOf("x", "dev-nope"), true, bad_gateway},
      {"no gateway", InputOf("x", ""), true, bad_gateway},
      {"capabilities without exit", InputOf("x", no_exit_cap), true,
       {400, "gateway_cannot_exit", "this gateway cannot run exits (Linux only)", "gatewayId"}},
      {"no capabilities reported yet", InputOf("x", gw2_), true, {}},
  };
  const auto q = store().Org(org_);
  // Takes a copy of each case because check changes its input: it trims the name and fills network
  // and owner.
  for (auto c : cases) {
    const auto st = c.in.check(ctx_, q, org_, c.creating);
    if (c.want.Status == 0) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.what;
    const Error* e = AsError(st.error());
    ASSERT_NE(e, nullptr) << c.what << ": " << st.error().message();
    EXPECT_EQ(*e, c.want) << c.what;
  }

  // The name is trimmed; network or owner come from the gateway.
  auto in = InputOf("  exit-1 ", gw_);
  // A value left by the caller must not survive. The gateway is in no network, so check has to
  // empty this field as well as set the owner.
  in.network = "stale";
  ASSERT_TRUE(in.check(ctx_, q, org_, true));
  EXPECT_EQ(in.Name, "exit-1");
  EXPECT_EQ(in.network, "");
  EXPECT_EQ(in.owner, Column("devices", "owner_user_id", gw_));
  auto in_lab = InputOf("exit-2", gw2_);
  ASSERT_TRUE(in_lab.check(ctx_, q, org_, true));
  EXPECT_EQ(in_lab.network, lab_);
  EXPECT_EQ(in_lab.owner, "");
}

// Covers what a create leaves behind: the answer, the device row, the sealed configuration, the
// events and the audit record.
TEST_F(ExternalExitsTest, CreateWritesTheDeviceAndTheSealedRow) {
  // A fixed clock, so that the times in the view and in the row can be compared exactly.
  now_ms_ = 1'700'000'100'000;
  const auto v = Must(svc_->SaveExternalExit(ctx_, Owner(org_), "", InputOf(" paris ", gw_)));
  EXPECT_EQ(v.Name, "paris");
  EXPECT_EQ(v.GatewayID, gw_);
  EXPECT_EQ(v.GatewayName, "gw-one");
  EXPECT_EQ(v.Type, "wireguard");
  EXPECT_FALSE(v.Registered);
  EXPECT_FALSE(v.LastSeen);
  EXPECT_EQ(v.CreatedAt, base::FromUnixMillis(1'700'000'100'000));
  EXPECT_EQ(v.UpdatedAt, v.CreatedAt);
  EXPECT_EQ(AddrsOf(v.ID), v.IPv4 + "|" + v.IPv6);
  EXPECT_TRUE(netip::Addr::Parse(v.IPv4) && netip::Addr::Parse(v.IPv4)->Is4());

  // A new exit is approved at once, by the acting user. Its node key is NULL and its disco key
  // empty, which is the state before registration; the empty disco key is the gap between the two
  // bars after NULL in the expected text.
  EXPECT_EQ(db::testing::Scalar(db_->Writer(),
                                "SELECT kind || '|' || coalesce(network_id, 'NULL') || '|' || owner_user_id || '|' || "
                                "approved || '|' || approved_by || '|' || host_capabilities || '|' || "
                                "coalesce(node_key, 'NULL') || '|' || disco_key || '|' || created_at || '|' || "
                                "updated_at FROM devices WHERE id = ?1",
                                {v.ID}),
            "external_exit|NULL|" + Column("devices", "owner_user_id", gw_) +
                "|1|owner-1|[]|NULL||1700000100000|1700000100000");
  EXPECT_EQ(Count("SELECT count(*) FROM device_flags WHERE device_id = ?1", {v.ID}), 0);
  const std::string sealed = db::testing::Scalar(
      db_->Writer(), "SELECT hex(config_enc) FROM external_exits WHERE device_id = ?1", {v.ID});
  // Hex uses two digits a byte, and the sealed form is 41 bytes longer than the text: a
  // configuration of 100 bytes would give 2 * 141 = 282 digits.
  EXPECT_EQ(sealed.size(), 2 * (std::string(kWG).size() + 41));

  // Both devices are announced, the exit first and then the gateway that has to run it.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.device " + org_ + " " + v.ID, "org.device " + org_ + " " + gw_));
  EXPECT_THAT(AuditRecords(org_).back(),
              (AuditIs({.action = "external_exit.create",
                                   .target_type = "device",
                                   .target_id = v.ID,
                                   .details = R"({"name":"paris","type":"wireguard","gateway_id":")" + gw_ +
                                              R"(","network_id":"","config_changed":true})"})));

  // In a network, the exit belongs to the network and has no owner.
  const auto in_lab = Create("lab-exit", gw2_);
  EXPECT_EQ(Column("devices", "network_id", in_lab.ID) + "|" + Column("devices", "owner_user_id", in_lab.ID),
            lab_ + "|NULL");
  // Names are unique among all devices of the organisation.
  EXPECT_EQ(ErrorOf(svc_->SaveExternalExit(ctx_, Owner(org_), "", InputOf("gw-two", gw_))),
            (Error{409, "device_name_taken", "another device has this name", ""}));
  EXPECT_EQ(ErrorOf(svc_->getExternalExit(ctx_, Owner(org_), "dev-nope")).Message, "external exit not found");

  // Listed by name.
  std::vector<std::string> names;
  // "paris" was created first but comes second, so the order is not that of creation.
  for (const auto& e : Must(svc_->ListExternalExits(ctx_, Owner(org_)))) names.push_back(e.Name);
  EXPECT_THAT(names, ElementsAre("lab-exit", "paris"));
}

// The steps build on each other: the exit is renamed, then changes its type to openvpn, and the
// last call relies on that stored type.
TEST_F(ExternalExitsTest, UpdateKeepsOrReplacesTheConfiguration) {
  const auto v = Create("paris", gw_);
  // The sealed bytes are kept as hex, so that later steps can tell whether the configuration was
  // written again.
  const std::string sealed_before = Column("external_exits", "hex(config_enc)", v.ID);
  // Moves the clock on, so that the time of the update differs from that of the create.
  now_ms_ += 5'000;
  events_.Clear();

  // Without a configuration: the sealed bytes stay; a rename is written.
  const auto renamed = Must(svc_->SaveExternalExit(ctx_, Owner(org_), v.ID, InputOf("lyon", gw_, "wireguard", {})));
  EXPECT_EQ(renamed.Name, "lyon");
  EXPECT_EQ(renamed.UpdatedAt, base::FromUnixMillis(now_ms_));
  EXPECT_EQ(Column("external_exits", "hex(config_enc)", v.ID), sealed_before);
  EXPECT_EQ(Column("devices", "updated_at", v.ID), std::to_string(now_ms_));
  // config_changed tells whether a configuration came with the request; a rename alone leaves it
  // false.
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "external_exit.update",
                       .details = R"({"name":"lyon","type":"wireguard","gateway_id":")" + gw_ +
                                  R"(","network_id":"","config_changed":false})"}));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.device " + org_ + " " + v.ID, "org.device " + org_ + " " + gw_));

  // A new type needs a new configuration; with one, the new text is sealed.
  EXPECT_EQ(ErrorOf(svc_->SaveExternalExit(ctx_, Owner(org_), v.ID, InputOf("lyon", gw_, "openvpn", {}))),
            (Error{400, "invalid_external_exit_config", "a new type needs a new configuration", "config"}));
  Must(svc_->SaveExternalExit(ctx_, Owner(org_), v.ID, InputOf("lyon", gw_, "openvpn", kOVPN)));
  EXPECT_NE(Column("external_exits", "hex(config_enc)", v.ID), sealed_before);
  EXPECT_EQ(Column("external_exits", "type", v.ID), "openvpn");

  EXPECT_EQ(ErrorOf(svc_->SaveExternalExit(ctx_, Owner(org_), "dev-nope", InputOf("x", gw_))),
            (Error{404, "not_found", "external exit not found", ""}));
  MakeDevice(org_, DeviceSpec::Person().Named("taken"));
  // The type equals the stored one by now, so the absent configuration is fine and the taken name
  // is the only reason to refuse.
  EXPECT_EQ(ErrorOf(svc_->SaveExternalExit(ctx_, Owner(org_), v.ID, InputOf("taken", gw_, "openvpn", {}))),
            (Error{409, "device_name_taken", "another device has this name", ""}));
}

// Permission is needed for the gateway the exit has now, and not just for the one the request
// names. Otherwise a manager could pull an exit away from a gateway outside the networks they
// manage.
TEST_F(ExternalExitsTest, TheStoredGatewayMustBeManagedToo) {
  // A network manager may manage gw2 (in lab), not gw (in no network).
  const std::string manager = MakeUser(org_);
  Exec("INSERT INTO network_managers (id, org_id, network_id, user_id, created_at) VALUES ('nm-x', ?1, ?2, ?3, 1)",
       {org_, lab_, manager});
  const auto v = Create("paris", gw_);
  // Taken before the refused save, to show that the refusal adds no audit record.
  const auto before = AuditActions(org_);
  EXPECT_EQ(ErrorOf(svc_->SaveExternalExit(ctx_, ManagerUser(org_, manager), v.ID, InputOf("paris", gw2_))).Code,
            "not_network_owner");
  EXPECT_EQ(Column("external_exits", "gateway_device_id", v.ID), gw_);
  EXPECT_EQ(AuditActions(org_), before);
  // Creating on the gateway it manages is allowed.
  EXPECT_TRUE(svc_->SaveExternalExit(ctx_, ManagerUser(org_, manager), "", InputOf("berlin", gw2_)));
  // Deleting follows the same rule: the stored gateway, which is in no network, decides.
  EXPECT_EQ(ErrorOf(svc_->DeleteExternalExit(ctx_, ManagerUser(org_, manager), v.ID)).Code, "not_network_owner");
}

// The keys belong to the tunnel stack on the old gateway, so a move clears them and the new
// gateway has to register its own.
TEST_F(ExternalExitsTest, MovingToAnotherGatewayUnregisters) {
  const auto v = Create("paris", gw_);
  ASSERT_TRUE(Register(gw_, v.ID, 41));
  EXPECT_TRUE(Must(svc_->getExternalExit(ctx_, Owner(org_), v.ID)).Registered);
  events_.Clear();

  const auto moved = Must(svc_->SaveExternalExit(ctx_, Owner(org_), v.ID, InputOf("paris", gw2_, "wireguard", {})));
  EXPECT_FALSE(moved.Registered);
  EXPECT_EQ(moved.GatewayName, "gw-two");
  // The inner coalesce is needed because joining NULL with || gives NULL for the whole text, which
  // would hide the disco key.
  EXPECT_EQ(Column("devices", "coalesce(node_key, 'NULL') || '|' || disco_key", v.ID), "NULL|");
  // Moved into the new gateway's network, without owner.
  EXPECT_EQ(Column("devices", "network_id", v.ID) + "|" + Column("devices", "owner_user_id", v.ID), lab_ + "|NULL");
  // A move announces three devices: the old gateway, which has to stop the tunnel, then the exit,
  // then the new gateway.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.device " + org_ + " " + gw_, "org.device " + org_ + " " + v.ID,
                                           "org.device " + org_ + " " + gw2_));
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "external_exit.update",
                       .details = R"({"name":"paris","type":"wireguard","gateway_id":")" + gw2_ +
                                  R"(","network_id":")" + lab_ + R"(","config_changed":false})"}));

  // The old gateway is refused even with the very keys it had registered before.
  EXPECT_EQ(ControlErrorOf(Register(gw_, v.ID, 41)),
            (controlproto::Error{"not_gateway", "this device is not the gateway of the external exit"}));
  EXPECT_TRUE(Register(gw2_, v.ID, 42));
  EXPECT_TRUE(Must(svc_->getExternalExit(ctx_, Owner(org_), v.ID)).Registered);
}

// Registration is how the gateway receives the opened configuration and the exit's addresses. It
// is allowed to the stored gateway alone and may be repeated.
TEST_F(ExternalExitsTest, StackRegistration) {
  const auto v = Create("paris", gw_);
  const auto audited = AuditActions(org_);
  events_.Clear();
  // An unknown exit and an exit of another gateway get the same code, so the answer does not tell
  // a device which exits exist.
  EXPECT_EQ(ControlErrorOf(Register(gw_, "dev-nope", 41)).code, "not_gateway");
  EXPECT_EQ(ControlErrorOf(Register(gw2_, v.ID, 41)).code, "not_gateway");

  now_ms_ += 1'000;
  const auto first = Must(Register(gw_, v.ID, 41));
  EXPECT_EQ(first.id, v.ID);
  std::vector<std::string> addrs;
  for (const auto& a : first.addresses) addrs.push_back(a.ToString());
  EXPECT_THAT(addrs, ElementsAre(v.IPv4, v.IPv6));
  ASSERT_TRUE(first.externalExit);
  // The answer holds the configuration in plain form, equal to the text given on create.
  EXPECT_EQ(*first.externalExit, (controlproto::ExternalExitConfig{"wireguard", kWG}));
  EXPECT_EQ(Column("devices", "node_key || '|' || disco_key || '|' || updated_at", v.ID),
            NodeKeyOf(41).String() + "|" + DiscoKeyOf(41).String() + "|" + std::to_string(now_ms_));
  // Only the exit is announced here; the gateway made the call itself.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.device " + org_ + " " + v.ID));

  // The same keys again: nothing written, nothing queued, the same answer.
  events_.Clear();
  now_ms_ += 1'000;
  // The optional lets the lambda hand out a result that has no value before the call.
  std::optional<base::Result<controlproto::StackResponse>> again;
  // Collects the SQL run during the call, which shows that no UPDATE was tried, and not just that
  // the row looks the same.
  const auto statements = StatementsOf([&] { again = Register(gw_, v.ID, 41); });
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, first);
  for (const auto& s : statements) EXPECT_EQ(s.find("UPDATE"), std::string::npos) << s;
  EXPECT_THAT(events_.Lines(), IsEmpty());
  // The clock moved twice by 1000, once before each registration, so one step back is the time of
  // the first.
  EXPECT_EQ(Column("devices", "updated_at", v.ID), std::to_string(now_ms_ - 1'000));

  // A node key of another device is refused; registration audits nothing.
  const std::string other = MakeDevice(org_, DeviceSpec::Person());
  // Gives key 77 to an unrelated device directly in the table, so that the exit's registration
  // meets a key already in use.
  Exec("UPDATE devices SET node_key = ?1 WHERE id = ?2", {NodeKeyOf(77).String(), other});
  EXPECT_EQ(ControlErrorOf(Register(gw_, v.ID, 77)),
            (controlproto::Error{"node_key_in_use", "the node key is registered to another machine"}));
  EXPECT_EQ(AuditActions(org_), audited);
}

// The sealed configuration is bound to the exit's id, so bytes copied into the row of another exit
// must not open there.
TEST_F(ExternalExitsTest, ASealedConfigurationOpensOnlyForItsExit) {
  const auto a = Create("paris", gw_);
  const auto b = Create("lyon", gw_);
  // Puts the sealed bytes of exit a into the row of exit b; the row of a is unchanged.
  Exec("UPDATE external_exits SET config_enc = (SELECT config_enc FROM external_exits WHERE device_id = ?1) "
       "WHERE device_id = ?2",
       {a.ID, b.ID});
  const auto r = Register(gw_, b.ID, 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "secrets: cannot decrypt value");
  // The same bytes still open for exit a, so the failure above comes from the id and not from
  // damaged data.
  EXPECT_TRUE(Register(gw_, a.ID, 51));
}

// A gateway cannot be deleted while an exit names it. The test goes through the refusal, the
// deletion of the exit and then that of the gateway.
TEST_F(ExternalExitsTest, DeletingTheExitFreesItsGateway) {
  const auto v = Create("paris", gw_);
  EXPECT_EQ(ErrorOf(svc_->DeleteDevice(ctx_, Owner(org_), gw_)),
            (Error{409, "device_is_gateway",
                   "the device is the gateway of an external exit; move or delete the exit first", ""}));
  events_.Clear();
  Must(svc_->DeleteExternalExit(ctx_, Owner(org_), v.ID));
  // The gateway comes first, then the exit, then a relay event for the whole organisation, whose
  // id part is empty.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.device " + org_ + " " + gw_, "org.device " + org_ + " " + v.ID,
                                           "relays " + org_ + " "));
  EXPECT_EQ(Count("SELECT count(*) FROM external_exits WHERE device_id = ?1", {v.ID}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1", {v.ID}), 0);
  // The record is that of an ordinary device deletion, with the addresses, and not an action of
  // its own for exits.
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "device.delete",
                       .target_type = "device",
                       .target_id = v.ID,
                       .details = R"({"name":"paris","ipv4":")" + v.IPv4 + R"(","ipv6":")" + v.IPv6 + R"("})"}));
  EXPECT_EQ(ErrorOf(svc_->DeleteExternalExit(ctx_, Owner(org_), v.ID)),
            (Error{404, "not_found", "external exit not found", ""}));
  Must(svc_->DeleteDevice(ctx_, Owner(org_), gw_));
}

}  // namespace
}  // namespace kestramar::core
