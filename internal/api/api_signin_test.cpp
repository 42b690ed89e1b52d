// The sign-in handlers through the API's router on a real database: local
// sign-in steps and their cookies, the public pages, the first-run setup,
// the superadmin's staged sign-in; and the browser hand-off "/auth/entry"
// through the HTTPS front with a stand-in of the control server's check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>

#include "internal/api/gen/json.h"
#include "internal/api/api_test_fixture.h"
#include "internal/api/convert_signin.h"
#include "internal/core/core.h"
#include "internal/core/idps.h"
#include "internal/core/org_admin.h"
#include "internal/core/login_testing.h"
#include "internal/db/statement_counter.h"
#include "internal/server/auth_entry.h"
#include "internal/server/front.h"
#include "platform/http/file_server.h"

namespace kestramar::api {
namespace {

using core::testing::Code;
using db::testing::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class SigninTest : public testing::HandlerTest {
 protected:
  static constexpr const char* kUserPassword = "user password 12";

  // The Set-Cookie fields of a reply.
  static std::vector<std::string> Cookies(const Reply& r) {
    std::vector<std::string> out;
    for (auto v : r.headers.Values("Set-Cookie")) out.emplace_back(v);
    return out;
  }
  // The value a Set-Cookie field gives cookie `name`; empty when none does.
  static std::string CookieSet(const Reply& r, std::string_view name) {
    const std::string prefix = std::string(name) + "=";
    for (const auto& c : Cookies(r)) {
      if (c.starts_with(prefix)) return c.substr(prefix.size(), c.find(';') - prefix.size());
    }
    return "";
  }
  static bool Has(const Reply& r, std::string_view key) {
    const auto v = r.json();
    return v.is_object() && v.as_object().contains(key);
  }
  Reply Browse(std::string method, std::string target, std::string body, std::string_view binding) {
    return Call(std::move(method), std::move(target), std::move(body),
                binding.empty() ? std::pair<std::string, std::string>{} : CookieAuth(kBrowserCookie, binding));
  }
  std::string Password(std::string_view email) {
    return fmt::format(R"({{"email":"{}","password":"{}"}})", email, kUserPassword);
  }
};

TEST_F(SigninTest, LocalStepsBindTheBrowserAndSetTheSessionOnDone) {
  const std::string ann = MakeLocalUser(zulu_.ID, "ann@zulu.test", kUserPassword);
  EnableTOTPFor(zulu_.ID, ann);
  MakeLocalUser(alpha_.ID, "bob@alpha.test", kUserPassword);

  // A fresh browser: the binding cookie, no session yet.
  auto first = Call("POST", "/api/v1/public/login/password", Password("ann@zulu.test"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.str("step"), "second_factor");
  EXPECT_EQ(first.json().at("methods"), boost::json::parse(R"(["totp"])"));
  ASSERT_EQ(Cookies(first).size(), 1u);
  const std::string binding = CookieSet(first, kBrowserCookie);
  ASSERT_FALSE(binding.empty());

  // The same browser again: no new cookie, the same ceremony.
  auto second = Browse("POST", "/api/v1/public/login/password", Password("ann@zulu.test"), binding);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.str("step"), "second_factor");
  EXPECT_THAT(Cookies(second), IsEmpty());
  auto done = Browse("POST", "/api/v1/public/login/totp",
                     fmt::format(R"({{"code":"{}"}})", Code(kSecret, NowS())), binding);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.str("step"), "done");
  EXPECT_FALSE(done.str("redirectUrl").empty());
  EXPECT_FALSE(Has(done, "methods"));
  EXPECT_FALSE(Has(done, "orgs"));
  EXPECT_FALSE(CookieSet(done, kSessionCookie).empty());
  EXPECT_THAT(WebSessionsOf(zulu_.ID, ann), ::testing::SizeIs(1));

