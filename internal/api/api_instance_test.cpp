// The instance console's handlers and what an organisation sees of the
// instance's gateways, through the API's router on a real database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "internal/api/api_test_fixture.h"
#include "internal/core/exit_test_configs.h"
#include "internal/extexit/config.h"
#include "internal/secrets/tokens.h"

namespace kestramar::api {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class InstanceHandlersTest : public testing::HandlerTest {
 protected:
  // The current settings as an update body (what the console sends back).
  json::object SettingsBody() {
    auto got = Admin("GET", "/api/v1/instance/settings").json().as_object();  // a copy
    got.erase("updatedAt");
    got["replication"].as_object().erase("secretAccessKeySet");
    return got;
  }
  Reply PutSettings(const json::object& body) {
    return Admin("PUT", "/api/v1/instance/settings", json::serialize(body));
  }
  bool SecretSet() {
    return Admin("GET", "/api/v1/instance/settings").json().at("replication").at("secretAccessKeySet").as_bool();
  }
  std::string SessionIn(const std::string& org, const std::string& role = "owner") {
    return SeedWebSession(org, MakeUser(org, role)).token;
  }
  Reply AsSession(const std::string& token, std::string method, std::string target, std::string body = {}) {
    return Call(std::move(method), std::move(target), std::move(body), CookieAuth(kSessionCookie, token));
  }
  static std::string Ids(const json::value& list) {
    std::string out;
    for (const auto& v : list.as_array()) out += std::string(v.at("id").as_string()) + ",";
    return out;
  }
};

// ---- Instance settings.

TEST_F(InstanceHandlersTest, SecretAccessKeyIsNeverShownAndKeptWhenLeftOut) {
  auto body = SettingsBody();
  auto& ls = body["replication"].as_object();
  ls["enabled"] = true;
  ls["bucket"] = "backups";
  ls["accessKeyId"] = "AKIA1";
  ls["secretAccessKey"] = "very-secret-key-42";
  const Reply set = PutSettings(body);
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_TRUE(set.json().at("replication").at("secretAccessKeySet").as_bool());
  EXPECT_THAT(set.body, Not(HasSubstr("very-secret-key-42")));
  const Reply get = Admin("GET", "/api/v1/instance/settings");
  EXPECT_THAT(get.body, Not(HasSubstr("very-secret-key-42")));
  EXPECT_FALSE(get.json().at("replication").as_object().contains("secretAccessKey"));

  ls.erase("secretAccessKey");  // left out: kept
  ASSERT_EQ(PutSettings(body).status, 200);
  EXPECT_TRUE(SecretSet());
  EXPECT_EQ(svc_->InstanceSettings(ctx_)->Replication.SecretAccessKey, "very-secret-key-42");

  ls["secretAccessKey"] = "";  // present and empty: removed
  const Reply cleared = PutSettings(body);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(cleared.json().at("replication").at("secretAccessKeySet").as_bool());
  EXPECT_EQ(svc_->InstanceSettings(ctx_)->Replication.SecretAccessKey, "");
}

TEST_F(InstanceHandlersTest, UpdateAnswersTheNewSettingsUnderAConcurrentReader) {
  // A reader keeps the settings cache warm the whole time; each update's
  // answer must still show its own write, never the cached old value.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)svc_->InstanceSettings(ctx_);
  });
  std::string last_updated = std::string(Admin("GET", "/api/v1/instance/settings").json().at("updatedAt").as_string());
  for (int i = 0; i < 5; ++i) {
    now_ms_ += 1000;
    auto body = SettingsBody();
    const std::string email = "ops" + std::to_string(i) + "@example.com";
    body["acmeEmail"] = email;
    const Reply r = PutSettings(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("acmeEmail").as_string(), email);
    const std::string updated(r.json().at("updatedAt").as_string());
    EXPECT_NE(updated, last_updated);
    last_updated = updated;
  }
  stop = true;
  reader.join();
}

