// The handlers of the caller, its organisation and its people, through the
// API's router on a real database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "internal/api/api_test_fixture.h"
#include "internal/core/core.h"
#include "internal/core/ownership.h"
#include "internal/db/test_util.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/tokens.h"
#include "platform/base/encoding.h"
#include "platform/base/rfc3339.h"

namespace kestramar::api {
namespace {

namespace json = boost::json;
using db::testing::Must;
using db::testing::Scalar;

class PeopleTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = zulu_.ID;
    owner_ = User(org_, "owner");
    admin_ = User(org_, "admin");
    plain_ = User(org_, "user");
    owner_session_ = SeedWebSession(org_, owner_).token;
    admin_session_ = SeedWebSession(org_, admin_).token;
  }

  // A user whose id is a UUID, as path identifiers must be.
  std::string User(const std::string& org, const std::string& role) {
    const std::string made = MakeUser(org, role);
    const std::string id = secrets::NewID();
    Exec("UPDATE users SET id = ?1, email = ?2 WHERE id = ?3", {id, made + "@example.test", made});
    return id;
  }
  static std::pair<std::string, std::string> Session(std::string_view token) {
    return CookieAuth(kSessionCookie, token);
  }
  Reply AsOwner(std::string method, std::string target, std::string body = {}) {
    return Call(std::move(method), std::move(target), std::move(body), Session(owner_session_));
  }
  Reply AsAdmin(std::string method, std::string target, std::string body = {}) {
    return Call(std::move(method), std::move(target), std::move(body), Session(admin_session_));
  }
  // A raw body with its own Content-Type, as the owner.
  Reply RawAsOwner(std::string method, std::string target, std::string type, std::string body) {
    http::Headers h;
    h.Add("Cookie", fmt::format("{}={}", kSessionCookie, owner_session_));
    h.Add("X-Kestramar-CSRF", "1");
    h.Add("Content-Type", type);
    http::Request r(std::move(method), std::move(target), std::move(h), std::move(body));
    return Send(r);
  }
  std::string Stored(std::string_view sql, std::vector<db::Value> args) {
    return Scalar(db_->Writer(), sql, std::move(args));
  }
  static const json::object& Obj(const json::value& v) { return v.as_object(); }
  static std::vector<std::string> Texts(const json::value& list, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& item : list.as_array()) out.emplace_back(item.as_object().at(key).as_string());
    return out;
  }

  std::string org_, owner_, admin_, plain_, owner_session_, admin_session_;
};

// ---- The caller.