  // One step to "done": both cookies in the one answer.
  auto direct = Call("POST", "/api/v1/public/login/password", Password("bob@alpha.test"));
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(direct.str("step"), "done");
  EXPECT_FALSE(CookieSet(direct, kBrowserCookie).empty());
  EXPECT_FALSE(CookieSet(direct, kSessionCookie).empty());

  // Refusals set nothing: a body that is not JSON, a wrong password.
  auto bad_body = Call("POST", "/api/v1/public/login/password", "{\"email\":");
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_THAT(Cookies(bad_body), IsEmpty());
  auto wrong = Browse("POST", "/api/v1/public/login/password",
                      R"({"email":"bob@alpha.test","password":"not the password"})", binding);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_THAT(Cookies(wrong), IsEmpty());
}

TEST_F(SigninTest, OwnSecurityAndAdministratorResets) {
  // Path ids are UUIDs.
  const std::string ann = "0b9f6c1e-3d5a-4f7e-9a51-7c2d8e4b6a10";
  Exec("UPDATE users SET id = ?1 WHERE id = ?2", {ann, MakeLocalUser(zulu_.ID, "ann@zulu.test", kUserPassword)});
  const std::string owner = MakeLocalUser(zulu_.ID, "olga@zulu.test", kUserPassword, "owner");
  const auto as_ann = CookieAuth(kSessionCookie, SeedWebSession(zulu_.ID, ann).token);

  auto begin = Call("POST", "/api/v1/me/totp", "", as_ann);
  ASSERT_EQ(begin.status, 200) << begin.body;
  const std::string secret = begin.str("secret");
  EXPECT_THAT(begin.str("otpauthUrl"), HasSubstr(secret));
  EXPECT_EQ(Call("POST", "/api/v1/me/totp/confirm", fmt::format(R"({{"code":"{}"}})", Code(secret, NowS())), as_ann)
                .status,
            204);
  auto security = Call("GET", "/api/v1/me/security", "", as_ann);
  ASSERT_EQ(security.status, 200) << security.body;
  EXPECT_EQ(security.json(), boost::json::parse(R"({"email":"ann@zulu.test","local":true,"passkeys":[],
      "passkeysAllowed":true,"password":true,"secondFactorRequired":false,"totp":true})"));

  // The owner resets ann's factors and makes a reset link for her.
  const auto as_owner = CookieAuth(kSessionCookie, SeedWebSession(zulu_.ID, owner).token);
  auto link = Call("POST", "/api/v1/org/users/" + ann + "/password-reset", "", as_owner);
  ASSERT_EQ(link.status, 201) << link.body;
  EXPECT_THAT(link.str("url"), HasSubstr("/"));
  EXPECT_EQ(Call("DELETE", "/api/v1/org/users/" + ann + "/factors", "", as_owner).status, 204);
  const std::string token = link.str("url").substr(link.str("url").rfind('/') + 1);
  auto info = Call("GET", "/api/v1/public/password-resets/" + token);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.str("email"), "ann@zulu.test");
  EXPECT_EQ(info.str("orgSlug"), "zulu");
  EXPECT_EQ(Call("POST", "/api/v1/public/password-resets/" + token, R"({"password":"a new password 12"})").status,
            204);
  auto used = Call("GET", "/api/v1/public/password-resets/" + token);
  EXPECT_EQ(used.status, 404);
  EXPECT_EQ(used.message(), "reset link not found");
}

TEST_F(SigninTest, SetupOnceThenMetaKnowsIt) {
  Exec("DELETE FROM superadmin_sessions");
  Exec("DELETE FROM superadmins");
  auto meta = Call("GET", "/api/v1/public/meta");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(meta.str("productName"), "Kestramar");
  EXPECT_EQ(meta.str("version"), "0.7.3");
  EXPECT_EQ(meta.json().at("setupRequired"), true);

  const std::string token = Must(svc_->PrepareSetupToken(ctx_));
  const std::string body =
      fmt::format(R"({{"setupToken":"{}","username":"first","password":"first password 1"}})", token);
  auto setup = Call("POST", "/api/v1/setup", body);
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(setup.json().at("stage"), "enroll");
  EXPECT_FALSE(CookieSet(setup, kAdminCookie).empty());
  auto again = Call("POST", "/api/v1/setup", body);
  EXPECT_EQ(again.status, 409);
  EXPECT_THAT(Cookies(again), IsEmpty());
  EXPECT_EQ(Call("GET", "/api/v1/public/meta").json().at("setupRequired"), false);
}

