/*
 * Runs the device changes of the service against a test database and compares the returned view or
 * refusal with the stored rows, audit records and events. The shared fixture creates one
 * organisation with its users, a network and a laptop, then clears the events so that a test sees
 * just its own. Most updates go through the admin; tests of rights build other principals. A
 * second fixture, derived from the first, calls renumbering inside a write of its own. Expected
 * times are computed from the fixture's clock, now_ms_.
 */
#include <string>
#include <vector>

#include "internal/core/addresses.h"
#include "internal/core/devices.h"
#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using testing::DeviceSpec;
using testing::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::AuditIs;

// One day in milliseconds, 24 * 3,600 * 1,000, for the quarantine and expiry times.
constexpr std::int64_t kDayMs = 86'400'000;

// The admin is an owner of the network "lab" but of no other network made by the tests, which is
// how they tell missing network ownership from missing rights.
class DeviceChangesTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it has to be checked
    // here before anything is built on it.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    owner_ = MakeUser(org_, "owner");
    admin_ = MakeUser(org_, "admin");
    alice_ = MakeUser(org_, "user");
    lab_ = MakeNetwork(org_, "lab", {{"user", admin_}});
    laptop_ = MakeDevice(org_, DeviceSpec::Person().OwnedBy(alice_).Named("alice-laptop"));
    // Must stay last: the set-up may have sent events of its own, and the tests compare whole
    // event lists.
    events_.Clear();
  }
  // The role is given apart from the user, so the caller must pass the role the user was made
  // with.
  authn::Principal Who(const std::string& role, const std::string& user) const {
    return OrgPrincipal(org_, role, user);
  }
  authn::Principal Admin() const { return Who("admin", admin_); }
  Result<DeviceView> Update(const std::string& id, const DeviceUpdate& u) {
    return svc_->UpdateDevice(ctx_, Admin(), id, u);
  }
  // "code field" of a refused update by the admin.
  std::string Refusal(const std::string& id, const DeviceUpdate& u) {
    auto r = Update(id, u);
    // A marker the tables compare with; it holds no space, unlike the "code field" form of a
    // refusal.
    if (r) return "passed";
    const Error* e = AsError(r.error());
    // A refusal with an empty field ends in a space, as in "device_name_taken ".
    return e ? e->Code + " " + e->Field : r.error().message();
  }
  // The column is pasted into the query, so it can be an expression that joins several columns,
  // such as name || '|' || blocked. A missing device gives an empty text, and a null column gives
  // "NULL".
  std::string Column(const std::string& id, const std::string& column) {
    auto rows = db::testing::Rows(db_->Writer(), "SELECT " + column + " FROM devices WHERE id = ?1", {id});
    return rows.empty() ? "" : rows[0];
  }
  // Each entry is the flag, a space and its stored JSON, sorted by flag so that the order of
  // insertion does not matter.
  std::vector<std::string> FlagsOf(const std::string& id) {
    return db::testing::Rows(db_->Writer(), "SELECT flag || ' ' || config FROM device_flags WHERE device_id = ?1 "
                                            "ORDER BY flag", {id});
  }
  // Inserted directly, since the tests need just a row that refers to the device. The id is fixed,
  // so call it once per test.
  void MakeOrgNode(const std::string& device) {
    Exec("INSERT INTO org_nodes (id, org_id, device_id, region_id, region, public_hostname, created_at, updated_at) "
         "VALUES ('node-1', ?1, ?2, 900, 'home', 'relay.example.test', 1, 1)",
         {org_, device});
  }

  std::string org_, owner_, admin_, alice_, lab_, laptop_;
};