TEST_F(PeopleTest, GetMeByCredential) {
  const std::string support = SeedSupportAccess(org_, root_);
  const std::string sa = SeedServiceAccount(org_, "auditor").token;
  const std::string sa_id = Stored("SELECT id FROM service_accounts WHERE org_id = ?1", {org_});
  const std::string pat = SeedAccessToken(org_, plain_).token;
  struct Case {
    std::string name;
    std::pair<std::string, std::string> auth;
    std::string kind, role, record, record_id;
  } cases[] = {
      {"web session", Session(SeedWebSession(org_, plain_).token), "user", "user", "user", plain_},
      {"support session", Session(SeedSupportSession(org_, support).token), "support", "admin", "support",
       support},
      {"service account", BearerAuth(sa), "service_account", "auditor", "serviceAccount", sa_id},
      {"personal access token", BearerAuth(pat), "user", "user", "user", plain_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply got = Call("GET", "/api/v1/me", "", c.auth);
    ASSERT_EQ(got.status, 200) << got.body;
    const auto me = Obj(got.json());
    EXPECT_EQ(me.at("kind").as_string(), c.kind);
    EXPECT_EQ(me.at("orgRole").as_string(), c.role);
    EXPECT_EQ(me.at("org").as_object().at("id").as_string(), org_);
    EXPECT_FALSE(me.at("inVpn").as_bool());
    for (const char* key : {"user", "support", "serviceAccount"})
      EXPECT_EQ(me.contains(key), c.record == key) << key;
    EXPECT_EQ(me.at(c.record).as_object().at("id").as_string(), c.record_id);
    // A role without permissions answers an empty list, never null.
    if (c.role == "user")
      EXPECT_TRUE(me.at("permissions").as_array().empty());
    else
      EXPECT_FALSE(me.at("permissions").as_array().empty());
  }
}

// A user's records are kept between calls only until the next write: a
// change of the user, a passkey, a membership or the organisation shows at
// once, and the kept answer is the one read.
TEST_F(PeopleTest, GetMeShowsEveryWriteAtOnce) {
  const auto auth = BearerAuth(SeedAccessToken(org_, plain_).token);
  const auto me = [&] {
    const Reply got = Call("GET", "/api/v1/me", "", auth);
    EXPECT_EQ(got.status, 200) << got.body;
    return got.body;
  };
  const std::string first = me();
  EXPECT_EQ(me(), first);
  const auto current = [&] {
    const Reply got = Call("GET", "/api/v1/me", "", auth);
    EXPECT_EQ(got.status, 200) << got.body;
    return got.json();
  };
  const auto user = [&] { return Obj(current()).at("user").as_object(); };
  Exec("UPDATE users SET name = 'Renamed' WHERE id = ?1", {plain_});
  EXPECT_EQ(user().at("name").as_string(), "Renamed");
  Exec("INSERT INTO user_passkeys (id, org_id, user_id, name, credential_id, credential, created_at) "
       "VALUES ('pk', ?1, ?2, 'k', x'01', '{}', 1)",
       {org_, plain_});
  EXPECT_EQ(json::serialize(user().at("secondFactors")), R"(["passkey"])");
  Exec("INSERT INTO teams (id, org_id, name, created_at, updated_at) VALUES ('t1', ?1, 'ops', 1, 1)", {org_});
  Exec("INSERT INTO team_memberships (id, org_id, team_id, user_id, source, created_at) "
       "VALUES ('m1', ?1, 't1', ?2, 'local', 1)",
       {org_, plain_});
  EXPECT_EQ(user().at("teams").as_array().size(), 1u);
  Exec("UPDATE orgs SET name = 'Renamed org' WHERE id = ?1", {org_});
  EXPECT_EQ(Obj(current()).at("org").as_object().at("name").as_string(), "Renamed org");
}

TEST_F(PeopleTest, GetMeOverDeviceChannelAndInVpn) {
  authn::Principal device;
  device.Kind = authn::kKindUser;
  device.OrgID = org_;
  device.UserID = plain_;
  device.Role = authz::Role("user");
  auto over_device = [&](const authn::Principal& p) { return Call("GET", "/api/v1/me", "", {}, p); };
  struct Case {
    std::string name;
    TunnelOrgFunc tunnel;
    bool in_vpn;
  } cases[] = {
      {"no tunnel function", nullptr, false},
      {"another organisation's tunnel",
       [this](const base::Context&) {
         return std::pair{alpha_.ID, true};
       },
       false},
      {"no tunnel",
       [this](const base::Context&) {
         return std::pair{org_, false};
       },
       false},
      {"a tunnel of the same organisation",
       [this](const base::Context&) {
         return std::pair{org_, true};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->TunnelOrg = c.tunnel;
    const Reply got = over_device(device);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(Obj(got.json()).at("kind").as_string(), "user");
    EXPECT_EQ(Obj(got.json()).at("user").as_object().at("id").as_string(), plain_);
    EXPECT_EQ(Obj(got.json()).at("inVpn").as_bool(), c.in_vpn);
  }
  // The caller's own row missing is no domain failure: 500, as any failed read.
  device.UserID = secrets::NewID();
  const Reply missing = over_device(device);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.code(), "internal");
}

TEST_F(PeopleTest, LogoutClearsCookieOnlyAfterSuccess) {
  const std::string session = SeedWebSession(org_, plain_).token;
  const Reply out = Call("POST", "/api/v1/logout", "", Session(session));
  EXPECT_EQ(out.status, 204);
  EXPECT_THAT(std::string(out.headers.Get("Set-Cookie")),
              ::testing::HasSubstr(std::string(kSessionCookie) + "=;"));
  EXPECT_THAT(std::string(out.headers.Get("Set-Cookie")), ::testing::HasSubstr("Max-Age=0"));
  EXPECT_EQ(Call("GET", "/api/v1/me", "", Session(session)).status, 401);
  // A bearer token has no web session: nothing revoked, the cookie still cleared.
  const std::string pat = SeedAccessToken(org_, plain_).token;
  const Reply bearer = Call("POST", "/api/v1/logout", "", BearerAuth(pat));
  EXPECT_EQ(bearer.status, 204);
  EXPECT_FALSE(bearer.headers.Get("Set-Cookie").empty());
  EXPECT_EQ(Call("GET", "/api/v1/me", "", BearerAuth(pat)).status, 200);
}

TEST_F(PeopleTest, PersonalAccessTokens) {
  const std::string session = SeedWebSession(org_, plain_).token;
  const std::string pat = SeedAccessToken(org_, plain_).token;
  const std::string body = fmt::format(R"({{"name":"laptop","expiresAt":"{}"}})",
                                       base::FormatRfc3339(base::FromUnixMillis(now_ms_ + 86'400'000)));
  const Reply by_pat = Call("POST", "/api/v1/me/access-tokens", body, BearerAuth(pat));
  EXPECT_EQ(by_pat.status, 403);
  EXPECT_EQ(by_pat.code(), "user_session_required");

  now_ms_ += 1000;
  const Reply created = Call("POST", "/api/v1/me/access-tokens", body, Session(session));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string token = created.str("token");
  EXPECT_TRUE(secrets::ParseToken(token, "pat").has_value()) << token;
  const std::string id(Obj(created.json()).at("accessToken").as_object().at("id").as_string());
  EXPECT_EQ(Call("GET", "/api/v1/me", "", BearerAuth(token)).status, 200);

  // Listed for the token's user, also when asked with a token; the text never again.
  const Reply listed = Call("GET", "/api/v1/me/access-tokens", "", BearerAuth(pat));
  ASSERT_EQ(listed.status, 200);
  EXPECT_THAT(Texts(listed.json(), "name"), ::testing::ElementsAre("laptop", "cli"));
  EXPECT_EQ(listed.body.find(token), std::string::npos);
  EXPECT_EQ(AsOwner("GET", "/api/v1/org/access-tokens").body.find(token), std::string::npos);

  const std::string support = SeedSupportAccess(org_, root_);
  const Reply by_support =
      Call("GET", "/api/v1/me/access-tokens", "", Session(SeedSupportSession(org_, support).token));
  EXPECT_EQ(by_support.status, 403);
  EXPECT_EQ(by_support.code(), "user_only");
  EXPECT_EQ(by_support.message(), "only users have personal access tokens");

  // Another user's token is unknown to DeleteMyAccessToken.
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/me/access-tokens/" + id).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/me/access-tokens/" + id, "", Session(session)).status, 204);
  EXPECT_EQ(Call("GET", "/api/v1/me", "", BearerAuth(token)).status, 401);
}