// The public pages' answers are kept as written until the next write: a
// repeat reads nothing and is the same bytes; after a write, each page
// reads again and shows it.
TEST_F(SigninTest, PublicAnswersAreKeptUntilTheNextWrite) {
  const std::vector<std::string> pages = {"/api/v1/public/meta", "/api/v1/public/orgs/gamma",
                                          "/api/v1/public/login/options"};
  for (const std::string& page : pages) {
    auto first = Call("GET", page);
    ASSERT_EQ(first.status, 200) << page << ": " << first.body;
    std::string again;
    EXPECT_THAT(StatementsOf([&] { again = Call("GET", page).body; }), IsEmpty()) << page;
    EXPECT_EQ(again, first.body) << page;
  }
  Exec("UPDATE orgs SET name = 'Gamma Renamed' WHERE id = ?1", {gamma_.ID});
  for (const std::string& page : pages) {
    std::string now;
    EXPECT_THAT(StatementsOf([&] { now = Call("GET", page).body; }), Not(IsEmpty())) << page;
    if (page.ends_with("gamma")) {
      EXPECT_THAT(now, HasSubstr("Gamma Renamed"));
    }
  }
  // Not found is never kept.
  EXPECT_EQ(Call("GET", "/api/v1/public/orgs/nobody").status, 404);
  EXPECT_THAT(StatementsOf([&] { Call("GET", "/api/v1/public/orgs/nobody"); }), Not(IsEmpty()));
}

TEST_F(SigninTest, PublicFaceOfOrganisations) {
  Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {gamma_.ID});
  Exec("UPDATE orgs SET branding_logo = ?1, branding_logo_type = 'image/svg+xml' WHERE id = ?2",
       {db::ToBlobValue(std::string("<svg/>")), zulu_.ID});
  auto domain = [&](const std::string& org, const std::string& name) {
    Exec("INSERT INTO org_email_domains (id, org_id, domain, txt_token, verified_at, created_at) "
         "VALUES (?1, ?2, ?3, 't', 1, 1)",
         {"ed-" + name, org, name});
  };
  domain(zulu_.ID, "zulu.test");
  domain(gamma_.ID, "gamma.test");

  auto suspended = Call("GET", "/api/v1/public/orgs/gamma");
  ASSERT_EQ(suspended.status, 200) << suspended.body;
  EXPECT_EQ(suspended.str("status"), "suspended");
  EXPECT_EQ(Call("GET", "/api/v1/public/orgs/nobody").message(), "org not found");

  auto logo = Call("GET", "/api/v1/public/orgs/zulu/logo");
  ASSERT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body, "<svg/>");
  EXPECT_EQ(logo.headers.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(logo.headers.Get("Content-Security-Policy"), server::kSvgPolicy);
  EXPECT_EQ(Call("GET", "/api/v1/public/orgs/alpha/logo").message(), "logo not found");

  struct Case {
    std::string email;
    int status;
    std::string slug;
  };
  for (const Case& c : std::vector<Case>{{"Ann@ZULU.Test", 200, "zulu"},
                                         {"ann@gamma.test", 404, ""},   // suspended owner
                                         {"ann@nobody.test", 404, ""}}) {
    auto r = Call("POST", "/api/v1/public/discover", fmt::format(R"({{"email":"{}"}})", c.email));
    EXPECT_EQ(r.status, c.status) << c.email << ": " << r.body;
    EXPECT_EQ(r.str("slug"), c.slug) << c.email;
  }

  auto presets = Call("GET", "/api/v1/public/idp-presets");
  ASSERT_EQ(presets.status, 200);
  std::vector<std::string> names;
  for (const auto& p : presets.json().as_array()) names.emplace_back(p.at("name").as_string());
  EXPECT_THAT(names, ElementsAre("zitadel", "keycloak", "authentik", "entra", "okta", "google", "generic"));
}

