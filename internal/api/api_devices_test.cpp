// The mesh handlers through the API's router on a real database: devices
// and registrations, WireGuard devices, networks, pre-auth keys and
// organisation nodes, DNS; and the conversions behind them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/api/api_test_fixture.h"
#include "internal/api/convert_dns.h"
#include "internal/api/convert_mesh.h"
#include "internal/core/core.h"
#include "internal/secrets/ids.h"

namespace kestramar::api {
namespace {

namespace json = boost::json;
using db::testing::Must;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Tests the mesh and DNS side of the API, first through the converters alone and then through
// requests against a database. The converter tests build core records by hand and compare the
// resulting JSON, either as exact text through Text or by keys and values through Written; the
// device update is tested the other way, from JSON to the core type. The MeshTest cases act as an
// admin or a member of one organisation, on devices that Dev prepares. Requests in a test build on
// each other, and two tests count them up to a rate limit, so an additional call there changes the
// outcome.
template <class T>
std::string Text(const T& record) {
  std::string out;
  apigen::AppendJson(out, record);
  return out;
}
using api::testing::Keys;
using api::testing::Written;

// ---- Conversions.

TEST(MeshConvert, DevicePresence) {
  // The keys of a device with nothing set. The comparison below is exact, so a property that is
  // newly written for each device has to be added here, while an optional one belongs to the case
  // that sets it.
  const std::vector<std::string> kAlways = {
      "activeFlags", "agentOutdated", "agentVersion", "approved", "blocked",   "canManage", "capabilities",
      "createdAt",   "endpoints",     "ephemeral",    "flags",    "homeRelay", "hostname",  "id",
      "ipv4",        "ipv6",          "kind",         "name",     "online",    "os",        "osVersion",
      "state"};
  // Takes its argument by value and returns a new list, so kAlways stays as it is for the other
  // cases.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), kAlways.begin(), kAlways.end());
    return more;
  };
  core::DeviceView owned;
  owned.OwnerUserID = "u1";
  owned.OwnerEmail = "a@example.test";
  owned.OwnerName = "A";
  // The flag is set but nothing is said about the local network. The answer must then carry
  // exitAllowLan as false, while a device without the flag has no such key.
  core::DeviceView exit_no_lan;
  exit_no_lan.Flags = {"exit"};
  core::DeviceView wg_port;
  wg_port.Flags = {"wireguard"};
  wg_port.WireGuardFlag = core::WireGuardFlagConfig{.Port = 51820};
  // The configuration is present but empty, which must be written as {}. Together with the case
  // above it shows that the key depends on the configuration being there and not on its having a
  // port.
  core::DeviceView wg_empty;
  wg_empty.Flags = {"wireguard"};
  wg_empty.WireGuardFlag = core::WireGuardFlagConfig{};
  core::DeviceView stack;
  stack.InstanceGateway = "edge";
  stack.Network = core::NetworkRef{.ID = "n1", .Name = "lab"};
  // Five milliseconds after the epoch stands for any time that is set; the case looks at the
  // presence of the key and not at its value.
  stack.KeyExpiry = base::FromUnixMillis(5);
  stack.WireGuard = "iphone";
  struct Case {
    std::string name;
    core::DeviceView view;
    std::vector<std::string> keys;
  } cases[] = {
      {"a server without owner, flags or network", core::DeviceView{}, kAlways},
      {"an owned device", owned, with({"ownerEmail", "ownerName", "ownerUserId"})},
      {"exit flag without LAN access", exit_no_lan, with({"exitAllowLan"})},
      {"wireguard flag with a port", wg_port, with({"wireguardFlag"})},
      {"wireguard flag without values", wg_empty, with({"wireguardFlag"})},
      {"set optionals", stack, with({"instanceGateway", "network", "keyExpiry", "wireguard"})},
  };
  for (const auto& c : cases) {
    const json::object o = Written(deviceJSON(c.view));
    // The order of keys is left open, but a missing or additional key fails, and the name of the
    // case tells which one it was.
    EXPECT_THAT(Keys(o), UnorderedElementsAreArray(c.keys)) << c.name;
  }
  // The table above checks keys alone. Here the lists of an empty device are shown to be arrays,
  // so that a client can iterate over them without testing for null.
  const json::object bare = Written(deviceJSON(core::DeviceView{}));
  for (const char* list : {"capabilities", "endpoints", "flags", "activeFlags"}) {
    EXPECT_TRUE(bare.at(list).as_array().empty()) << list;
  }
  EXPECT_EQ(Written(deviceJSON(exit_no_lan)).at("exitAllowLan").as_bool(), false);
  EXPECT_EQ(json::serialize(Written(deviceJSON(wg_port)).at("wireguardFlag")), R"({"port":51820})");
  EXPECT_EQ(json::serialize(Written(deviceJSON(wg_empty)).at("wireguardFlag")), "{}");
}

TEST(MeshConvert, AgentOutdatedAgainstTheRelease) {
  // The table below is built around this version. ASSERT stops the test when the release changes,
  // because its expectations would then mean nothing; the versions in the table must be moved
  // along with it.
  ASSERT_EQ(releaseVersion(), "0.7.3");
  // A lower version is outdated, an equal one is not, and a leading v makes no difference. "0.8"
  // shows that a missing third part is accepted. "dev" and the empty string cannot be ordered and
  // do not count as outdated.
  const std::pair<const char*, bool> cases[] = {{"0.7.2", true}, {"0.7.3", false}, {"v0.7.3", false},
                                                {"0.8", false},  {"dev", false},   {"", false}};
  for (const auto& [version, outdated] : cases) {
    core::DeviceView v;
    v.AgentVersion = version;
    EXPECT_EQ(deviceJSON(v).AgentOutdated, outdated) << version;
  }
}

core::DeviceUpdate UpdateOf(std::string_view text) {
  apigen::DeviceUpdate in;
  // EXPECT, because the function returns a value. A text that does not decode is shown in the
  // message, and the conversion still runs on whatever was read.
  EXPECT_TRUE(apigen::DecodeJson(text, in)) << text;
  return fromDeviceUpdate(in);
}

TEST(MeshConvert, DeviceUpdateKeepsAbsenceApart) {
  // An empty list means "remove the flags" and must stay apart from an absent one, which means
  // "leave them alone". The handler test for device changes below relies on exactly this
  // difference.
  const auto empty_flags = UpdateOf(R"({"flags":[]})");
  ASSERT_TRUE(empty_flags.Flags.has_value());
  EXPECT_TRUE(empty_flags.Flags->empty());
  const auto none = UpdateOf(R"({"name":"x"})");
  // The four optionals are joined, so the check fails as soon as one of them is set although the
  // request gave just a name.
  EXPECT_FALSE(none.Flags || none.WireGuard || none.Blocked || none.NetworkID);
  const auto wg = UpdateOf(R"({"wireguard":{"port":51820},"networkId":""})");
  ASSERT_TRUE(wg.WireGuard && wg.NetworkID);
  EXPECT_EQ(*wg.WireGuard, (core::WireGuardFlagConfig{.Port = 51820}));
  // An empty network id arrives as a set value and not as an absent one, so that taking a device
  // out of its network can be told from not mentioning the network.
  EXPECT_EQ(*wg.NetworkID, "");
}

TEST(MeshConvert, ConnectionTestAnswers) {
  // Reachable is not a field of the result but follows from it: with a reason it is false, with a
  // path true. Latency is cut to whole microseconds and written in milliseconds: 1'234'567 ns
  // gives 1234 µs and so 1.234, and 999 ns gives 0. Rounding would give 1.235 and 0.001.
  const struct {
    core::ConnectionTest t;
    std::string want;
  } cases[] = {
      {{.Reason = "offline"}, R"({"reachable":false,"reason":"offline"})"},
      {{.Reason = "inactive"}, R"({"reachable":false,"reason":"inactive"})"},
      {{.Path = "direct", .Endpoint = "198.51.100.1:41641", .Latency = std::chrono::nanoseconds(1'234'567)},
       R"({"endpoint":"198.51.100.1:41641","latencyMs":1.234,"path":"direct","reachable":true})"},
      {{.Path = "relay", .Relay = "fra", .Latency = std::chrono::nanoseconds(999)},
       R"({"latencyMs":0,"path":"relay","reachable":true,"relay":"fra"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(connectionTestJSON(c.t)), c.want);
}

TEST(MeshConvert, WireGuardDeviceAndConfig) {
  core::WireGuardDevice d;
  d.Platform = "router";
  d.Kind = "network";
  // Without a leg, a network or a pickup, the matching keys must be missing altogether and not
  // written as null or empty.
  EXPECT_THAT(Keys(Written(wireGuardDeviceJSON(d))),
              ::testing::Not(::testing::AnyOf(::testing::Contains("leg"), ::testing::Contains("lan"),
                                              ::testing::Contains("lanAddress"),
                                              ::testing::Contains("pickupUntil"))));
  EXPECT_TRUE(Written(wireGuardDeviceJSON(d)).at("allowedSources").as_array().empty());

  // A leg that was reported but has no endpoint or handshake yet: the counters are written as zero
  // and the two unknown values are left out. 1000 ms after the epoch is the 00:00:01 in the
  // expected text.
  d.Leg = core::WireGuardLegStatus{.Leg = {}, .ReportedAt = base::FromUnixMillis(1000)};
  EXPECT_EQ(json::serialize(Written(wireGuardDeviceJSON(d)).at("leg")),
            R"({"reportedAt":"1970-01-01T00:00:01Z","rxBytes":0,"txBytes":0})");
  // An IPv6 address is written in brackets, since its own colons could not be told from the one
  // before the port.
  d.Leg->Leg.endpoint = Must(netip::AddrPort::Parse("[2001:db8::1]:51820"));
  d.Leg->Leg.lastHandshake = base::FromUnixMillis(2000);
  const json::object leg = Written(wireGuardDeviceJSON(d)).at("leg").as_object();
  EXPECT_EQ(leg.at("endpoint").as_string(), "[2001:db8::1]:51820");
  EXPECT_EQ(leg.at("lastHandshake").as_string(), "1970-01-01T00:00:02Z");

  // Neither a profile URL nor an expiry, as for a configuration that needs no pickup. The exact
  // text shows that both keys are left out.
  core::WireGuardConfig own{.Platform = "iphone", .Filename = "a.conf", .Conf = "[Interface]"};
  EXPECT_EQ(Text(wireGuardConfigJSON(own)),
            R"({"conf":"[Interface]","filename":"a.conf","platform":"iphone"})");
  own.ProfileURL = "https://k.example/api/v1/wireguard/profile/t";
  // 900'000 ms are fifteen minutes after the epoch. The pickup adds two keys, the URL and the time
  // until which it works.
  own.ExpiresAt = base::FromUnixMillis(900'000);
  EXPECT_THAT(Keys(Written(wireGuardConfigJSON(own))),
              UnorderedElementsAreArray({"conf", "filename", "platform", "expiresAt", "profileUrl"}));
}

TEST(MeshConvert, AttachmentDisposition) {
  // A name made of plain token characters stays unquoted; a space or an empty name calls for
  // quotes, and inside them a quote or backslash gets a backslash before it. Carriage return and
  // line feed are dropped, so the name "x\r\nSet-Cookie: y.mobileconfig" remains part of this one
  // header and cannot begin another.
  const std::pair<const char*, const char*> cases[] = {
      {"phone.mobileconfig", "attachment; filename=phone.mobileconfig"},
      {"my phone.mobileconfig", R"(attachment; filename="my phone.mobileconfig")"},
      {"a\"b\\c.mobileconfig", R"(attachment; filename="a\"b\\c.mobileconfig")"},
      {"x\r\nSet-Cookie: y.mobileconfig", R"(attachment; filename="xSet-Cookie: y.mobileconfig")"},
      {"", R"(attachment; filename="")"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(attachmentDisposition(name), want) << name;
}

TEST(MeshConvert, AuthKeyStatusAtNow) {
  const std::int64_t now = 1'700'000'000'000;
  // Builds a key from the four values that decide its status. The times are milliseconds, like
  // `now`, so now + 1 is the shortest time a key can still be valid.
  auto key = [&](std::int64_t reusable, std::int64_t uses, std::int64_t expires,
                 std::optional<std::int64_t> revoked) {
    core::AuthKeyView k;
    k.Reusable = reusable;
    k.UseCount = uses;
    k.ExpiresAt = expires;
    k.RevokedAt = revoked;
    return k;
  };
  // The use count matters for single-use keys: five uses leave a reusable key active, one use
  // makes the other "used". Revocation comes before expiry, as the key that expired at now - 10
  // and was revoked at now - 5 shows. Expiry is inclusive: a key whose time equals now is already
  // expired.
  const struct {
    std::string name;
    core::AuthKeyView k;
    std::string want;
  } cases[] = {
      {"reusable used 5 times", key(1, 5, now + 1, std::nullopt), "active"},
      {"single use unused", key(0, 0, now + 1, std::nullopt), "active"},
      {"single use used once", key(0, 1, now + 1, std::nullopt), "used"},
      {"revoked after expiry", key(1, 0, now - 10, now - 5), "revoked"},
      {"expiry at the current millisecond", key(1, 0, now, std::nullopt), "expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(authKeyStatus(c.k, base::FromUnixMillis(now)), c.want) << c.name;
  core::AuthKeyView unreadable = key(1, 0, now, std::nullopt);
  // Stored flags that cannot be read as JSON must not break the answer for the key; they are shown
  // as an empty list.
  unreadable.RequestedFlags = "not json";
  EXPECT_TRUE(Written(authKeyJSON(unreadable, base::FromUnixMillis(now))).at("flags").as_array().empty());
}

TEST(MeshConvert, OrgNodeRelayReady) {
  sqlcgen::ListOrgNodesRow n;
  // Ready needs both, the relay switched on and a certificate present. The third case has a
  // certificate left from before, for example, and is still not ready because the relay is off.
  const struct {
    std::int64_t relay;
    std::string cert;
    bool ready;
  } cases[] = {{1, "", false}, {1, "pem", true}, {0, "pem", false}};
  for (const auto& c : cases) {
    // The same row is used throughout, so both deciding fields are set in each round.
    n.RelayEnabled = c.relay;
    n.RelayCert = c.cert;
    EXPECT_EQ(orgNodeJSON(n).RelayReady, c.ready) << c.relay << c.cert;
  }
}

TEST(DNSConvert, ZonesAndSubscriptions) {
  core::ExternalZoneView z;
  // The stored view says "ok" and delegated although the challenge zone is off. The converter must
  // hold both back, so that old results are not shown for something that is not in use.
  z.Wildcard = "ok";
  z.ACMEDelegated = true;
  EXPECT_FALSE(zoneJSON(z).Wildcard.has_value());
  EXPECT_FALSE(zoneJSON(z).AcmeDelegated) << "no delegation while the challenge zone is off";
  EXPECT_FALSE(zoneJSON(z).AcmeTarget.has_value());
  // The second argument says that the challenge zone is on. The same view now shows its stored
  // wildcard state, so the lines above hid the value and did not lose it.
  EXPECT_EQ(zoneJSON(z, true).Wildcard, apigen::ExternalZoneWildcard("ok"));

  // A subscription for the whole organisation has no team or user. The exact key list shows that
  // their ids are left out and not written as empty strings.
  core::FilterSubscriptionView org_wide{
      .ID = "s", .FilterListID = "l", .FilterListName = "ads", .Scope = "org"};
  EXPECT_THAT(Keys(Written(filterSubscriptionJSON(org_wide))),
              UnorderedElementsAreArray({"createdAt", "filterListId", "filterListName", "id", "scope"}));

  // With nothing set, a domain still writes its lists and its resource fields. An id for a zone is
  // not among the keys, because an internal domain has none.
  core::DomainView d;
  EXPECT_THAT(Keys(Written(domainJSON(d))),
              UnorderedElementsAreArray({"createdAt", "fqdn", "id", "injectHeaders", "internalOnly", "kind",
                                         "publicPaths", "resourceId", "resourceName"}));
}

// ---- Handlers.

class MeshTest : public testing::OrgHandlerTest {
 protected:
  // A device with a UUID id (the paths need one) and its flags.
  std::string Dev(core::testing::DeviceSpec spec, DeviceTraits t = {}) {
    // The flags are taken out before the device is made, so that no flag rows are written under
    // the id that is about to change. clear() then gives the moved-from list a known, empty state.
    const std::vector<std::string> flags = std::move(spec.flags);
    spec.flags.clear();
    const std::string old_id = MakeDevice(org_, spec, t);
    const std::string id = secrets::NewID();
    // The rename comes before the flag rows, which are inserted under the new id. Inserted
    // earlier, they would point to the old one.
    Exec("UPDATE devices SET id = ?1 WHERE id = ?2", {id, old_id});
    for (const auto& f : flags) {
      Exec(
          "INSERT INTO device_flags (org_id, device_id, flag, config, created_at) VALUES (?1, ?2, ?3, '{}', "
          "1)",
          {org_, id, f});
    }
    return id;
  }
};

TEST_F(MeshTest, DeviceListAndChanges) {
  const std::string mine = Dev(core::testing::DeviceSpec::Person().OwnedBy(member_));
  const json::array seen = As(member_auth_, "GET", "/org/devices").json().as_array();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].at("id").as_string(), mine);
  EXPECT_TRUE(seen[0].at("capabilities").as_array().empty());
  EXPECT_EQ(seen[0].at("ownerUserId").as_string(), member_);

  const Reply renamed = As(member_auth_, "PATCH", "/org/devices/" + mine, R"({"name":"laptop"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.str("name"), "laptop");
  // Renaming is allowed to the owner, as just shown, while blocking is not. One forbidden field is
  // enough to refuse the request as a whole, even though the other field is permitted.
  const Reply blocked =
      As(member_auth_, "PATCH", "/org/devices/" + mine, R"({"name":"laptop2","blocked":true})");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.code(), "forbidden");

  // The request says nothing about the local network, so the flag comes with exitAllowLan false.
  // Opening the LAN takes an explicit choice.
  const Reply flagged = As(admin_auth_, "PATCH", "/org/devices/" + mine, R"({"flags":["exit"]})");
  EXPECT_EQ(json::serialize(flagged.json().at("flags")), R"(["exit"])") << flagged.body;
  EXPECT_EQ(flagged.json().at("exitAllowLan").as_bool(), false);
  // A change that names no flags must leave them in place; the empty list in the next request is
  // what removes them.
  EXPECT_EQ(json::serialize(
                As(admin_auth_, "PATCH", "/org/devices/" + mine, R"({"name":"laptop"})").json().at("flags")),
            R"(["exit"])");
  EXPECT_TRUE(As(admin_auth_, "PATCH", "/org/devices/" + mine, R"({"flags":[]})")
                  .json()
                  .at("flags")
                  .as_array()
                  .empty());

  // The member may expire the key of an owned device. The device stays in the list and can still
  // be read, with the new state, until it is deleted below.
  EXPECT_EQ(As(member_auth_, "POST", "/org/devices/" + mine + "/expire-key").status, 204);
  EXPECT_EQ(As(member_auth_, "GET", "/org/devices/" + mine).str("state"), "key_expired");
  const Reply gone = As(member_auth_, "DELETE", "/org/devices/" + mine);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(As(member_auth_, "GET", "/org/devices/" + mine).code(), "not_found");
}

TEST_F(MeshTest, ConnectionTests) {
  const std::string pending = Dev(core::testing::DeviceSpec::Person().OwnedBy(member_), {.approved = false});
  const std::string active = Dev(core::testing::DeviceSpec::Person().OwnedBy(member_));
  // The hook holds this set by reference, so inserting an id later changes the answer without
  // setting the hook again. The set must therefore live as long as requests are being made.
  std::set<std::string> online;
  svc_->Online = [&](const std::string& id) { return online.contains(id); };
  auto test = [&](const std::string& id) {
    return As(member_auth_, "POST", "/org/devices/" + id + "/test-connection");
  };

  EXPECT_EQ(test(active).body, "{\"reachable\":false,\"reason\":\"offline\"}\n");
  // This device is not online either, yet the answer is "inactive". The approval is looked at
  // first, so the reason names what the owner has to act on.
  EXPECT_EQ(test(pending).body, "{\"reachable\":false,\"reason\":\"inactive\"}\n");
  online.insert(active);
  const json::object direct = test(active).json().as_object();
  EXPECT_THAT(Keys(direct), UnorderedElementsAreArray({"reachable", "path", "endpoint", "latencyMs"}));
  EXPECT_EQ(direct.at("path").as_string(), "direct");
  // to_number is used because the number may be parsed as an integer or as a double, depending on
  // how 5 was written.
  EXPECT_EQ(direct.at("latencyMs").to_number<double>(), 5.0);

  // The device is still online, so the refusal comes from the missing pinger alone: without one
  // there is nothing to test the connection from, and the answer is a conflict and not
  // "unreachable".
  svc_->SetGatewayPinger(nullptr);
  const Reply none = test(active);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.code(), "no_builtin_gateway");
}

TEST_F(MeshTest, Registrations) {
  const auto reg = Must(svc_->Register(ctx_, RegisterInputOf(1, 1, "laptop")));
  const std::string code = reg.userCode;
  // Sent without credentials: the code itself opens this look-up, so a user can see what is about
  // to be approved.
  const Reply looked = Call("GET", "/api/v1/public/device-registrations/" + code);
  EXPECT_EQ(looked.status, 200) << looked.body;
  EXPECT_EQ(looked.str("hostname"), "laptop");
  EXPECT_EQ(looked.str("userCode"), code);

  // The user who approves becomes the owner and the device is active at once. The code is used up
  // by this, which the next look-up shows.
  const Reply approved = As(member_auth_, "POST", "/me/device-registrations/" + code + "/approve");
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.str("ownerUserId"), member_);
  EXPECT_EQ(approved.str("state"), "active");
  EXPECT_EQ(Call("GET", "/api/v1/public/device-registrations/" + code).code(), "not_found");

  const std::string second = Must(svc_->Register(ctx_, RegisterInputOf(2, 2))).userCode;
  const Reply denied = As(member_auth_, "POST", "/me/device-registrations/" + second + "/deny");
  EXPECT_EQ(denied.status, 204);
  EXPECT_EQ(denied.body, "");
  // A denied registration is gone as well, so denying it twice gives not_found and not a second
  // 204.
  EXPECT_EQ(As(member_auth_, "POST", "/me/device-registrations/" + second + "/deny").code(), "not_found");

  // Two look-ups and one approval so far from this address; the limit is
  // 30 within a minute, whatever the code.
  int last = 0;
  // The three requests counted before and these 27 make 30, so the last one is still answered with
  // 404. The two denials are not part of the count; if they were, the limit would be reached
  // inside the loop.
  for (int i = 0; i < 27; ++i) last = Call("GET", "/api/v1/public/device-registrations/ABCD-EFGH").status;
  EXPECT_EQ(last, 404);
  // The 31st request is refused before the code is looked at: the answer is 429 and not the 404
  // this denied code would otherwise get.
  const Reply limited = Call("GET", "/api/v1/public/device-registrations/" + second);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "rate_limited");
}

TEST_F(MeshTest, NetworksAndKeys) {
  const Reply made = As(admin_auth_, "POST", "/org/networks", R"({"name":"lab","description":""})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.str("id");
  EXPECT_EQ(made.json().at("managers").as_array().size(), 1U);
  // The request names no managers, so the creator becomes the one manager. Without that an admin
  // could make a network and not be able to manage it.
  EXPECT_EQ(made.json().at("managers").at(0).at("id").as_string(), admin_);

  const Reply detail = As(admin_auth_, "GET", "/org/networks/" + id);
  EXPECT_TRUE(detail.json().at("devices").as_array().empty()) << detail.body;
  const std::string server = Dev(core::testing::DeviceSpec::Server(id));
  // Asks the API anew on each call, so that a change of the hook is seen. Reading index 0 needs
  // the one device that was just put into the network.
  const auto online_of = [&] {
    return As(admin_auth_, "GET", "/org/networks/" + id).json().at("devices").at(0).at("online").as_bool();
  };
  EXPECT_FALSE(online_of()) << "no hook: offline";
  svc_->Online = [&](const std::string& device) { return device == server; };
  EXPECT_TRUE(online_of());
  Exec("DELETE FROM devices WHERE id = ?1", {server});
  // This update leaves managers out and must keep the creator. The update further down sends an
  // empty list instead, and that one does remove the managers.
  EXPECT_EQ(As(admin_auth_, "PUT", "/org/networks/" + id, R"({"name":"lab","description":"x"})")
                .json()
                .at("managers")
                .as_array()
                .size(),
            1U);

  // The expiry has to lie after the store's clock. The WireGuard test below shows that clock at
  // 2023-11-14T22:13:20Z, so the key is valid for another 1 hour, 46 minutes and 40 seconds and is
  // reported as active.
  const std::string body = fmt::format(
      R"({{"description":"ci","reusable":false,"ephemeral":true,"expiresAt":"2023-11-15T00:00:00Z","flags":[],"networkId":"{}"}})",
      id);
  const Reply key = As(admin_auth_, "POST", "/org/auth-keys", body);
  ASSERT_EQ(key.status, 201) << key.body;
  const json::object created = key.json().as_object();
  EXPECT_FALSE(created.at("token").as_string().empty());
  const std::string key_id(created.at("authKey").at("id").as_string());
  EXPECT_EQ(created.at("authKey").at("status").as_string(), "active");
  const Reply got = As(admin_auth_, "GET", "/org/auth-keys/" + key_id);
  // The token is part of the answer on creation and is not given again. The raw body is searched,
  // so a field of any name containing the word would be found too.
  EXPECT_EQ(got.body.find("token"), std::string::npos);
  EXPECT_EQ(As(admin_auth_, "POST", "/org/auth-keys/" + key_id + "/revoke").status, 204);
  EXPECT_EQ(As(admin_auth_, "GET", "/org/auth-keys").json().at(0).at("status").as_string(), "revoked");

  EXPECT_TRUE(
      As(admin_auth_, "PUT", "/org/networks/" + id, R"({"name":"lab","description":"x","managers":[]})")
          .json()
          .at("managers")
          .as_array()
          .empty());
  // Without managers only owners manage it; its keys go with it.
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/networks/" + id).code(), "not_network_owner");
}

TEST_F(MeshTest, OrgNodes) {
  // Both devices carry the entry flag. Were the second one unsuitable, the update below might be
  // refused for that reason and would say nothing about whether the device can change.
  const std::string first = Dev(core::testing::DeviceSpec::Person().OwnedBy(admin_).With({"entry"}));
  const std::string second = Dev(core::testing::DeviceSpec::Person().OwnedBy(admin_).With({"entry"}));
  const auto input = [](const std::string& device, const std::string& region) {
    return fmt::format(
        R"({{"deviceId":"{}","relayEnabled":true,"entryEnabled":true,"region":"{}","publicHostname":"n.example.com","relayPort":443,"stunPort":3478}})",
        device, region);
  };
  const Reply made = As(admin_auth_, "POST", "/org/nodes", input(first, "home"));
  ASSERT_EQ(made.status, 201) << made.body;
  // The relay is enabled in the request, but the new node has no certificate yet, so by the rule
  // tested in OrgNodeRelayReady it is not ready.
  EXPECT_EQ(made.json().at("relayReady").as_bool(), false);
  // The update names the other device and another region. The device of a node is fixed at
  // creation, so the first must stay and just the region may change, without an error for the
  // ignored field.
  const Reply moved = As(admin_auth_, "PUT", "/org/nodes/" + made.str("id"), input(second, "office"));
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.str("deviceId"), first);
  EXPECT_EQ(moved.str("region"), "office");
  EXPECT_EQ(As(admin_auth_, "GET", "/org/nodes").json().as_array().size(), 1U);
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/nodes/" + made.str("id")).status, 204);
}

TEST_F(MeshTest, WireGuardDevices) {
  const std::string gw = MakeInstanceGateway({.name = "builtin"});
  // Turns the gateway into the built-in one with WireGuard and a public address directly in the
  // table. The configurations requested below need a gateway that clients can reach.
  Exec(
      "UPDATE shared_gateways SET builtin = 1, wireguard_enabled = 1, public_addresses = ?1, "
      "wireguard_max_devices = 200 WHERE id = ?2",
      {R"(["198.51.100.7"])", gw});
  // The public half of a key pair that the client made itself. The server never receives the
  // private half and cannot hand out a complete configuration.
  const std::string key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  const Reply own = As(member_auth_, "POST", "/me/wireguard-devices",
                       fmt::format(R"({{"platform":"android_tv","clientPublicKey":"{}"}})", key));
  ASSERT_EQ(own.status, 201) << own.body;
  EXPECT_EQ(own.json().at("device").at("ownKey").as_bool(), true);
  // With the client's own key nothing in the configuration is secret, so there is no pickup link
  // and no expiry.
  EXPECT_THAT(Keys(own.json().at("config").as_object()),
              UnorderedElementsAreArray({"conf", "filename", "platform"}));
  const std::string own_id(own.json().at("device").at("device").at("id").as_string());
  // Fetched twice on purpose: this configuration can be read repeatedly, in contrast to the one
  // with a generated key further down, which is gone after a single pickup.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(As(member_auth_, "GET", "/org/devices/" + own_id + "/wireguard/config").status, 200);

  // No key is sent, so the server makes the pair. The private key can then be picked up once,
  // through the profile URL, within a limited time.
  const Reply phone = As(member_auth_, "POST", "/me/wireguard-devices", R"({"platform":"iphone"})");
  ASSERT_EQ(phone.status, 201) << phone.body;
  const json::object config = phone.json().at("config").as_object();
  const std::string url(config.at("profileUrl").as_string());
  const std::string phone_id(phone.json().at("device").at("device").at("id").as_string());
  EXPECT_EQ(config.at("expiresAt").as_string(), "2023-11-14T22:28:20Z") << "15 minutes after the store's now";
  // The URL begins with the public address of the instance, while the test calls the router
  // directly, so just the path is kept.
  const std::string path = url.substr(url.find("/api/v1/"));

  // Not the owner: the device may be seen, its configuration not.
  for (const auto& [method, suffix] : {std::pair{"GET", "/wireguard/config"},
                                       std::pair{"POST", "/wireguard/config"}, std::pair{"POST", "/renew"}}) {
    EXPECT_EQ(As(admin_auth_, method, "/org/devices/" + phone_id + suffix).code(), "not_device_owner")
        << suffix;
  }

  // Called without credentials, as a phone opening the link would do: the token in the path takes
  // their place. That is why the answer must not be cached and why the link works a single time.
  const Reply profile = Call("GET", path);
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(profile.headers.Get("Content-Type"), "application/x-apple-aspen-config");
  EXPECT_THAT(std::string(profile.headers.Get("Content-Disposition")),
              ::testing::StartsWith("attachment; filename="));
  EXPECT_EQ(profile.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(profile.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(profile.body.find("<plist"), std::string::npos);
  EXPECT_EQ(Call("GET", path).code(), "config_gone");
  // The pickup through the link also used up the configuration for the owner's own request. Both
  // ways lead to the same one-time pickup.
  EXPECT_EQ(As(member_auth_, "GET", "/org/devices/" + phone_id + "/wireguard/config").code(), "config_gone");

  // A rotation without a body makes a new pair (and a new pickup).
  http::Headers h;
  h.Add(member_auth_.first, member_auth_.second);
  h.Add("X-Kestramar-CSRF", "1");
  http::Request no_body("POST", "/api/v1/org/devices/" + phone_id + "/wireguard/config", h, "");
  const Reply rotated = Send(no_body);
  EXPECT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_TRUE(rotated.json().as_object().contains("profileUrl"));
  // So does an empty body; a client key replaces the pair with no pickup.
  const std::string rotate = "/org/devices/" + phone_id + "/wireguard/config";
  EXPECT_TRUE(As(member_auth_, "POST", rotate, "{}").json().as_object().contains("expiresAt"));
  const Reply keyed = As(member_auth_, "POST", rotate,
                         R"({"clientPublicKey":"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="})");
  EXPECT_EQ(keyed.status, 200) << keyed.body;
  EXPECT_THAT(Keys(keyed.json().as_object()), UnorderedElementsAreArray({"conf", "filename", "platform"}));

  // 2 profile requests so far from this address: the 31st is refused.
  int last = 0;
  // Two profile requests and these 28 make 30, so the last is still answered. An unknown token
  // gets 410 like a used one, which does not reveal whether it ever existed.
  for (int i = 0; i < 28; ++i)
    last = Call("GET", "/api/v1/wireguard/profile/wgp_unknown_aaaaaaaaaaaaaaaa").status;
  EXPECT_EQ(last, 410);
  // This link was used before and gave config_gone; now the limit answers first.
  EXPECT_EQ(Call("GET", path).code(), "rate_limited");
}

TEST_F(MeshTest, DNSRulesAndFilterLists) {
  const Reply rule =
      As(member_auth_, "POST", "/me/dns-rules", R"({"pattern":"Ads.Example.COM.","action":"block"})");
  ASSERT_EQ(rule.status, 201) << rule.body;
  // The pattern is stored in lower case and without the final dot, so that differently written
  // forms of one name become the same rule.
  EXPECT_EQ(rule.str("pattern"), "ads.example.com");
  const Reply listed = As(member_auth_, "GET", "/me/dns-rules");
  EXPECT_EQ(listed.json().at(0).at("createdAt").as_string(), rule.str("createdAt"));
  // The rules under /me belong to the caller. Even an admin gets not_found for the rule of a
  // member, and the rule stays.
  EXPECT_EQ(As(admin_auth_, "DELETE", "/me/dns-rules/" + rule.str("id")).code(), "not_found");
  // A service account is no user and has no personal rules, so the path is refused with a code of
  // its own and not answered with an empty list.
  const Reply robot = As(BearerAuth(SeedServiceAccount(org_).token), "GET", "/me/dns-rules");
  EXPECT_EQ(robot.status, 403);
  EXPECT_EQ(robot.code(), "users_only");

  const Reply list = As(admin_auth_, "POST", "/org/filter-lists",
                        R"({"name":"ads","url":"http://127.0.0.1:9/none","format":"domains"})");
  ASSERT_EQ(list.status, 201) << list.body;
  EXPECT_EQ(list.json().at("entries").to_number<int>(), 0);
  // The scope "org" needs no team, and the answer then has no teamId. The subscription is deleted
  // before the list it refers to.
  const Reply sub = As(admin_auth_, "POST", "/org/filter-subscriptions",
                       fmt::format(R"({{"filterListId":"{}","scope":"org"}})", list.str("id")));
  ASSERT_EQ(sub.status, 201) << sub.body;
  EXPECT_FALSE(sub.json().as_object().contains("teamId"));
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/filter-subscriptions/" + sub.str("id")).status, 204);
  // The guarded client refuses loopback: the refresh answers the failure
  // in lastError, with the entries as they were.
  const Reply refreshed = As(admin_auth_, "POST", "/org/filter-lists/" + list.str("id") + "/refresh");
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_FALSE(refreshed.str("lastError").empty()) << refreshed.body;
  EXPECT_EQ(refreshed.json().at("entries").to_number<int>(), 0);
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/filter-lists/" + list.str("id")).status, 204);
}

TEST_F(MeshTest, ZonesAndCA) {
  // An address from a range reserved for documentation, so no resolver answers there. The
  // verification below therefore fails without depending on real DNS.
  Exec("UPDATE instance_settings SET external_resolvers = '[\"192.0.2.53:53\"]'");
  SetPublicURL("https://km.example.test");
  const Reply zone = As(admin_auth_, "POST", "/org/external-zones", R"({"zone":"Example.COM"})");
  ASSERT_EQ(zone.status, 201) << zone.body;
  EXPECT_EQ(zone.str("zone"), "example.com");
  EXPECT_FALSE(zone.json().as_object().contains("acmeTarget"));
  EXPECT_FALSE(zone.json().as_object().contains("wildcard"));
  // No TXT record on the resolver: the zone fails, and the answer is 200.
  const Reply verified = As(admin_auth_, "POST", "/org/external-zones/" + zone.str("id") + "/verify");
  EXPECT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.str("verificationStatus"), "failed");
  EXPECT_FALSE(As(admin_auth_, "GET", "/org/external-zones").json().at(0).as_object().contains("wildcard"));
  const Reply ca = As(admin_auth_, "GET", "/org/ca");
  EXPECT_EQ(ca.status, 200) << ca.body;
  EXPECT_THAT(ca.str("certPem"), ::testing::StartsWith("-----BEGIN CERTIFICATE-----"));
  // Reading the CA again gives the same fingerprint, so it is made once and kept. A new one per
  // request would break the trust of devices that had installed the first.
  EXPECT_EQ(As(admin_auth_, "GET", "/org/ca").str("sha256"), ca.str("sha256"));
  EXPECT_EQ(As(admin_auth_, "GET", "/org/certificates").body, "[]\n");
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/external-zones/" + zone.str("id")).status, 204);
  EXPECT_EQ(As(admin_auth_, "GET", "/org/domains").body, "[]\n");

  const std::string host = Dev(core::testing::DeviceSpec::Person().OwnedBy(admin_));
  const Reply app =
      As(admin_auth_, "POST", "/org/resources",
         fmt::format(
             R"({{"name":"wiki","description":"","hostDeviceId":"{}",)"
             R"("ports":[{{"protocol":"tcp","portFrom":443,"portTo":443,"mode":"https","name":"web"}}]}})",
             host));
  ASSERT_EQ(app.status, 201) << app.body;
  // `paths` is pasted in as JSON text, so the caller passes a complete array and not a single
  // path.
  const auto domain = [&](const std::string& fqdn, const std::string& kind, const std::string& paths) {
    return fmt::format(
        R"({{"fqdn":"{}","kind":"{}","resourceId":"{}","internalOnly":false,"publicPaths":{},"injectHeaders":false}})",
        fqdn, kind, app.str("id"), paths);
  };
  const Reply made =
      As(admin_auth_, "POST", "/org/domains", domain("wiki.corp", "internal", R"(["/app","/"])"));
  ASSERT_EQ(made.status, 201) << made.body;
  // "/" already covers "/app", so the longer path is redundant and is dropped from the stored
  // list.
  EXPECT_EQ(json::serialize(made.json().at("publicPaths")), R"(["/"])");
  EXPECT_FALSE(made.json().as_object().contains("zoneId"));
  // The update sends another name and another kind, and neither may change: both are fixed once
  // the domain exists. The public paths can be changed, and the empty list clears them.
  const Reply kept =
      As(admin_auth_, "PUT", "/org/domains/" + made.str("id"), domain("other.corp", "external", "[]"));
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.str("fqdn"), "wiki.corp");
  EXPECT_EQ(kept.str("kind"), "internal");
  EXPECT_TRUE(kept.json().at("publicPaths").as_array().empty());
  const Reply certs = As(admin_auth_, "GET", "/org/certificates");
  // The list was empty before the domain was made, so this one entry belongs to it. It carries the
  // original name, which also shows that the name in the update had no effect here.
  ASSERT_EQ(certs.json().as_array().size(), 1U) << certs.body;
  EXPECT_EQ(certs.json().at(0).at("fqdn").as_string(), "wiki.corp");
  EXPECT_EQ(As(admin_auth_, "GET", "/org/domains/" + made.str("id")).str("fqdn"), "wiki.corp");
  EXPECT_EQ(As(admin_auth_, "DELETE", "/org/domains/" + made.str("id")).status, 204);
}

}  // namespace
}  // namespace kestramar::api