TEST_F(InstanceHandlersTest, SettingsValidationFailures) {
  struct Case {
    std::string name;
    std::function<void(json::object&)> change;
    std::string code, field;
  } cases[] = {
      {"public URL", [](json::object& b) { b["publicUrl"] = "ftp://x"; }, "invalid_public_url", "publicUrl"},
      {"range", [](json::object& b) { b["orgDefaults"].as_object()["ipv4Range"] = "100.64.0.1/10"; }, "invalid_cidr",
       "orgDefaults.ipv4Range"},
      {"range family", [](json::object& b) { b["orgDefaults"].as_object()["mappingPoolV4"] = "fd00::/64"; },
       "invalid_cidr_family", "orgDefaults.mappingPoolV4"},
      {"DoH upstream", [](json::object& b) { b["orgDefaults"].as_object()["dnsUpstreams"] = json::array{"http://x/q"}; },
       "invalid_doh_url", "orgDefaults.dnsUpstreams"},
      {"resolver", [](json::object& b) { b["externalResolvers"] = json::array{"no-port"}; }, "invalid_resolver",
       "externalResolvers"},
      {"replication without bucket", [](json::object& b) { b["replication"].as_object()["enabled"] = true; },
       "invalid_replication", "replication"},
      {"replication endpoint",
       [](json::object& b) {
         auto& l = b["replication"].as_object();
         l["enabled"] = true;
         l["bucket"] = "b";
         l["accessKeyId"] = "k";
         l["endpoint"] = "s3.example.com";
       },
       "invalid_replication", "replication.endpoint"},
  };
  const std::string before = Admin("GET", "/api/v1/instance/settings").body;
  for (const auto& c : cases) {
    auto body = SettingsBody();
    c.change(body);
    const Reply r = PutSettings(body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.name;
    EXPECT_EQ(r.field(), c.field) << c.name;
  }
  EXPECT_EQ(Admin("GET", "/api/v1/instance/settings").body, before);
}

TEST_F(InstanceHandlersTest, BackupStatusWithoutAManager) {
  const Reply r = Admin("GET", "/api/v1/instance/backup");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::serialize(r.json()), R"({"enabled":false,"running":false})");
}

// ---- Superadmins.

TEST_F(InstanceHandlersTest, SuperadminsCreatedListedAndRefused) {
  const Reply made = Admin("POST", "/api/v1/instance/superadmins", R"({"username":"bea","password":"long enough pw"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json().at("passkeys"), json::array());
  EXPECT_FALSE(made.json().at("totpEnabled").as_bool());
  EXPECT_FALSE(made.json().as_object().contains("lastLoginAt"));

  AddPasskey(root_);
  const Reply list = Admin("GET", "/api/v1/instance/superadmins");
  ASSERT_EQ(list.status, 200);
  const auto& admins = list.json().as_array();
  ASSERT_EQ(admins.size(), 2u);
  EXPECT_EQ(admins[0].at("username"), "bea");  // by user name
  EXPECT_EQ(admins[1].at("passkeys").as_array().size(), 1u);

  EXPECT_EQ(Admin("POST", "/api/v1/instance/superadmins", R"({"username":"bea","password":"long enough pw"})").code(),
            "username_taken");
  EXPECT_EQ(Admin("POST", "/api/v1/instance/superadmins", R"({"username":"cyrus","password":"short pw"})").field(),
            "password");
  EXPECT_EQ(Admin("DELETE", "/api/v1/instance/superadmins/" + std::string(made.str("id"))).status, 204);
  EXPECT_EQ(Admin("DELETE", "/api/v1/instance/superadmins/00000000-0000-4000-8000-000000000001").message(),
            "superadmin not found");
}

// ---- Organisations and their invitations.

TEST_F(InstanceHandlersTest, UnknownOrganisationIsNotFoundEverywhere) {
  const std::string unknown = "/api/v1/instance/orgs/00000000-0000-4000-8000-0000000000ff";
  const Reply cases[] = {
      Admin("GET", unknown),
      Admin("GET", unknown + "/invitations"),
      Admin("POST", unknown + "/invitations", R"({"email":"a@example.com","orgRole":"user"})"),
  };
  for (const Reply& r : cases) {
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.code(), "not_found");
    EXPECT_EQ(r.message(), "org not found");
  }
}