TEST_F(SigninTest, IconsComeFromTheLastIconDirectoryOnly) {
  auto files = std::make_shared<http::MemoryFileSystem>();
  files->Add("index.html", "<html>");
  files->Add("assets/app.js", "js");
  files->Add("assets/app-icons-1.0/grafana.json", R"({"h":"111111","p":"M0"})");
  files->Add("assets/app-icons-2.0/grafana.json", R"({"h":"F46800","p":"M1","x":1})");
  files->Add("assets/app-icons-2.0/broken.json", "not json");
  files->Add("assets/app-icons-1.0/selfhst/home.webp", "old");
  files->Add("assets/app-icons-2.0/selfhst/home.webp", "webp bytes");
  files->Add("assets/app-icons-2.0/selfhst/home.svg", "<svg/>");
  api_->AppIcons = files;

  auto app = Call("GET", "/api/v1/public/app-icons/grafana");
  ASSERT_EQ(app.status, 200);
  EXPECT_EQ(app.body, "{\"h\":\"F46800\",\"p\":\"M1\"}\n");
  EXPECT_EQ(app.headers.Get("Cache-Control"), "public, max-age=86400");
  auto webp = Call("GET", "/api/v1/public/app-icons/selfhst/home.webp");
  EXPECT_EQ(webp.body, "webp bytes");
  EXPECT_EQ(webp.headers.Get("Content-Type"), "image/webp");
  EXPECT_EQ(Call("GET", "/api/v1/public/app-icons/selfhst/home.svg").headers.Get("Content-Type"), "image/svg+xml");

  for (std::string target : {"/api/v1/public/app-icons/broken", "/api/v1/public/app-icons/missing",
                             "/api/v1/public/app-icons/selfhst/none.svg"}) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.message(), "icon not found") << target;
  }
  // Path values that name something other than one file of the icon
  // directory (the document's patterns refuse them earlier; the handlers
  // do not rely on that).
  auto direct = [&](bool selfhst, std::string value) {
    http::Handler h = [&](http::ResponseWriter& w, http::Request& r) {
      return selfhst ? api_->GetSelfhstIcon(w, r, value) : api_->GetAppIcon(w, r, value);
    };
    http::Request r("GET", "/", {}, "");
    http::Recorder w;
    http::ServeRecorded(h, r, w);
    return Reply{w.status(), w.body(), w.headers()};
  };
  files->Add("assets/app-icons-2.0/selfhst/x/home.svg", "nested");
  for (std::string value : {"../../index.html", "..", ".", "", "x/home.svg", "x\\home.svg"}) {
    auto r = direct(true, value);
    EXPECT_EQ(r.status, 404) << value;
    EXPECT_THAT(r.body, HasSubstr(R"("message":"icon not found")")) << value;
  }
  EXPECT_EQ(direct(false, "../app-icons-1.0/grafana").status, 404);
  EXPECT_EQ(direct(true, "home.svg").status, 200);
}

TEST_F(SigninTest, IdpInputFillsWhatIsAbsent) {
  apigen::IdpInput in;
  in.Name = "Corp";
  in.RoleMappings = {{.OrgRole = apigen::OrgRole{std::string("admin")}, .Value = "ops"}};
  core::IdpInput out = idpInput(in);
  EXPECT_FALSE(out.Passkeys);
  EXPECT_EQ(out.PasskeyMaxAgeS, 0);
  EXPECT_FALSE(out.ClientSecret.has_value());
  EXPECT_EQ(out.RoleMappings, (std::vector<core::RoleMapping>{{"ops", "admin"}}));
  in.ClientSecret = "";
  EXPECT_EQ(idpInput(in).ClientSecret, std::optional<std::string>(""));
}