// ---- The organisation.

TEST_F(PeopleTest, BrandingUpdates) {
  ASSERT_EQ(AsOwner("PATCH", "/api/v1/org",
                    R"({"brandingName":"Zed","brandingColors":{"primary":"#112233","accent":"#445566"}})")
                .status,
            200);
  const Reply name_only = AsOwner("PATCH", "/api/v1/org", R"({"name":"Renamed"})");
  ASSERT_EQ(name_only.status, 200) << name_only.body;
  auto org = Obj(name_only.json());
  EXPECT_EQ(org.at("name").as_string(), "Renamed");
  EXPECT_EQ(org.at("slug").as_string(), "zulu");
  const auto& branding = org.at("branding").as_object();
  EXPECT_EQ(branding.at("name").as_string(), "Zed");
  EXPECT_EQ(json::serialize(branding.at("colors")), R"({"accent":"#445566","primary":"#112233"})");

  const Reply primary_only = AsOwner("PATCH", "/api/v1/org", R"({"brandingColors":{"primary":"#778899"}})");
  ASSERT_EQ(primary_only.status, 200);
  EXPECT_EQ(json::serialize(Obj(primary_only.json()).at("branding").as_object().at("colors")),
            R"({"primary":"#778899"})");
  EXPECT_EQ(AsOwner("GET", "/api/v1/org").body, primary_only.body);
}

TEST_F(PeopleTest, OrgLogo) {
  auto has_logo = [&] {
    return Obj(AsOwner("GET", "/api/v1/org").json()).at("branding").as_object().at("hasLogo").as_bool();
  };
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/logo").status, 204);  // none to delete
  struct Case {
    std::string name, type;
    std::size_t size;
    int status;
    std::string code;
    bool stored;
  } cases[] = {
      {"the largest logo", "image/png", 524288, 204, "", true},
      {"one byte more", "image/png", 524289, 400, "logo_too_large", false},
      {"past the reader's limit", "image/png", 524290, 400, "invalid_body", false},
      {"a type with parameters", "image/png; charset=x", 100, 400, "invalid_logo_type", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(AsOwner("DELETE", "/api/v1/org/logo").status, 204);
    const Reply got = RawAsOwner("PUT", "/api/v1/org/logo", c.type, std::string(c.size, 'x'));
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.code(), c.code);
    EXPECT_EQ(has_logo(), c.stored);
  }
  ASSERT_EQ(RawAsOwner("PUT", "/api/v1/org/logo", "image/webp", std::string(100'000, 'y')).status, 204);
  EXPECT_EQ(
      Stored("SELECT length(branding_logo) || ' ' || branding_logo_type FROM orgs WHERE id = ?1", {org_}),
      "100000 image/webp");
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/logo").status, 204);
  EXPECT_FALSE(has_logo());
}

// An "image/..." body passes the guard unvalidated, so the domain's rules
// answer an image type it does not take and an empty logo; any other type
// is refused by the guard's validation.
TEST_F(PeopleTest, OrgLogoImagesReachTheDomain) {
  const Reply gif = RawAsOwner("PUT", "/api/v1/org/logo", "image/gif", "GIF8");
  EXPECT_EQ(gif.status, 400) << gif.body;
  EXPECT_EQ(gif.code(), "invalid_logo_type");
  const Reply json_type = RawAsOwner("PUT", "/api/v1/org/logo", "application/json", "{}");
  EXPECT_EQ(json_type.status, 400) << json_type.body;
  EXPECT_EQ(json_type.code(), "invalid_request");
  ASSERT_EQ(RawAsOwner("PUT", "/api/v1/org/logo", "image/png", "png").status, 204);
  // An empty body stores an empty logo, which reads as none.
  const Reply empty = RawAsOwner("PUT", "/api/v1/org/logo", "image/png", "");
  EXPECT_EQ(empty.status, 204) << empty.body;
  EXPECT_FALSE(Obj(AsOwner("GET", "/api/v1/org").json()).at("branding").as_object().at("hasLogo").as_bool());
  EXPECT_EQ(Stored("SELECT length(branding_logo) FROM orgs WHERE id = ?1", {org_}), "0");
}

TEST_F(PeopleTest, SettingsRoundTrip) {
  const Reply before = AsOwner("GET", "/api/v1/org/settings");
  ASSERT_EQ(before.status, 200) << before.body;
  auto s = Obj(before.json());
  s["wireguardDevices"] = true;
  s["entryStrict"] = true;
  ASSERT_EQ(AsOwner("PUT", "/api/v1/org/settings", json::serialize(s)).status, 200);
  // Left out, both switches keep what is stored; the answer shows both.
  s.erase("wireguardDevices");
  s.erase("entryStrict");
  s["deviceApproval"] = !s.at("deviceApproval").as_bool();
  const Reply kept = AsOwner("PUT", "/api/v1/org/settings", json::serialize(s));
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_TRUE(Obj(kept.json()).at("wireguardDevices").as_bool());
  EXPECT_TRUE(Obj(kept.json()).at("entryStrict").as_bool());
  EXPECT_EQ(Obj(kept.json()).at("deviceApproval"), s.at("deviceApproval"));
  EXPECT_EQ(AsOwner("GET", "/api/v1/org/settings").body, kept.body);

  // A range too small for the devices: the domain's 409, nothing changed.
  for (int i = 0; i < 256; ++i) Device(org_);
  auto narrowed = Obj(kept.json());
  narrowed["ipv4Range"] = "100.64.0.0/24";
  const Reply refused = AsOwner("PUT", "/api/v1/org/settings", json::serialize(narrowed));
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.code(), "address_range_exhausted");
  EXPECT_EQ(AsOwner("GET", "/api/v1/org/settings").body, kept.body);
}

TEST_F(PeopleTest, EmailDomainVerification) {
  Exec("UPDATE instance_settings SET external_resolvers = '[\"192.0.2.53:53\"]'");
  Must(store().Write(ctx_, [](store::Tx& tx) -> base::Status {
    tx.Emit(events::kInstanceSettings, "", "");
    return base::Ok();
  }));
  const Reply created = AsOwner("POST", "/api/v1/org/email-domains", R"({"domain":"corp.example"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.str("id");
  const std::string name = created.str("txtRecordName");
  const std::string value = created.str("txtRecordValue");
  EXPECT_EQ(AsOwner("POST", "/api/v1/org/email-domains", R"({"domain":"corp.example"})").code(),
            "domain_exists");

  // No record: 200, not verified, a new check time.
  const Reply unverified = AsOwner("POST", "/api/v1/org/email-domains/" + id + "/verify");
  ASSERT_EQ(unverified.status, 200) << unverified.body;
  EXPECT_FALSE(Obj(unverified.json()).at("verified").as_bool());
  EXPECT_TRUE(Obj(unverified.json()).contains("lastCheckAt"));

  dns_->Answer(name + ".", core::DNSType::kTXT, {value});
  const Reply verified = AsOwner("POST", "/api/v1/org/email-domains/" + id + "/verify");
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_TRUE(Obj(verified.json()).at("verified").as_bool());

  // A later failing check leaves it verified, with a newer check time.
  dns_->Answer(name + ".", core::DNSType::kTXT, {});
  now_ms_ += 60'000;
  const Reply later = AsOwner("POST", "/api/v1/org/email-domains/" + id + "/verify");
  EXPECT_TRUE(Obj(later.json()).at("verified").as_bool());
  EXPECT_NE(later.str("lastCheckAt"), verified.str("lastCheckAt"));

  EXPECT_THAT(Texts(AsAdmin("GET", "/api/v1/org/email-domains").json(), "id"), ::testing::ElementsAre(id));
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/email-domains/" + id).status, 204);
  EXPECT_EQ(AsOwner("GET", "/api/v1/org/email-domains").body, "[]\n");
}

TEST_F(PeopleTest, IdentityProvidersCarryTheCallback) {
  const std::string idp = InsertIdp(org_, secrets::NewID());
  const std::string callback = std::string(kBootstrapURL) + "/auth/callback";
  const Reply listed = AsAdmin("GET", "/api/v1/org/idps");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_THAT(Texts(listed.json(), "redirectUri"), ::testing::ElementsAre(callback));
  EXPECT_EQ(AsAdmin("GET", "/api/v1/org/idps/" + idp).str("redirectUri"), callback);
  EXPECT_EQ(AsAdmin("GET", "/api/v1/org/idps/" + secrets::NewID()).status, 404);
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/idps/" + idp).status, 204);
  EXPECT_EQ(AsOwner("GET", "/api/v1/org/idps").body, "[]\n");
}

TEST_F(PeopleTest, ScimEnablement) {
  const std::string endpoint = std::string(kBootstrapURL) + "/scim/v2/zulu";
  const Reply off = AsAdmin("GET", "/api/v1/org/scim");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(json::serialize(off.json()), fmt::format(R"({{"enabled":false,"endpointUrl":"{}"}})", endpoint));
  EXPECT_EQ(AsOwner("POST", "/api/v1/org/scim", fmt::format(R"({{"idpId":"{}"}})", secrets::NewID())).status,
            404);

  const std::string idp = InsertIdp(org_, secrets::NewID());
  const std::string body = fmt::format(R"({{"idpId":"{}"}})", idp);
  const Reply first = AsOwner("POST", "/api/v1/org/scim", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto config = Obj(first.json()).at("config").as_object();
  EXPECT_TRUE(config.at("enabled").as_bool());
  EXPECT_EQ(config.at("idpId").as_string(), idp);
  EXPECT_EQ(config.at("endpointUrl").as_string(), endpoint);
  const Reply second = AsOwner("POST", "/api/v1/org/scim", body);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.str("token"), first.str("token"));
  // Only the second token's verifier is stored.
  const auto verifier = [](const std::string& text) {
    return base::HexEncode(secrets::HashSecret(Must(secrets::ParseToken(text, "scim")).secret));
  };
  const std::string stored =
      Stored("SELECT lower(hex(token_hash)) FROM scim_endpoints WHERE org_id = ?1", {org_});
  EXPECT_EQ(stored, verifier(second.str("token")));
  EXPECT_NE(stored, verifier(first.str("token")));

  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/scim").status, 204);
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/scim").status, 204);  // already off
  EXPECT_FALSE(Obj(AsAdmin("GET", "/api/v1/org/scim").json()).at("enabled").as_bool());
}

TEST_F(PeopleTest, ScimReadFailureAfterEnablingKeepsTheEndpoint) {
  const std::string idp = InsertIdp(org_, secrets::NewID());
  // The configuration read fails; enabling itself does not touch the column.
  Exec("ALTER TABLE scim_endpoints RENAME COLUMN last_sync_at TO last_sync_gone");
  const Reply got = AsOwner("POST", "/api/v1/org/scim", fmt::format(R"({{"idpId":"{}"}})", idp));
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body.find("token"), std::string::npos);
  EXPECT_EQ(Stored("SELECT idp_id || ' ' || status FROM scim_endpoints WHERE org_id = ?1", {org_}),
            idp + " active");
}

// ---- People.

TEST_F(PeopleTest, ListUsersFilters) {
  const std::string gone = User(org_, "user");
  SetUserStatus(org_, gone, "deleted");
  const std::vector<std::string> everybody = [&] {
    std::vector<std::string> ids{owner_, admin_, plain_, gone};
    std::vector<std::pair<std::string, std::string>> by_email;
    for (const auto& id : ids)
      by_email.emplace_back(Stored("SELECT email FROM users WHERE id = ?1", {id}), id);
    std::sort(by_email.begin(), by_email.end());
    std::vector<std::string> out;
    for (auto& [email, id] : by_email) out.push_back(id);
    return out;
  }();
  struct Case {
    std::string name, query;
    std::vector<std::string> ids;
  } cases[] = {
      {"no filter", "", everybody},
      {"an empty q filters nothing", "?q=", everybody},
      {"deleted only", "?status=deleted", {gone}},
      {"a part of the e-mail",
       "?q=" + Stored("SELECT substr(email, 1, 4) FROM users WHERE id = ?1", {admin_}),
       {admin_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply got = AsAdmin("GET", "/api/v1/org/users" + c.query);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(Texts(got.json(), "id"), c.ids);
  }
  // Another organisation's people are not listed, nor readable by id.
  const std::string stranger = User(alpha_.ID, "user");
  EXPECT_EQ(AsAdmin("GET", "/api/v1/org/users/" + stranger).status, 404);
  EXPECT_EQ(AsAdmin("GET", "/api/v1/org/users/" + stranger).message(), "user not found");
  EXPECT_EQ(AsAdmin("GET", "/api/v1/org/users/" + plain_).str("id"), plain_);
}

// The list reads the users' passkeys and teams once for all of them; each
// listed user is written byte for byte as reading that user alone writes it.
TEST_F(PeopleTest, ListUsersWritesEachUserAsItsOwnRead) {
  const std::string other = User(org_, "user");
  Exec("INSERT INTO teams (id, org_id, name, created_at, updated_at) VALUES ('t-ops', ?1, 'ops', 1, 1), "
       "('t-dev', ?1, 'dev', 1, 1)",
       {org_});
  Exec("INSERT INTO team_roles (id, org_id, team_id, name, source, created_at) VALUES "
       "('r-lead', ?1, 't-ops', 'lead', 'custom', 1), ('r-oncall', ?1, 't-ops', 'oncall', 'custom', 1)",
       {org_});
  // Plain and role memberships of two teams for one user, one team for
  // another, none for the rest.
  Exec("INSERT INTO team_memberships (id, org_id, team_id, user_id, team_role_id, source, created_at) VALUES "
       "('m1', ?1, 't-ops', ?2, 'r-oncall', 'local', 1), ('m2', ?1, 't-ops', ?2, NULL, 'idp', 1), "
       "('m3', ?1, 't-dev', ?2, NULL, 'local', 1), ('m4', ?1, 't-ops', ?2, 'r-lead', 'local', 1), "
       "('m5', ?1, 't-dev', ?3, NULL, 'local', 1)",
       {org_, plain_, other});
  // Passkeys (two for one user), and a second factor by TOTP.
  Exec("INSERT INTO user_passkeys (id, org_id, user_id, name, credential_id, credential, created_at) VALUES "
       "('pk1', ?1, ?2, 'a', x'01', '{}', 1), ('pk2', ?1, ?2, 'b', x'02', '{}', 1), "
       "('pk3', ?1, ?3, 'c', x'03', '{}', 1)",
       {org_, plain_, admin_});
  Exec("UPDATE users SET totp_enabled_at = 5, idp_values = '[\"x\",\"y\"]' WHERE id = ?1", {admin_});

  const Reply list = AsAdmin("GET", "/api/v1/org/users");
  ASSERT_EQ(list.status, 200) << list.body;
  std::string each = "[";
  for (const auto& item : list.json().as_array()) {
    const Reply one = AsAdmin("GET", "/api/v1/org/users/" + std::string(item.as_object().at("id").as_string()));
    ASSERT_EQ(one.status, 200);
    if (each.size() > 1) each += ",";
    each += one.body.substr(0, one.body.size() - 1);  // without its line feed
  }
  EXPECT_EQ(list.body, each + "]\n");
  EXPECT_EQ(list.json().as_array().size(), 4u);
  // What the rows hold shows through: two teams in name order, the plain
  // membership before the roles of its team.
  for (const auto& item : list.json().as_array()) {
    const auto& u = item.as_object();
    if (u.at("id").as_string() != plain_) continue;
    EXPECT_EQ(json::serialize(u.at("teams")),
              R"([{"source":"local","teamId":"t-dev","teamName":"dev"},)"
              R"({"source":"idp","teamId":"t-ops","teamName":"ops"},)"
              R"({"roleId":"r-lead","roleName":"lead","source":"local","teamId":"t-ops","teamName":"ops"},)"
              R"({"roleId":"r-oncall","roleName":"oncall","source":"local","teamId":"t-ops","teamName":"ops"}])");
    EXPECT_EQ(json::serialize(u.at("secondFactors")), R"(["passkey"])");
  }
}

TEST_F(PeopleTest, ListUsersAnswersTheFirst5000ByEmail) {
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001) "
      "INSERT INTO users (id, org_id, issuer, subject, email, name, status, idp_values, org_role, "
      "org_role_source, created_at, updated_at) "
      "SELECT printf('bulk-%05d', i), ?1, '', printf('bulk-%05d', i), printf('bulk%05d@x.test', i), 'Bulk', "
      "'active', '[]', 'user', 'local', 1, 1 FROM n",
      {gamma_.ID});
  const std::string gamma_admin = User(gamma_.ID, "admin");
  Exec("UPDATE users SET email = 'zz-admin@x.test' WHERE id = ?1", {gamma_admin});
  const Reply got =
      Call("GET", "/api/v1/org/users?q=bulk", "", Session(SeedWebSession(gamma_.ID, gamma_admin).token));
  ASSERT_EQ(got.status, 200);
  const auto emails = Texts(got.json(), "email");
  ASSERT_EQ(emails.size(), 5000u);
  EXPECT_EQ(emails.front(), "bulk00001@x.test");
  EXPECT_EQ(emails.back(), "bulk05000@x.test");
}

TEST_F(PeopleTest, UpdateUser) {
  const Reply empty = AsOwner("PATCH", "/api/v1/org/users/" + plain_, "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(json::serialize(empty.json()),
            json::serialize(AsOwner("GET", "/api/v1/org/users/" + plain_).json()));
  // Even a change of nothing is refused for an owner when an admin sends it.
  const Reply for_owner = AsAdmin("PATCH", "/api/v1/org/users/" + owner_, "{}");
  EXPECT_EQ(for_owner.status, 403);
  EXPECT_EQ(for_owner.code(), "owner_required");

  const Reply promoted = AsOwner("PATCH", "/api/v1/org/users/" + plain_, R"({"orgRole":"auditor"})");
  EXPECT_EQ(promoted.str("orgRole"), "auditor");
  EXPECT_EQ(promoted.str("orgRoleSource"), "local");
  EXPECT_EQ(AsOwner("PATCH", "/api/v1/org/users/" + owner_, R"({"status":"suspended"})").code(),
            "self_change");
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/users/" + plain_).status, 204);
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/users/" + plain_).status, 404);
}

TEST_F(PeopleTest, TeamsRolesAndMembers) {
  const Reply created = AsOwner("POST", "/api/v1/org/teams", R"({"name":"Ops","description":"on call"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string team = created.str("id");
  EXPECT_TRUE(Obj(created.json()).at("canManage").as_bool());

  // Without roles and members both lists are present and empty.
  const Reply bare = AsAdmin("GET", "/api/v1/org/teams/" + team);
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_TRUE(Obj(bare.json()).at("roles").as_array().empty());
  EXPECT_TRUE(Obj(bare.json()).at("members").as_array().empty());

  const Reply role =
      AsOwner("POST", "/api/v1/org/teams/" + team + "/roles", R"({"name":"lead","source":"custom"})");
  ASSERT_EQ(role.status, 201) << role.body;
  EXPECT_FALSE(Obj(role.json()).contains("idpId"));
  EXPECT_FALSE(Obj(role.json()).contains("idpValue"));
  const std::string role_id = role.str("id");

  const Reply plain_member =
      AsOwner("POST", "/api/v1/org/teams/" + team + "/members", fmt::format(R"({{"userId":"{}"}})", plain_));
  ASSERT_EQ(plain_member.status, 201) << plain_member.body;
  // The answer is the whole team, already with the new membership.
  const auto members = Obj(plain_member.json()).at("members").as_array();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].as_object().at("userId").as_string(), plain_);
  EXPECT_FALSE(members[0].as_object().contains("roleId"));
  EXPECT_FALSE(members[0].as_object().contains("roleName"));
  EXPECT_EQ(Obj(plain_member.json()).at("team").as_object().at("memberCount").as_int64(), 1);

  const Reply lead = AsOwner("POST", "/api/v1/org/teams/" + team + "/members",
                             fmt::format(R"({{"userId":"{}","roleId":"{}"}})", admin_, role_id));
  ASSERT_EQ(lead.status, 201) << lead.body;
  EXPECT_EQ(
      AsOwner("POST", "/api/v1/org/teams/" + team + "/members", fmt::format(R"({{"userId":"{}"}})", plain_))
          .code(),
      "already_member");
  const Reply detail = AsAdmin("GET", "/api/v1/org/teams/" + team);
  EXPECT_THAT(Texts(Obj(detail.json()).at("roles"), "name"), ::testing::ElementsAre("lead"));
  std::string lead_membership;
  for (const auto& m : Obj(detail.json()).at("members").as_array())
    if (m.as_object().at("userId").as_string() == admin_) {
      EXPECT_EQ(m.as_object().at("roleName").as_string(), "lead");
      lead_membership = m.as_object().at("id").as_string();
    }
  ASSERT_FALSE(lead_membership.empty());

  const Reply renamed = AsOwner("PUT", "/api/v1/org/teams/" + team + "/roles/" + role_id,
                                R"({"name":"leads","source":"custom"})");
  EXPECT_EQ(renamed.str("name"), "leads");
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/teams/" + team + "/members/" + lead_membership).status, 204);
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/teams/" + team + "/roles/" + role_id).status, 204);
  EXPECT_EQ(AsOwner("PUT", "/api/v1/org/teams/" + team, R"({"name":"Ops 2","description":""})").str("name"),
            "Ops 2");
  EXPECT_EQ(AsOwner("POST", "/api/v1/org/teams", R"({"name":"Ops 2","description":""})").code(),
            "team_exists");
  EXPECT_THAT(Texts(AsAdmin("GET", "/api/v1/org/teams").json(), "name"), ::testing::ElementsAre("Ops 2"));
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/teams/" + team).status, 204);

  // Any failure to read the team is "team not found", also after an addition.
  for (const std::string& target : {"/api/v1/org/teams/" + team, "/api/v1/org/teams/" + secrets::NewID()}) {
    const Reply missing = AsAdmin("GET", target);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.message(), "team not found");
  }
}

TEST_F(PeopleTest, CanManageFollowsNetworkManagement) {
  const std::string team = Must(svc_->CreateTeam(ctx_, Owner(org_), "Netops", "")).ID;
  const std::string other = Must(svc_->CreateTeam(ctx_, Owner(org_), "Plain", "")).ID;
  MakeNetwork(org_, "core", {core::SubjectRef{"team", team}});
  struct Case {
    std::string name;
    std::string session;
    bool managed, plain;
  } cases[] = {
      {"an admin who does not manage the network", admin_session_, false, true},
      {"an owner", owner_session_, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply got = Call("GET", "/api/v1/org/teams/" + team, "", Session(c.session));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(Obj(got.json()).at("team").as_object().at("canManage").as_bool(), c.managed);
    EXPECT_EQ(Obj(got.json()).at("team").as_object().at("networkCount").as_int64(), 1);
    const Reply list = Call("GET", "/api/v1/org/teams", "", Session(c.session));
    std::vector<bool> marks;
    for (const auto& t : list.json().as_array()) marks.push_back(t.as_object().at("canManage").as_bool());
    EXPECT_EQ(marks, (std::vector<bool>{c.managed, c.plain}));  // "Netops", "Plain"
  }
  static_cast<void>(other);
}

TEST_F(PeopleTest, TeamRightsFailureAfterCommittedChange) {
  // The rights read fails; the team write does not touch the column.
  Exec("ALTER TABLE network_managers RENAME COLUMN user_id TO user_gone");
  const Reply got = AsOwner("POST", "/api/v1/org/teams", R"({"name":"Kept","description":""})");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.code(), "internal");
  EXPECT_EQ(Stored("SELECT count(*) FROM teams WHERE org_id = ?1 AND name = 'Kept'", {org_}), "1");
}

TEST_F(PeopleTest, ServiceAccountsAndTokens) {
  const std::string expiry = base::FormatRfc3339(base::FromUnixMillis(now_ms_ + 86'400'000));
  const Reply created =
      AsOwner("POST", "/api/v1/org/service-accounts",
              fmt::format(R"({{"name":"ci","orgRole":"auditor","expiresAt":"{}"}})", expiry));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(Obj(created.json()).at("serviceAccount").as_object().at("id").as_string());
  const std::string first = created.str("token");
  EXPECT_EQ(Obj(Call("GET", "/api/v1/me", "", BearerAuth(first)).json()).at("kind").as_string(),
            "service_account");
  EXPECT_EQ(AsOwner("POST", "/api/v1/org/service-accounts",
                    fmt::format(R"({{"name":"ci","orgRole":"auditor","expiresAt":"{}"}})", expiry))
                .code(),
            "name_taken");

  const Reply rotated = AsOwner("POST", "/api/v1/org/service-accounts/" + id + "/rotate",
                                fmt::format(R"({{"expiresAt":"{}"}})", expiry));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_NE(rotated.str("token"), first);
  EXPECT_EQ(Call("GET", "/api/v1/me", "", BearerAuth(first)).status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/me", "", BearerAuth(rotated.str("token"))).status, 200);
  EXPECT_THAT(Texts(AsAdmin("GET", "/api/v1/org/service-accounts").json(), "name"),
              ::testing::ElementsAre("ci"));
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/service-accounts/" + id).status, 204);
  EXPECT_EQ(AsAdmin("GET", "/api/v1/org/service-accounts").body, "[]\n");

  // Every member's tokens, newest first, with the owner's e-mail.
  const std::string older = SeedAccessToken(org_, plain_).id;
  now_ms_ += 1000;
  const std::string newer = SeedAccessToken(org_, admin_).id;
  const Reply tokens = AsAdmin("GET", "/api/v1/org/access-tokens");
  ASSERT_EQ(tokens.status, 200);
  EXPECT_THAT(Texts(tokens.json(), "id"), ::testing::ElementsAre(newer, older));
  EXPECT_THAT(Texts(tokens.json(), "userEmail"),
              ::testing::ElementsAre(Stored("SELECT email FROM users WHERE id = ?1", {admin_}),
                                     Stored("SELECT email FROM users WHERE id = ?1", {plain_})));
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/access-tokens/" + older).status, 204);
  EXPECT_EQ(AsOwner("DELETE", "/api/v1/org/access-tokens/" + older).status, 404);
}

TEST_F(PeopleTest, Invitations) {
  const Reply created =
      AsAdmin("POST", "/api/v1/org/invitations", R"({"email":"new@corp.example","orgRole":"user"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(Obj(created.json()).at("invitation").as_object().at("id").as_string());
  EXPECT_FALSE(created.str("url").empty());
  EXPECT_THAT(Texts(AsAdmin("GET", "/api/v1/org/invitations").json(), "id"), ::testing::ElementsAre(id));
  EXPECT_EQ(AsAdmin("DELETE", "/api/v1/org/invitations/" + id).status, 204);
  EXPECT_EQ(AsAdmin("DELETE", "/api/v1/org/invitations/" + secrets::NewID()).status, 404);
}

}  // namespace
}  // namespace kestramar::api