TEST_F(InstanceHandlersTest, GetOrgAnswersNotFoundForAnyReadFailure) {
  // Kept as designed: a read that fails for another reason than a missing
  // row (here the request's context has ended) is a missing organisation
  // to the console too.
  const base::Uuid id = db::testing::Must(base::Uuid::Parse(zulu_.ID));
  const http::Handler ops[] = {
      [&](http::ResponseWriter& w, http::Request& r) { return api_->GetOrg(w, r, id); },
      [&](http::ResponseWriter& w, http::Request& r) { return api_->ListOrgInvitationsAdmin(w, r, id); },
  };
  for (const auto& op : ops) {
    http::Request r("GET", "/api/v1/instance/orgs/" + zulu_.ID, {}, "");
    const base::Context ended = r.Context().WithCancel();
    ended.Cancel();
    r.SetContext(ended);
    http::Recorder w;
    http::ServeRecorded(op, r, w);
    EXPECT_EQ(w.status(), 404) << w.body();
    EXPECT_THAT(w.body(), HasSubstr(R"("message":"org not found")"));
  }
  EXPECT_EQ(Admin("GET", "/api/v1/instance/orgs/" + zulu_.ID).status, 200);
}

TEST_F(InstanceHandlersTest, OrganisationLifecycle) {
  const Reply made = Admin("POST", "/api/v1/instance/orgs", R"({"name":" Beta Co ","slug":"beta"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.str("id");
  EXPECT_EQ(made.str("name"), "Beta Co");
  EXPECT_EQ(Admin("POST", "/api/v1/instance/orgs", R"({"name":"B","slug":"beta"})").code(), "slug_taken");

  const Reply listed = Admin("GET", "/api/v1/instance/orgs");
  ASSERT_EQ(listed.status, 200);
  EXPECT_THAT(Ids(listed.json()), HasSubstr(id));

  const Reply branded =
      Admin("PATCH", "/api/v1/instance/orgs/" + id, R"({"brandingName":"Beta","brandingColors":{"primary":"#112233"}})");
  ASSERT_EQ(branded.status, 200) << branded.body;
  EXPECT_EQ(Admin("GET", "/api/v1/instance/orgs/" + id).body, branded.body);
  // Colours left out keep the stored ones; the name alone changes.
  const Reply renamed = Admin("PATCH", "/api/v1/instance/orgs/" + id, R"({"name":"Beta Two"})");
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.json().at("branding"), branded.json().at("branding"));
  EXPECT_EQ(renamed.str("name"), "Beta Two");

  for (const std::string slug : {"BETA", "bet", "betax"}) {
    const Reply r = Admin("DELETE", "/api/v1/instance/orgs/" + id + "?confirmSlug=" + slug);
    EXPECT_EQ(r.status, 400) << slug;
    EXPECT_EQ(r.code(), "confirm_mismatch") << slug;
    EXPECT_EQ(r.field(), "confirmSlug");
  }
  const Reply bare = Admin("DELETE", "/api/v1/instance/orgs/" + id);
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.code(), "invalid_request");
  EXPECT_EQ(Admin("GET", "/api/v1/instance/orgs/" + id).status, 200);  // nothing deleted
  EXPECT_EQ(Admin("DELETE", "/api/v1/instance/orgs/" + id + "?confirmSlug=beta").status, 204);
  EXPECT_EQ(Admin("GET", "/api/v1/instance/orgs/" + id).status, 404);
}