// The owner has three rights without managing the device: rename it, expire its key and delete it.
// The steps build on each other, with the deletion last.
TEST_F(DeviceChangesTest, OwnerWithoutManagingMayRenameExpireAndDelete) {
  const auto alice = Who("user", alice_);
  auto renamed = Must(svc_->UpdateDevice(ctx_, alice, laptop_, {.Name = "my-laptop"}));
  EXPECT_EQ(renamed.Name, "my-laptop");
  EXPECT_FALSE(renamed.CanManage);
  const Error missing{403, "forbidden", "missing permission devices.manage", ""};
  // A field other than the name makes the update more than a rename, so the owner is told which
  // permission is missing.
  EXPECT_EQ(ErrorOf(svc_->UpdateDevice(ctx_, alice, laptop_, {.Approved = true})), missing);
  // A field counts as given even when it would change nothing, as Blocked = false does here. The
  // whole update is refused, so the allowed rename is not applied either.
  EXPECT_EQ(ErrorOf(svc_->UpdateDevice(ctx_, alice, laptop_, {.Name = "again", .Blocked = false})), missing);
  EXPECT_EQ(Column(laptop_, "name"), "my-laptop");

  Must(svc_->ExpireDeviceKey(ctx_, alice, laptop_));
  EXPECT_EQ(Column(laptop_, "key_expiry"), std::to_string(now_ms_));
  // An expiry equal to the current time already counts as expired.
  EXPECT_EQ(Must(svc_->GetDevice(ctx_, alice, laptop_)).State, "key_expired");
  Must(svc_->DeleteDevice(ctx_, alice, laptop_));
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1", {laptop_}), 0);
}

TEST_F(DeviceChangesTest, OthersAreRefusedAsTheirViewAllows) {
  const std::string bob = MakeUser(org_, "user");
  const std::string auditor = MakeUser(org_, "auditor");
  // Bob cannot see Alice's laptop: exactly like a missing device.
  EXPECT_EQ(ErrorOf(svc_->UpdateDevice(ctx_, Who("user", bob), laptop_, {.Name = "x"})).Status, 404);
  // The same status for an id that does not exist, so the answer does not reveal whether a hidden
  // device is there.
  EXPECT_EQ(ErrorOf(svc_->UpdateDevice(ctx_, Who("user", bob), "dev-none", {.Name = "x"})).Status, 404);
  EXPECT_EQ(ErrorOf(svc_->DeleteDevice(ctx_, Who("user", bob), laptop_)).Status, 404);
  // The auditor sees it and is told what it lacks.
  EXPECT_EQ(ErrorOf(svc_->ExpireDeviceKey(ctx_, Who("auditor", auditor), laptop_)).Code, "forbidden");
  // A network without the admin as owner: the admin can see the server in it but not manage it.
  const std::string office = MakeNetwork(org_, "office");
  const std::string server = MakeDevice(org_, DeviceSpec::Server(office));
  // The admin role alone is not enough for a network's device, and the code says so, where the
  // auditor above gets "forbidden".
  EXPECT_EQ(ErrorOf(Update(server, {.Name = "x"})).Code, "not_network_owner");
}