TEST_F(SigninTest, BootstrapProviderGetsThePasskeyDefaults) {
  const auto made = Must(svc_->CreateInvitation(ctx_, SessionOf(root_, "full").p, gamma_.ID, "new@gamma.test", 24,
                                                "owner", false));
  const std::string token = made.URL.substr(made.URL.rfind('/') + 1);
  auto info = Call("GET", "/api/v1/public/invitations/" + token);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json().at("needsIdp"), true);
  // The issuer names no host that exists: the provider is stored, its
  // sign-in cannot start.
  auto r = Call("POST", "/api/v1/public/invitations/" + token + "/idp",
                R"({"clientId":"c","enabled":true,"issuer":"https://idp.invalid:9","name":"Corp","preset":"generic",
                    "roleMappings":[],"rolesClaimFormat":"string_array","rolesClaimPath":"groups",
                    "scopes":["openid"]})");
  EXPECT_NE(r.status, 200) << r.body;
  EXPECT_EQ(db::testing::Rows(db_->Writer(), "SELECT passkeys, passkey_max_age_s FROM idps WHERE org_id = ?1",
                              {gamma_.ID}),
            std::vector<std::string>{"0|2592000"});
}

// ---- Superadmin sign-in.

class AdminSigninTest : public SigninTest {
 protected:
  Reply As(const std::string& token, std::string method, std::string target, std::string body = {}) {
    return Call(std::move(method), std::move(target), std::move(body), CookieAuth(kAdminCookie, token));
  }
  std::string Login(const std::string& username, const std::string& want_stage) {
    auto r = Call("POST", "/api/v1/instance/auth/login",
                  fmt::format(R"({{"username":"{}","password":"{}"}})", username, kPassword));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("stage"), want_stage.c_str());
    return CookieSet(r, kAdminCookie);
  }
  std::string CodeBody(const std::string& secret, std::int64_t s) {
    return fmt::format(R"({{"code":"{}"}})", Code(secret, s));
  }
};

TEST_F(AdminSigninTest, StagesDecideWhatSucceeds) {
  MakeAdmin("grace", true, 1);
  MakeAdmin("eve");

  auto wrong = Call("POST", "/api/v1/instance/auth/login", R"({"username":"grace","password":"wrong password"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_THAT(Cookies(wrong), IsEmpty());

  // "mfa": only the second factor.
  const std::string mfa = Login("grace", "mfa");
  EXPECT_EQ(As(mfa, "GET", "/api/v1/instance/auth/session").json().at("methods"),
            boost::json::parse(R"(["totp","passkey"])"));
  EXPECT_EQ(As(mfa, "POST", "/api/v1/instance/me/totp").code(), "wrong_stage");
  EXPECT_EQ(As(mfa, "PUT", "/api/v1/instance/me/password",
               R"({"currentPassword":"root password 1","newPassword":"another password"})")
                .code(),
            "second_factor_required");
  auto raised = As(mfa, "POST", "/api/v1/instance/auth/totp", CodeBody(kSecret, NowS()));
  ASSERT_EQ(raised.status, 200) << raised.body;
  EXPECT_EQ(raised.json().at("stage"), "full");
  EXPECT_EQ(As(mfa, "POST", "/api/v1/instance/auth/totp", CodeBody(kSecret, NowS())).code(), "wrong_stage");

  // "enroll": no second factor to prove; of two TOTP enrolments only the
  // second confirms, and then the session is "full".
  const std::string enroll = Login("eve", "enroll");
  EXPECT_EQ(As(enroll, "GET", "/api/v1/instance/auth/session").json().at("methods"), boost::json::array());
  EXPECT_EQ(As(enroll, "POST", "/api/v1/instance/auth/totp", CodeBody(kSecret, NowS())).code(), "wrong_stage");
  const std::string first = As(enroll, "POST", "/api/v1/instance/me/totp").str("secret");
  const std::string second = As(enroll, "POST", "/api/v1/instance/me/totp").str("secret");
  ASSERT_NE(first, second);
  EXPECT_EQ(As(enroll, "POST", "/api/v1/instance/me/totp/confirm", CodeBody(first, NowS())).code(), "invalid_code");
  auto confirmed = As(enroll, "POST", "/api/v1/instance/me/totp/confirm", CodeBody(second, NowS()));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.json().at("stage"), "full");

  // "full": TOTP is the last factor, so it stays.
  auto last = As(enroll, "DELETE", "/api/v1/instance/me/totp");
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.code(), "last_factor");
  EXPECT_EQ(As(enroll, "GET", "/api/v1/instance/auth/session").json().at("superadmin").at("totpEnabled"), true);

  // Sign-out clears the cookie; the old value is refused afterwards, and a
  // refused sign-out leaves the cookie alone.
  auto out = As(enroll, "POST", "/api/v1/instance/auth/logout");
  EXPECT_EQ(out.status, 204);
  EXPECT_THAT(Cookies(out), ElementsAre(HasSubstr("__Host-kestramar_admin=; Path=/; Max-Age=0")));
  EXPECT_EQ(As(enroll, "GET", "/api/v1/instance/auth/session").code(), "unauthenticated");
  auto again = As(enroll, "POST", "/api/v1/instance/auth/logout");
  EXPECT_EQ(again.status, 401);
  EXPECT_THAT(Cookies(again), IsEmpty());
}