TEST_F(InstanceHandlersTest, InvitationTokenIsShownOnlyInTheCreateAnswer) {
  const std::string base = "/api/v1/instance/orgs/" + zulu_.ID + "/invitations";
  const Reply made = Admin("POST", base, R"({"email":"new@example.com","orgRole":"admin"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string url = made.str("url");
  const std::string token = url.substr(url.rfind('/') + 1);
  EXPECT_THAT(url, HasSubstr("/invite/"));
  ASSERT_TRUE(secrets::ParseToken(token, "inv")) << token;
  const auto& inv = made.json().at("invitation");
  EXPECT_EQ(inv.at("status"), "pending");
  EXPECT_EQ(inv.at("local"), false);

  const Reply list = Admin("GET", base);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json().as_array().size(), 1u);
  EXPECT_EQ(list.json().as_array()[0], inv);
  EXPECT_THAT(list.body, Not(HasSubstr(token.substr(token.rfind('_') + 1))));

  EXPECT_EQ(Admin("POST", base, R"({"email":"x@example.com","orgRole":"emperor"})").field(), "orgRole");
}

// ---- Support access.

TEST_F(InstanceHandlersTest, SupportAccessSetsTheSessionCookieOnlyOnSuccess) {
  const std::string start = "/api/v1/instance/orgs/" + zulu_.ID + "/support";
  const Reply failing[] = {
      Admin("POST", start, R"({"reason":"  ab  "})"),
      Admin("POST", "/api/v1/instance/orgs/00000000-0000-4000-8000-0000000000ff/support", R"({"reason":"ticket 7"})"),
  };
  EXPECT_EQ(failing[0].code(), "reason_required");
  EXPECT_EQ(failing[1].message(), "org not found");
  for (const Reply& r : failing) EXPECT_THAT(r.headers.Values("Set-Cookie"), IsEmpty());

  const Reply ok = Admin("POST", start, R"({"reason":"ticket 7"})");
  ASSERT_EQ(ok.status, 201) << ok.body;
  const auto cookies = ok.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string cookie(cookies[0]);
  ASSERT_THAT(cookie, HasSubstr(std::string(kSessionCookie) + "="));
  const std::string token = cookie.substr(kSessionCookie.size() + 1, cookie.find(';') - kSessionCookie.size() - 1);
  EXPECT_EQ(ok.str("orgId"), zulu_.ID);

  // The cookie acts in the organisation until the access ends.
  EXPECT_EQ(AsSession(token, "GET", "/api/v1/org/audit-events").status, 200);
  const Reply listed = Admin("GET", "/api/v1/instance/support-accesses");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(Ids(listed.json()), ok.str("id") + ",");
  EXPECT_EQ(Admin("POST", "/api/v1/instance/support-accesses/" + ok.str("id") + "/end").status, 204);
  EXPECT_EQ(AsSession(token, "GET", "/api/v1/org/audit-events").status, 401);
}

// ---- The instance audit log.