// The cases run one after another on the same laptop, so each starts from the name the last
// accepted one left.
TEST_F(DeviceChangesTest, Names) {
  // Holds the name that the last case tries to take.
  MakeDevice(org_, DeviceSpec::Phone().Named("taken"));
  struct Case {
    std::string given;
    std::string want;  // the stored name, or the refusal
  };
  // 55 characters is the longest name that passes and 56 is refused. Outer spaces are trimmed, but
  // upper case, dots, underscores and a leading dash are refused, not repaired.
  const Case cases[] = {
      {"web-01 ", "web-01"},
      {std::string(55, 'a'), std::string(55, 'a')},
      {"Web-01", "invalid_device_name name"},
      {"", "invalid_device_name name"},
      {"   ", "invalid_device_name name"},
      {"web.local", "invalid_device_name name"},
      {"web_01", "invalid_device_name name"},
      {"-web", "invalid_device_name name"},
      {std::string(56, 'a'), "invalid_device_name name"},
      {"taken", "device_name_taken "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto r = Update(laptop_, {.Name = c.given});
    if (r) {
      EXPECT_EQ(r->Name, c.want);
      EXPECT_EQ(Column(laptop_, "name"), c.want);
    } else {
      const Error* e = AsError(r.error());
      ASSERT_TRUE(e) << r.error().message();
      EXPECT_EQ(e->Code + " " + e->Field, c.want);
    }
  }
}

// Covers both parts of the kind step: which kinds may turn into which, and what the network and
// flags of a device forbid. Person devices here start as stationary_user and phones as otg_user.
TEST_F(DeviceChangesTest, KindChanges) {
  // The external exit in the table needs an existing device as its gateway.
  const std::string exit_host = MakeDevice(org_, DeviceSpec::Server(lab_));
  struct Case {
    const char* name;
    DeviceSpec spec;
    DeviceUpdate update;
    std::string want;  // "passed" and the kind stored, or the refusal
  };
  // The pairs differ in one field: a device in "lab" may turn mobile only when the same update
  // empties NetworkID, yet emptying Flags does not help, because the kind is written before the
  // flags are removed.
  const Case cases[] = {
      {"phone to fixed machine", DeviceSpec::Phone(), {.Kind = "stationary_user"}, "passed stationary_user"},
      {"phone to server", DeviceSpec::Phone(), {.Kind = "stationary_network"}, "invalid_kind kind"},
      {"server to person's kinds", DeviceSpec::Server(lab_), {.Kind = "stationary_user"}, "invalid_kind kind"},
      {"exit keeps its kind", DeviceSpec::Exit(exit_host), {.Kind = "otg_user"}, "invalid_kind kind"},
      {"unknown kind", DeviceSpec::Person(), {.Kind = "toaster"}, "invalid_kind kind"},
      {"same kind passes", DeviceSpec::Server(lab_), {.Kind = "stationary_network"}, "passed stationary_network"},
      {"in a network, staying there", DeviceSpec::Person(lab_), {.Kind = "otg_user"},
       "network_needs_stationary kind"},
      {"in a network, leaving it", DeviceSpec::Person(lab_), {.Kind = "otg_user", .NetworkID = ""},
       "passed otg_user"},
      {"flags block a mobile kind", DeviceSpec::Person().With({"exit"}), {.Kind = "otg_user"},
       "flags_require_stationary kind"},
      {"removing the flags too comes too late", DeviceSpec::Person().With({"exit"}),
       {.Kind = "otg_user", .Flags = std::vector<std::string>{}}, "flags_require_stationary kind"},
      // Flags are judged against the kind the update ends with.
      {"phone becomes fixed with flags", DeviceSpec::Phone(),
       {.Kind = "stationary_user", .Flags = std::vector<std::string>{"exit"}}, "passed stationary_user"},
      {"fixed becomes phone while adding flags", DeviceSpec::Person(),
       {.Kind = "otg_user", .Flags = std::vector<std::string>{"exit"}}, "flags_require_stationary kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for every case, so that no case depends on the kind or flags left by another.
    const std::string id = MakeDevice(org_, c.spec);
    const std::string before = Column(id, "kind");
    const std::string got = Refusal(id, c.update);
    if (got == "passed") {
      EXPECT_EQ(got + " " + Column(id, "kind"), c.want);
    } else {
      EXPECT_EQ(got, c.want);
      // A refusal must leave the stored kind as it was.
      EXPECT_EQ(Column(id, "kind"), before);
    }
  }
  // The device left its network in the same update.
  const std::string in_lab = MakeDevice(org_, DeviceSpec::Person(lab_));
  // The kind rule for networks passes because the update says "leave"; both results are then
  // checked, in the view and in the row.
  auto moved = Must(Update(in_lab, {.Kind = "otg_user", .NetworkID = ""}));
  EXPECT_FALSE(moved.Network);
  EXPECT_EQ(Column(in_lab, "network_id"), "NULL");
}

// Follows one server through replacing its flags. The stored exit configuration is there to show
// that a kept flag is not written again.
TEST_F(DeviceChangesTest, Flags) {
  const std::string node = MakeDevice(org_, DeviceSpec::Server(lab_).With({"entry", "exit"}),
                                      {.flag_configs = {{"exit", R"({"allowLan":true})"}}});
  MakeOrgNode(node);
  const std::string phone = MakeDevice(org_, DeviceSpec::Phone());
  using Flags = std::vector<std::string>;
  // One unknown name refuses the list, although "exit" beside it is valid.
  EXPECT_EQ(Refusal(node, {.Flags = Flags{"exit", "jump"}}), "invalid_flag flags");
  // The field is "flags" here, because setFlags refuses; the kind step gives the same code with
  // the field "kind".
  EXPECT_EQ(Refusal(phone, {.Flags = Flags{"exit"}}), "flags_require_stationary flags");
  Must(Update(phone, {.Flags = Flags{}}));  // empty passes for every kind
  // Leaving "entry" out of the list means removing it, which the org node prevents.
  EXPECT_EQ(ErrorOf(Update(node, {.Flags = Flags{"exit"}})),
            (Error{409, "device_is_org_node", "remove the org node before removing the entry flag", ""}));
  // Keeping "entry" while changing the others passes; kept flags keep
  // their configuration, new ones start empty.
  Must(Update(node, {.Flags = Flags{"entry", "exit", "wireguard", "wireguard"}}));
  EXPECT_THAT(FlagsOf(node), ElementsAre("entry {}", R"(exit {"allowLan":true})", "wireguard {}"));
  // Succeeds with the org node in place, as "entry" stays; the two other flags go together with
  // their configurations.
  Must(Update(node, {.Flags = Flags{"entry"}}));
  EXPECT_THAT(FlagsOf(node), ElementsAre("entry {}"));
}

// Settings of a flag need the flag itself; after that, the table checks which WireGuard settings
// pass and the exact form in which they are stored.
TEST_F(DeviceChangesTest, ExitAndWireGuardSettings) {
  const std::string plain = MakeDevice(org_, DeviceSpec::Person());
  EXPECT_EQ(Refusal(plain, {.ExitAllowLAN = true}), "exit_flag_missing exitAllowLan");
  // Even settings with nothing set are refused without the flag.
  EXPECT_EQ(Refusal(plain, {.WireGuard = WireGuardFlagConfig{}}), "wireguard_flag_missing wireguard");

  const std::string host = MakeDevice(org_, DeviceSpec::Person().With({"exit", "wireguard"}));
  EXPECT_TRUE(Must(Update(host, {.ExitAllowLAN = true})).ExitAllowLAN);
  EXPECT_FALSE(Must(Update(host, {.ExitAllowLAN = false})).ExitAllowLAN);
  struct Case {
    WireGuardFlagConfig given;
    std::string want;  // stored configuration, or the refusal
  };
  // 10,000 devices pass and 10,001 do not. Unset values are left out of the stored JSON, so the
  // first case gives an empty object. The endpoint is stored in lower case and without its final
  // dot.
  const Case cases[] = {
      {{0, "", 0}, "{}"},
      {{51820, "VPN.Example.Test.", 10000}, R"({"port":51820,"endpoint":"vpn.example.test","max_devices":10000})"},
      {{70000, "", 0}, "invalid_port wireguard.port"},
      {{-1, "", 0}, "invalid_port wireguard.port"},
      {{0, "", 10001}, "invalid_wireguard_max_devices wireguard.maxDevices"},
      {{0, "not a host!", 0}, "invalid_hostname wireguard.endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string got = Refusal(host, {.WireGuard = c.given});
    if (got == "passed") {
      // Compares the whole configuration text, so an extra key or another key order fails too.
      EXPECT_EQ(Count("SELECT count(*) FROM device_flags WHERE device_id = ?1 AND flag = 'wireguard' AND config = ?2",
                      {host, c.want}),
                1);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // The latest audit record belongs to the last case that passed, since the refused ones after it
  // write none. Its keys are in alphabetical order, unlike those of the stored configuration.
  EXPECT_THAT(AuditRows(org_, "device.update").back(),
              ::testing::HasSubstr(R"("wireguard":{"endpoint":"vpn.example.test","max_devices":10000,"port":51820})"));
}

// The rule refuses changes, not fields: the first update gives Kind, Flags and NetworkID with
// values that alter nothing and passes.
TEST_F(DeviceChangesTest, WireGuardDeviceKeepsKindFlagsAndNetwork) {
  const std::string wg = MakeDevice(org_, DeviceSpec::Person(), {.wireguard = "iphone"});
  Must(Update(wg, {.Name = "tv", .Kind = "stationary_user", .Approved = true, .Blocked = false,
                   .KeyExpiryDisabled = true, .Flags = std::vector<std::string>{}, .NetworkID = ""}));
  // Each update trips one of the three conditions alone, so dropping any of them from the check
  // fails here.
  for (const DeviceUpdate& u : {DeviceUpdate{.Kind = "otg_user"}, DeviceUpdate{.Flags = std::vector<std::string>{"exit"}},
                                DeviceUpdate{.NetworkID = lab_}}) {
    EXPECT_EQ(ErrorOf(Update(wg, u)),
              (Error{400, "wireguard_device", "a WireGuard device keeps its kind, has no flags and belongs to no network",
                     ""}));
  }
}

// Updates by the admin, who owns "lab" but not "office".
TEST_F(DeviceChangesTest, NetworkStep) {
  const std::string office = MakeNetwork(org_, "office");
  const std::string desk = MakeDevice(org_, DeviceSpec::Person());
  EXPECT_EQ(Must(Update(desk, {.NetworkID = lab_})).Network, (NetworkRef{lab_, "lab"}));
  EXPECT_EQ(Refusal(desk, {.NetworkID = "net-none"}), "invalid_network networkId");
  EXPECT_EQ(Refusal(desk, {.NetworkID = office}), "not_network_owner ");
  // The field is "networkId", since the network step refuses; the kind step uses the same code
  // with "kind".
  EXPECT_EQ(Refusal(MakeDevice(org_, DeviceSpec::Phone()), {.NetworkID = lab_}), "network_needs_stationary networkId");
}

// The steps share one laptop and build on each other: the approval withdrawn early on explains the
// state seen after unblocking.
TEST_F(DeviceChangesTest, ApprovalBlockAndKeyExpiry) {
  const std::string sessions[] = {InsertOIDCSession(org_, alice_, laptop_), InsertOIDCSession(org_, alice_, laptop_)};
  // A session of the same user without this device, to show that ending sessions goes by device
  // and not by user.
  const std::string elsewhere = InsertOIDCSession(org_, alice_);

  auto approved = Must(Update(laptop_, {.Approved = true}));
  EXPECT_EQ(Column(laptop_, "approved || '|' || approved_by"), "1|" + admin_);
  EXPECT_EQ(OIDCSessionState(org_, sessions[0]), "0||0|0");  // approving ends nothing

  Must(Update(laptop_, {.Approved = false}));
  EXPECT_EQ(Column(laptop_, "approved || '|' || approved_by"), "0|");
  // Both sessions of the laptop end with the reason of the change that ended them.
  EXPECT_EQ(OIDCSessionState(org_, sessions[0]), "1|device_unapproved|1|1");
  EXPECT_EQ(OIDCSessionState(org_, sessions[1]), "1|device_unapproved|1|1");
  EXPECT_EQ(OIDCSessionState(org_, elsewhere), "0||0|0");
  // The first org.device comes from approving. Withdrawing then sends one event per ended session
  // before its own org.device, four in all.
  EXPECT_THAT(events_.Kinds(), ElementsAre("org.device", "org.oidc_session.revoked", "org.oidc_session.revoked",
                                           "org.device"));

  // The earlier sessions have already ended, so blocking needs a live one to end.
  const std::string later = InsertOIDCSession(org_, alice_, laptop_);
  events_.Clear();
  EXPECT_EQ(Must(Update(laptop_, {.Blocked = true})).State, "blocked");
  EXPECT_EQ(OIDCSessionState(org_, later), "1|device_blocked|1|1");
  EXPECT_THAT(events_.Kinds(), ElementsAre("org.oidc_session.revoked", "org.device"));
  // Unblocking does not bring approval back, so the laptop returns to waiting for it.
  EXPECT_EQ(Must(Update(laptop_, {.Blocked = false})).State, "pending_approval");

  // Two hours, above the one-hour floor, so the setting is used as it stands.
  Exec("UPDATE org_settings SET node_key_ttl_s = 7200 WHERE org_id = ?1", {org_});
  auto on = Must(Update(laptop_, {.KeyExpiryDisabled = false}));
  EXPECT_EQ(on.KeyExpiry, FromMs(now_ms_ + 7'200'000));
  EXPECT_FALSE(Must(Update(laptop_, {.KeyExpiryDisabled = true})).KeyExpiry);
}

// First the record and events of updates that pass, then a refusal halfway, which must leave no
// trace in rows, events or audit.
TEST_F(DeviceChangesTest, AuditEventsAndRollback) {
  // The set-up may have left records of its own, so only those added after this count are
  // compared.
  const auto audited_before = AuditRecords(org_).size();
  Must(Update(laptop_, {}));
  // Sets the exit flag and configures it in the same update, which works because flags are stored
  // before their settings.
  Must(Update(laptop_, {.Name = "renamed", .Approved = true, .Flags = std::vector<std::string>{"exit"},
                        .NetworkID = lab_, .ExitAllowLAN = true}));
  const audit::Actor actor = Admin().Actor();
  auto records = AuditRecords(org_);
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(audited_before));
  EXPECT_THAT(records,
              ElementsAre(AuditIs({.action = "device.update", .actor = actor, .target_type = "device",
                                   .target_id = laptop_, .details = R"({"name":"alice-laptop"})"}),
                          AuditIs({.action = "device.update",
                                   .details = R"({"name":"alice-laptop","new_name":"renamed","approved":true,
                                     "flags":["exit"],"network_id":")" + lab_ + R"(","exit_allow_lan":true})"})));
  // The empty update sends org.device too. In the second one, the network step sends its event
  // before the final org.device.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.device " + org_ + " " + laptop_, "org.networks " + org_ + " " + lab_,
                                           "org.device " + org_ + " " + laptop_));

  // A later refusal leaves nothing of the earlier steps.
  events_.Clear();
  // The name and the block are written first; the WireGuard step then refuses, and the transaction
  // takes both back.
  EXPECT_EQ(Refusal(laptop_, {.Name = "other", .Blocked = true, .WireGuard = WireGuardFlagConfig{}}),
            "wireguard_flag_missing wireguard");
  EXPECT_EQ(Column(laptop_, "name || '|' || blocked"), "renamed|0");
  EXPECT_THAT(events_.Lines(), IsEmpty());
  EXPECT_EQ(AuditRecords(org_).size(), audited_before + 2);
}

// A device that others depend on cannot be deleted, even by the admin. The checks come before the
// first write, so no address is quarantined either.
TEST_F(DeviceChangesTest, DeletionRefusedForGatewaysAndHosts) {
  const std::string gateway = MakeDevice(org_, DeviceSpec::Server(lab_));
  MakeDevice(org_, DeviceSpec::Exit(gateway, lab_));
  const std::string host = MakeDevice(org_, DeviceSpec::Person().With({"wireguard"}));
  MakeDevice(org_, DeviceSpec::Phone(), {.wireguard = "android_tv", .wireguard_host = host});
  EXPECT_EQ(ErrorOf(svc_->DeleteDevice(ctx_, Admin(), gateway)).Code, "device_is_gateway");
  EXPECT_EQ(ErrorOf(svc_->DeleteDevice(ctx_, Admin(), host)).Code, "device_hosts_wireguard");
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id IN (?1, ?2)", {gateway, host}), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM ip_quarantine"), 0);
}

// Each case deletes a device that has an owner, a flag and a session, with a different key expiry,
// and checks everything a deletion leaves behind.
TEST_F(DeviceChangesTest, DeletionQuarantinesEndsSessionsAndTellsOthers) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> expiry;
    std::int64_t want_until;
  };
  // The quarantine lasts until the key expires, but at least one day: an expiry 1,000 ms ahead
  // still gives a full day. Without an expiry it is 365 days.
  const Case cases[] = {
      {"expiry 90 days ahead", now_ms_ + 90 * kDayMs, now_ms_ + 90 * kDayMs},
      {"expiry off", std::nullopt, now_ms_ + 365 * kDayMs},
      {"expiry past", now_ms_ - kDayMs, now_ms_ + kDayMs},
      {"expiry within a day", now_ms_ + 1000, now_ms_ + kDayMs},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "gone-" + std::to_string(++n);
    const std::string id = MakeDevice(org_, DeviceSpec::Person().OwnedBy(alice_).With({"exit"}).Named(name),
                                      {.key_expiry_ms = c.expiry});
    const std::string session = InsertOIDCSession(org_, alice_, id);
    const std::string addrs = AddrsOf(id);
    // AddrsOf joins both addresses as "ipv4|ipv6"; no address contains the bar, so the first one
    // is the split.
    const std::string ipv4 = addrs.substr(0, addrs.find('|')), ipv6 = addrs.substr(addrs.find('|') + 1);
    events_.Clear();
    Must(svc_->DeleteDevice(ctx_, Admin(), id));
    EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1", {id}), 0);
    // The flags go with the device, although the service does not delete them itself.
    EXPECT_EQ(Count("SELECT count(*) FROM device_flags WHERE device_id = ?1", {id}), 0);
    EXPECT_EQ(QuarantinedUntil(org_, ipv4), c.want_until);
    EXPECT_EQ(QuarantinedUntil(org_, ipv6), c.want_until);
    EXPECT_EQ(OIDCSessionState(org_, session), "1|device_deleted|1|1");
    // The order is that of the steps in the deletion. The relays event carries no id, hence the
    // space at its end.
    EXPECT_THAT(events_.Lines(), ElementsAre("org.oidc_session.revoked " + org_ + " " + session,
                                             "org.device " + org_ + " " + id, "relays " + org_ + " "));
    EXPECT_THAT(AuditRecords(org_).back(),
                AuditIs({.action = "device.delete", .actor = Admin().Actor(), .target_type = "device",
                         .target_id = id,
                         .details = R"({"name":")" + name + R"(","ipv4":")" + ipv4 + R"(","ipv6":")" + ipv6 +
                                    "\"}"}));
  }
}