TEST_F(AdminSigninTest, PasskeyRegistrationBodies) {
  MakeAdmin("eve");
  const std::string enroll = Login("eve", "enroll");
  auto no_name = As(enroll, "POST", "/api/v1/instance/me/passkeys/finish", "{}");
  EXPECT_EQ(no_name.status, 400);
  EXPECT_EQ(no_name.code(), "invalid_request");
  auto options = As(enroll, "POST", "/api/v1/instance/me/passkeys/begin");
  ASSERT_EQ(options.status, 200) << options.body;
  EXPECT_TRUE(options.json().is_object());
  // Cut at 64 KiB, the body is no credential any more.
  const std::string huge = R"({"id":")" + std::string(70 * 1024, 'a') + R"("})";
  auto cut = As(enroll, "POST", "/api/v1/instance/me/passkeys/finish?name=key", huge);
  EXPECT_EQ(cut.status, 400) << cut.body;
  EXPECT_EQ(cut.code(), "invalid_passkey");
  EXPECT_EQ(As(enroll, "GET", "/api/v1/instance/auth/session").json().at("stage"), "enroll");
}

// ---- The entry hand-off through the HTTPS front.

class AuthEntryTest : public SigninTest {
 protected:
  void SetUp() override {
    SigninTest::SetUp();
    if (HasFatalFailure()) return;
    access_ = [this](const base::Context&, const std::string& org, const std::string& user,
                     const std::string& domain) -> base::Result<bool> {
      asked_.push_back(org + "|" + user + "|" + domain);
      if (!check_) return base::Fail(check_.error());
      return *check_;
    };
    server::FrontComponents c;
    c.authEntry = server::authEntry(*svc_, &access_, base::Logger(log_, base::LogLevel::kDebug));
    front_ = server::FrontHandler(base::Logger(log_, base::LogLevel::kDebug), std::move(c));
    MakeExternalDomain(zulu_.ID, "app.example.com");
    user_ = MakeUser(zulu_.ID);
    session_ = SeedWebSession(zulu_.ID, user_).token;
  }
  Reply Entry(std::string query, const std::string& session) {
    http::Headers h;
    if (!session.empty()) h.Add("Cookie", fmt::format("{}={}", kSessionCookie, session));
    http::Request r("GET", "/auth/entry?" + query, std::move(h), "");
    r.SetRemoteAddr("192.0.2.44:5100");
    http::Recorder w;
    http::ServeRecorded(front_, r, w);
    return Reply{w.status(), w.body(), w.headers()};
  }