TEST_F(InstanceHandlersTest, AuditPagesFollowTheCursorAcrossEqualTimes) {
  // 230 records newer than any other, sharing three times; ids order the
  // records of one time.
  const std::int64_t t0 = now_ms_ + 10'000'000;
  for (int i = 0; i < 230; ++i) {
    Exec("INSERT INTO instance_audit_events (id, ts, actor_type, actor_id, actor_name, action, target_type, "
         "target_id, details, ip) VALUES (?1, ?2, 'superadmin', 'a', 'root', 'x', 't', 'i', '{}', '')",
         {fmt::format("ev-{:04}", i), t0 + i / 80});
  }
  std::vector<std::string> seen;
  std::string target = "/api/v1/instance/audit-events";
  std::vector<std::size_t> sizes;
  for (int page = 0; page < 50; ++page) {
    const Reply r = Admin("GET", target);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto& items = r.json().at("items").as_array();
    sizes.push_back(items.size());
    for (const auto& e : items) seen.push_back(std::string(e.at("id").as_string()));
    const auto* next = r.json().as_object().if_contains("nextCursor");
    if (next == nullptr) break;
    target = "/api/v1/instance/audit-events?cursor=" + std::string(next->as_string());
  }
  // Full pages of 100 while more follow; the last one carries no cursor.
  ASSERT_GE(sizes.size(), 3u);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 100u);
  EXPECT_LT(sizes.back(), 100u);
  const std::size_t total = seen.size();
  ASSERT_GE(total, 230u);
  for (std::size_t i = 0; i < 230; ++i) EXPECT_EQ(seen[i], fmt::format("ev-{:04}", 229 - i));

  const Reply all = Admin("GET", "/api/v1/instance/audit-events?limit=500");
  EXPECT_EQ(all.json().at("items").as_array().size(), total);
  EXPECT_FALSE(all.json().as_object().contains("nextCursor"));
  EXPECT_EQ(Admin("GET", "/api/v1/instance/audit-events?cursor=@@bad").json().at("items").as_array().size(), 100u);
}

// ---- Instance gateways and VPN exits.

constexpr std::string_view kGateway =
    R"({"name":"edge-1","hostname":"edge1.example.net","publicAddresses":["198.51.100.7"],"relay":true,"entry":false,"exit":true,"allOrgs":true,"regionCode":"fra"})";

TEST_F(InstanceHandlersTest, GatewayTokenOnlyInCreateAndReset) {
  const Reply made = Admin("POST", "/api/v1/instance/gateways", std::string(kGateway));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string token = made.str("enrollmentToken");
  const auto& gw = made.json().at("gateway");
  const std::string id(gw.at("id").as_string());
  const auto parsed = secrets::ParseToken(token, "node");
  ASSERT_TRUE(parsed) << token;

  const Reply got = Admin("GET", "/api/v1/instance/gateways/" + id);
  ASSERT_EQ(got.status, 200);
  const auto g = got.json().as_object();
  EXPECT_EQ(g.at("status"), "pending");
  EXPECT_EQ(g.at("ready"), false);
  EXPECT_EQ(g.at("relayPort"), 443);
  EXPECT_EQ(g.at("stunPort"), 3478);
  EXPECT_EQ(g.at("orgs"), json::array());
  EXPECT_EQ(g.at("vpnExits"), json::array());
  EXPECT_FALSE(g.contains("lastSeenAt"));
  const std::string secret = token.substr(token.rfind('_') + 1);
  for (const Reply& r : {got, Admin("GET", "/api/v1/instance/gateways")}) EXPECT_THAT(r.body, Not(HasSubstr(secret)));

  const Reply reset1 = Admin("POST", "/api/v1/instance/gateways/" + id + "/reset-enrollment");
  const Reply reset2 = Admin("POST", "/api/v1/instance/gateways/" + id + "/reset-enrollment");
  ASSERT_EQ(reset2.status, 200) << reset2.body;
  const std::string fresh = reset2.str("enrollmentToken");
  EXPECT_NE(fresh, reset1.str("enrollmentToken"));
  for (const std::string& old : {token, reset1.str("enrollmentToken")}) {
    EXPECT_FALSE(svc_->Register(ctx_, NodeTokenInputOf(old, 901, 901))) << old;
  }
  EXPECT_TRUE(svc_->Register(ctx_, NodeTokenInputOf(fresh, 902, 902)));
  EXPECT_EQ(Admin("POST", "/api/v1/instance/gateways/00000000-0000-4000-8000-0000000000ff/reset-enrollment").message(),
            "gateway not found");
}