// A device not marked ephemeral and an id that does not exist both give success and send nothing.
TEST_F(DeviceChangesTest, EphemeralDeletion) {
  const std::string kept = MakeDevice(org_, DeviceSpec::Phone());
  Must(svc_->DeleteEphemeralDevice(ctx_, org_, kept));
  Must(svc_->DeleteEphemeralDevice(ctx_, org_, "dev-none"));
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1", {kept}), 1);
  EXPECT_THAT(events_.Lines(), IsEmpty());

  const std::string gone = MakeDevice(org_, DeviceSpec::Phone().Named("temp"), {.ephemeral = true});
  const std::string addrs = AddrsOf(gone);
  Must(svc_->DeleteEphemeralDevice(ctx_, org_, gone));
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1", {gone}), 0);
  // The record names the system as actor and gives the reason, which is absent when a principal
  // deletes a device.
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "device.delete", .actor = audit::SystemActor(), .target_type = "device",
                       .target_id = gone,
                       .details = R"({"name":"temp","ipv4":")" + addrs.substr(0, addrs.find('|')) +
                                  R"(","ipv6":")" + addrs.substr(addrs.find('|') + 1) +
                                  R"(","reason":"ephemeral device disconnected"})"}));
}

// Adds the write that renumbering needs, since it takes a running transaction instead of opening
// one. The inherited tests are not repeated, because gtest registers them for the base fixture.
class RenumberTest : public DeviceChangesTest {
 protected:
  Result<std::int64_t> Renumber(const pools& p) {
    std::int64_t n = 0;
    // A refusal inside leaves through this write, so the changes already made for earlier devices
    // are undone with it.
    KM_TRY(store().Write(ctx_, [&](store::Tx& tx) -> Status {
      KM_ASSIGN_OR_RETURN(n, svc_->renumberDevices(ctx_, tx, org_, p));
      return base::Ok();
    }));
    return n;
  }
};