  static constexpr std::string_view kState = "abcdefghijklmnop_-12";
  server::EntryAccess access_;
  base::Result<bool> check_ = true;
  std::vector<std::string> asked_;
  http::Handler front_;
  std::string user_, session_;
};

TEST_F(AuthEntryTest, BadStateAnswersBeforeAnyRead) {
  auto counter = std::make_shared<db::StatementCounter>();
  db_->SetStatementObserver(counter);
  for (const std::string& state :
       std::vector<std::string>{"abcdefghijklmno", "abcdefghijklmnop.", "", std::string(129, 'a')}) {
    auto r = Entry("domain=app.example.com&state=" + state, session_);
    EXPECT_EQ(r.status, 303) << state;
    EXPECT_EQ(r.headers.Get("Location"), "/login-error?error=entry_invalid") << state;
  }
  EXPECT_EQ(counter->Count(), 0u);
  db_->SetStatementObserver(nullptr);
  EXPECT_EQ(Entry("domain=other.example.com&state=" + std::string(kState), session_).headers.Get("Location"),
            "/login-error?error=entry_invalid");
}

TEST_F(AuthEntryTest, OnlyAUserSessionOfTheOrganisationGetsACode) {
  const std::string other = SeedWebSession(alpha_.ID, MakeUser(alpha_.ID)).token;
  const std::string support = SeedSupportSession(zulu_.ID, SeedSupportAccess(zulu_.ID, root_)).token;
  const std::string login = "/o/zulu/login?returnTo=" +
                            core::queryEscape("/auth/entry?domain=app.example.com&state=" + std::string(kState));
  for (const std::string& s : {std::string(), other, support, std::string("ses_garbage")}) {
    auto r = Entry("domain=App.Example.COM.&state=" + std::string(kState), s);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.headers.Get("Location"), login) << s;
  }
  EXPECT_THAT(asked_, IsEmpty());

  check_ = false;
  auto denied = Entry("domain=App.Example.COM.&state=" + std::string(kState), session_);
  EXPECT_EQ(denied.headers.Get("Location"), "/o/zulu/forbidden?domain=app.example.com");

  check_ = true;
  auto ok = Entry("domain=App.Example.COM.&state=" + std::string(kState), session_);
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  const std::string location(ok.headers.Get("Location"));
  EXPECT_THAT(location, ::testing::MatchesRegex("https://app\\.example\\.com/\\.kestramar/callback\\?code=[^&]+&state=" +
                                                std::string(kState)));
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_THAT(asked_[1], ::testing::StartsWith(zulu_.ID + "|" + user_ + "|dom-"));
  EXPECT_EQ(Count("SELECT count(*) FROM entry_codes"), 1);
}

TEST_F(AuthEntryTest, FailedOrMissingCheckIsAnInternalError) {
  check_ = base::Fail("organisation state did not load");
  auto failed = Entry("domain=app.example.com&state=" + std::string(kState), session_);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "internal error\n");
  EXPECT_EQ(Count("SELECT count(*) FROM entry_codes"), 0);

  server::FrontComponents c;
  c.authEntry = server::authEntry(*svc_, nullptr, base::Logger(log_, base::LogLevel::kDebug));
  front_ = server::FrontHandler(base::Logger(log_, base::LogLevel::kDebug), std::move(c));
  EXPECT_EQ(Entry("domain=app.example.com&state=" + std::string(kState), session_).status, 500);
  const auto lines = log_->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("msg=\"entry access\"") != std::string::npos ||
                                                            l.find("msg=entry access") != std::string::npos ||
                                                            l.find("entry access") != std::string::npos; }),
            2);
}

TEST(EncodeQuery, SortsNamesAndWritesBlanksAsPlus) {
  EXPECT_EQ(server::encodeQuery({{"state", "a b/c"}, {"code", "x&y"}}), "code=x%26y&state=a+b%2Fc");
}

}  // namespace
}  // namespace kestramar::api