TEST_F(InstanceHandlersTest, ReadyNeedsActiveWithRelayCertificateAndPublicKey) {
  const std::string id = Admin("POST", "/api/v1/instance/gateways", std::string(kGateway)).json().at("gateway").at("id").as_string().c_str();
  auto ready = [&] { return Admin("GET", "/api/v1/instance/gateways/" + id).json().at("ready").as_bool(); };
  Exec("UPDATE shared_gateways SET status = 'active' WHERE id = ?1", {id});
  EXPECT_FALSE(ready());
  Exec("UPDATE shared_gateways SET relay_cert = 'cert' WHERE id = ?1", {id});
  EXPECT_FALSE(ready());
  Exec("UPDATE shared_gateways SET public_key = 'key', public_addresses = '{}' WHERE id = ?1", {id});
  EXPECT_TRUE(ready());
  const Reply r = Admin("GET", "/api/v1/instance/gateways/" + id);
  EXPECT_EQ(r.json().at("publicAddresses"), json::array());  // unreadable: empty, still an array
  EXPECT_THAT(r.body, Not(HasSubstr("cert")));
  EXPECT_THAT(r.body, Not(HasSubstr("\"key\"")));
}

TEST_F(InstanceHandlersTest, UpdateWithoutDisabledEnablesAgain) {
  // Kept as designed: an update that leaves `disabled` out enables.
  const std::string id = Admin("POST", "/api/v1/instance/gateways",
                               R"({"name":"edge-1","hostname":"edge1.example.net","publicAddresses":[],"relay":true,"entry":false,"exit":false,"allOrgs":true,"regionCode":"fra","disabled":true})")
                             .json().at("gateway").at("id").as_string().c_str();
  EXPECT_EQ(Admin("GET", "/api/v1/instance/gateways/" + id).str("status"), "pending");  // create ignores it
  std::string with_disabled(kGateway);
  with_disabled.insert(with_disabled.size() - 1, R"(,"disabled":true)");
  EXPECT_EQ(Admin("PUT", "/api/v1/instance/gateways/" + id, with_disabled).str("status"), "disabled");
  EXPECT_EQ(Admin("PUT", "/api/v1/instance/gateways/" + id, std::string(kGateway)).str("status"), "pending");
  EXPECT_EQ(Admin("PUT", "/api/v1/instance/gateways/" + id, R"({"name":"","hostname":"h.example.net","publicAddresses":[],"relay":true,"entry":false,"exit":false,"allOrgs":true,"regionCode":"fra"})").field(),
            "name");
}

TEST_F(InstanceHandlersTest, VPNExitsOfAGateway) {
  const std::string gw = Admin("POST", "/api/v1/instance/gateways", std::string(kGateway)).json().at("gateway").at("id").as_string().c_str();
  const std::string other = Admin("POST", "/api/v1/instance/gateways",
                                  R"({"name":"edge-2","hostname":"edge2.example.net","publicAddresses":[],"relay":true,"entry":false,"exit":true,"allOrgs":true,"regionCode":"ams"})")
                                .json().at("gateway").at("id").as_string().c_str();
  const std::string base = "/api/v1/instance/gateways/" + gw + "/vpn-exits";
  json::object in{{"name", "upstream"}, {"type", "wireguard"}};
  const Reply no_config = Admin("POST", base, json::serialize(in));
  EXPECT_EQ(no_config.code(), "invalid_external_exit_config");
  EXPECT_EQ(no_config.message(), "a configuration is required");

  in["config"] = core::testing::kExitWireGuardConfig;
  const Reply made = Admin("POST", base, json::serialize(in));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string vpn = made.str("id");
  EXPECT_THAT(made.body, Not(HasSubstr("PrivateKey")));
  EXPECT_EQ(Admin("GET", "/api/v1/instance/gateways/" + gw).json().at("vpnExits").as_array().size(), 1u);

  in.erase("config");
  in["name"] = "renamed";
  const Reply kept = Admin("PUT", base + "/" + vpn, json::serialize(in));
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.str("name"), "renamed");
  in["type"] = "openvpn";  // a new type needs a new configuration
  EXPECT_EQ(Admin("PUT", base + "/" + vpn, json::serialize(in)).code(), "invalid_external_exit_config");

  const Reply elsewhere = Admin("DELETE", "/api/v1/instance/gateways/" + other + "/vpn-exits/" + vpn);
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.message(), "vpn exit not found");
  EXPECT_EQ(Admin("DELETE", base + "/" + vpn).status, 204);
  EXPECT_EQ(Admin("DELETE", "/api/v1/instance/gateways/" + other).status, 204);
  EXPECT_EQ(Admin("GET", "/api/v1/instance/gateways/" + other).message(), "gateway not found");
}