// Renumbers twice: first one device fits fully and the other not at all, then only the IPv6 range
// changes.
TEST_F(RenumberTest, KeepsWhatFitsAndQuarantinesWhatIsReplaced) {
  // Removes the laptop of the fixture, which would otherwise be counted and moved as well.
  Exec("DELETE FROM devices");
  const std::string a = DeviceAt(org_, "100.64.0.5", "fd00:1::5");
  const std::string b = DeviceAt(org_, "100.64.9.9", "fd00:2::9");
  events_.Clear();
  const pools p = addrPools("100.64.0.0/24", "fd00:1::/64", "", "");
  EXPECT_EQ(Must(Renumber(p)), 1);
  EXPECT_EQ(AddrsOf(a), "100.64.0.5|fd00:1::5");
  const std::string moved = AddrsOf(b);
  const std::string v4 = moved.substr(0, moved.find('|')), v6 = moved.substr(moved.find('|') + 1);
  EXPECT_TRUE(p.valid(Must(netip::Addr::Parse(v4)))) << moved;
  EXPECT_TRUE(p.valid(Must(netip::Addr::Parse(v6)))) << moved;
  EXPECT_EQ(QuarantinedUntil(org_, "100.64.9.9"), now_ms_ + 365 * kDayMs);
  EXPECT_EQ(QuarantinedUntil(org_, "fd00:2::9"), now_ms_ + 365 * kDayMs);
  // -1 stands for "not in quarantine"; an address still in use must not get there.
  EXPECT_EQ(QuarantinedUntil(org_, "100.64.0.5"), -1);
  EXPECT_THAT(events_.Lines(), ElementsAre("org.device " + org_ + " " + b));

  // Only the address that no longer fits is replaced.
  const pools v6_only = addrPools("100.64.0.0/24", "fd00:3::/64", "", "");
  // Both devices are counted, as neither IPv6 address lies in fd00:3::/64, while their IPv4
  // addresses still fit.
  EXPECT_EQ(Must(Renumber(v6_only)), 2);
  // The eleven characters are the IPv4 address and the bar, since the new IPv6 address is not
  // known in advance.
  EXPECT_EQ(AddrsOf(a).substr(0, 11), "100.64.0.5|");
  EXPECT_EQ(QuarantinedUntil(org_, "100.64.0.5"), -1);
  EXPECT_EQ(QuarantinedUntil(org_, "fd00:1::5"), now_ms_ + 365 * kDayMs);
}

// The refusal comes at the third device, after two were given new addresses, so this shows that
// the transaction undoes them.
TEST_F(RenumberTest, TooSmallARangeChangesNothing) {
  Exec("DELETE FROM devices");
  std::vector<std::string> before;
  for (int i = 1; i <= 3; ++i) {
    before.push_back(AddrsOf(DeviceAt(org_, "100.64.1." + std::to_string(i), "fd00:1::" + std::to_string(i))));
  }
  events_.Clear();
  // A /30 has two usable addresses for three devices.
  EXPECT_EQ(ErrorOf(Renumber(addrPools("10.0.0.0/30", "fd00:1::/64", "", ""))),
            (Error{409, "address_range_exhausted", "the new IPv4 range is too small for all devices", ""}));
  EXPECT_THAT(db::testing::Rows(db_->Writer(), "SELECT ipv4 || '|' || ipv6 FROM devices ORDER BY ipv4"),
              ::testing::ElementsAreArray(before));
  EXPECT_EQ(Count("SELECT count(*) FROM ip_quarantine"), 0);
  EXPECT_THAT(events_.Lines(), IsEmpty());
}

}  // namespace
}  // namespace kestramar::core