// ---- What an organisation sees.

class OrgGatewaysTest : public InstanceHandlersTest {
 protected:
  void SetUp() override {
    InstanceHandlersTest::SetUp();
    if (HasFatalFailure()) return;
    a_ = SessionIn(zulu_.ID);
    b_ = SessionIn(alpha_.ID);
    gw_device_ = MakeDevice(zulu_.ID, store::testing::DeviceSpec::Person().Named("gw-one"), {.capabilities = {"exit"}});
  }
  std::string ExitBody(std::string_view name, std::string_view config) {
    return json::serialize(json::object{{"name", name}, {"gatewayId", gw_device_}, {"type", "wireguard"}, {"config", config}});
  }
  std::string a_, b_, gw_device_;
};

TEST_F(OrgGatewaysTest, ExternalExitConfigurationCheckedAndNeverShown) {
  const std::string bad = "[Interface]\nPrivateKey = nope\n";
  const auto check = extexit::Check("wireguard", bad);
  ASSERT_FALSE(check);
  const Reply refused = AsSession(a_, "POST", "/api/v1/org/external-exits", ExitBody("vpn-out", bad));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.code(), "invalid_external_exit_config");
  EXPECT_EQ(refused.field(), "config");
  EXPECT_EQ(refused.message(), check.error().message());
  EXPECT_EQ(AsSession(a_, "GET", "/api/v1/org/external-exits").body, "[]\n");

  const Reply made = AsSession(a_, "POST", "/api/v1/org/external-exits", ExitBody("vpn-out", core::testing::kExitWireGuardConfig));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.str("gatewayName"), "gw-one");
  EXPECT_FALSE(made.json().as_object().contains("lastSeenAt"));
  const std::string id = made.str("id");
  const Reply renamed = AsSession(a_, "PUT", "/api/v1/org/external-exits/" + id,
                                  json::serialize(json::object{{"name", "vpn-two"}, {"gatewayId", gw_device_}, {"type", "wireguard"}}));
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  const Reply list = AsSession(a_, "GET", "/api/v1/org/external-exits");
  EXPECT_EQ(Ids(list.json()), id + ",");
  EXPECT_THAT(list.body, Not(HasSubstr("PrivateKey")));

  // Another organisation sees none of it and cannot touch it.
  EXPECT_EQ(AsSession(b_, "GET", "/api/v1/org/external-exits").body, "[]\n");
  const std::string b_gateway =
      MakeDevice(alpha_.ID, store::testing::DeviceSpec::Person().Named("gw-b"), {.capabilities = {"exit"}});
  const Reply b_put = AsSession(b_, "PUT", "/api/v1/org/external-exits/" + id,
                                json::serialize(json::object{{"name", "x"}, {"gatewayId", b_gateway}, {"type", "wireguard"}}));
  EXPECT_EQ(b_put.status, 404) << b_put.body;
  EXPECT_EQ(AsSession(b_, "DELETE", "/api/v1/org/external-exits/" + id).message(), "external exit not found");
  EXPECT_EQ(AsSession(a_, "DELETE", "/api/v1/org/external-exits/" + id).status, 204);
}

TEST_F(OrgGatewaysTest, InstanceGatewaysShowTheOrganisationsStacksOnly) {
  const std::string gw = MakeInstanceGateway({.name = "edge-a", .orgs = {zulu_.ID}});
  const std::string vpn = MakeInstanceVPNExit(gw, "vpn-a");
  const Reply before = AsSession(a_, "GET", "/api/v1/org/instance-gateways");
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_EQ(before.json().as_array().size(), 1u);
  const auto& g = before.json().as_array()[0].as_object();
  EXPECT_FALSE(g.contains("exitDeviceId"));
  ASSERT_EQ(g.at("vpnExits").as_array().size(), 1u);
  EXPECT_FALSE(g.at("vpnExits").as_array()[0].as_object().contains("deviceId"));

  const std::string stack = MakeGatewayStack(zulu_.ID, gw);
  const std::string vpn_stack = MakeGatewayStack(zulu_.ID, gw, vpn);
  const auto after = AsSession(a_, "GET", "/api/v1/org/instance-gateways").json().as_array()[0].as_object();
  EXPECT_EQ(after.at("exitDeviceId").as_string(), stack);
  EXPECT_EQ(after.at("vpnExits").as_array()[0].at("deviceId").as_string(), vpn_stack);

  // B is not served by the gateway, and has signing keys of its own.
  EXPECT_EQ(AsSession(b_, "GET", "/api/v1/org/instance-gateways").body, "[]\n");
  const Reply keys_a = AsSession(a_, "GET", "/api/v1/org/signing-keys");
  const Reply keys_b = AsSession(b_, "GET", "/api/v1/org/signing-keys");
  ASSERT_EQ(keys_b.status, 200) << keys_b.body;
  ASSERT_FALSE(keys_b.json().as_array().empty());
  EXPECT_EQ(keys_b.json().as_array()[0].at("alg"), "RS256");
  EXPECT_TRUE(keys_b.json().as_array()[0].at("jwk").as_object().contains("n"));
  for (const auto& k : keys_a.json().as_array()) EXPECT_THAT(Ids(keys_b.json()), Not(HasSubstr(std::string(k.at("id").as_string()))));
  const Reply targets = AsSession(b_, "GET", "/api/v1/org/entry-targets");
  EXPECT_EQ(targets.status, 200) << targets.body;
  EXPECT_THAT(targets.body, Not(HasSubstr("edge-a")));
}

TEST_F(OrgGatewaysTest, OrganisationPrincipalsCannotReachTheInstanceConsole) {
  const std::string pat = SeedAccessToken(alpha_.ID, MakeUser(alpha_.ID, "owner")).token;
  const std::pair<std::string, std::string> principals[] = {CookieAuth(kSessionCookie, b_), BearerAuth(pat)};
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v1/instance/settings"},
      {"GET", "/api/v1/instance/orgs"},
      {"POST", "/api/v1/instance/orgs/" + zulu_.ID + "/support"},
      {"GET", "/api/v1/instance/audit-events"},
      {"POST", "/api/v1/instance/gateways"},
      {"DELETE", "/api/v1/instance/superadmins/" + root_},
  };
  // Through a node's control channel (carrying its owner's principal) only
  // app reads are routes: the console is none.
  const authn::Principal device = db::testing::Must(svc_->ResolveBearer(ctx_, pat, "192.0.2.44"));
  for (const auto& [method, target] : routes) {
    for (const auto& auth : principals) {
      const Reply r = Call(method, target, method == "GET" ? "" : "{}", auth);
      EXPECT_EQ(r.status, 401) << method << " " << target;
      EXPECT_EQ(r.code(), "unauthenticated") << method << " " << target;
    }
    const Reply via_device = Call(method, target, method == "GET" ? "" : "{}", {}, device);
    EXPECT_EQ(via_device.status, 404) << method << " " << target;
    EXPECT_EQ(via_device.message(), "endpoint not found") << method << " " << target;
  }
}

}  // namespace
}  // namespace kestramar::api
