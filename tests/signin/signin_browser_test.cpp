// Passkey sign-in in a real browser: Chromium with its virtual
// authenticator (browser.mjs) against a small adapter over platform/http
// that calls the sign-in steps of the domain service, on loopback inside
// the test's own lo-only namespace (run_in_netns.sh).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/core/account_security.h"
#include "internal/core/admin_sessions_testing.h"
#include "internal/core/errors.h"
#include "internal/core/login_testing.h"
#include "internal/core/passkeys.h"
#include "platform/base/encoding.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/webauthn/testing/authenticator.h"

namespace kestramar::core::testing {
namespace {

namespace json = boost::json;

// The binding in the adapter's test cookie.
std::string CookieBinding(std::string_view header) {
  constexpr std::string_view kName = "kmtest_browser=";
  const auto at = header.find(kName);
  if (at == std::string_view::npos) return "";
  std::string_view v = header.substr(at + kName.size());
  return std::string(v.substr(0, v.find(';')));
}

class BrowserSignInTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    if (HasFatalFailure()) return;
    if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists(KM_SIGNIN_BROWSER_MODULES)) {
      GTEST_SKIP() << "Chromium or the browser driver is not installed (scripts/setup.sh installs both unless KM_BROWSER_TESTS=0)";
    }
    http::ServerOptions so;
    so.handler = [this](http::ResponseWriter& w, http::Request& r) { return Serve(w, r); };
    server_ = std::make_unique<http::Server>(rt_.io(), so);
    auto ln = http::ListenTcp(rt_, "127.0.0.1:0");
    ASSERT_TRUE(ln);
    addr_ = (*ln)->Addr();
    server_->Serve(std::move(*ln), nullptr);
  }
  void TearDown() override {
    if (server_) server_->Close();
    AdminTest::TearDown();
  }

  // The adapter: each route calls one sign-in step for the browser of the
  // test cookie and answers its result, or {"code","message"} with the
  // failure's status.
  http::Task<void> Serve(http::ResponseWriter& w, http::Request& r) {
    auto body = co_await r.ReadBody(64 << 10);
    const base::Context ctx = WithBrowser(ctx_, CookieBinding(r.Header().Get("Cookie")));
    Result<std::string> out = body ? Route(ctx, r, *body) : Result<std::string>(base::Fail(body.error()));
    w.Header().Set("Content-Type", "application/json");
    if (out) {
      w.WriteHeader(200);
      w.Write(*out);
      co_return;
    }
    const Error* e = AsError(out.error());
    w.WriteHeader(e ? e->Status : 500);
    w.Write(json::serialize(json::object{{"code", e ? e->Code : "internal"},
                                         {"message", e ? e->Message : out.error().message()}}));
  }

  static Result<std::string> StepJSON(Result<LoginStep> step) {
    if (!step) return base::Fail(step.error());
    return json::serialize(json::object{{"step", step->Step}, {"slug", step->OrgSlug}});
  }
  static Result<std::string> StageJSON(Result<AdminSessionInfo> info) {
    if (!info) return base::Fail(info.error());
    return json::serialize(json::object{{"stage", info->Stage}});
  }

  Result<std::string> Route(const base::Context& ctx, const http::Request& r, const std::string& body) {
    const std::string& path = r.Path();
    if (path == "/api/password") {
      const json::object in = json::parse(body).as_object();
      return StepJSON(svc_->LoginPassword(ctx, kIP, kUA,
                                          {.Email = std::string(in.at("email").as_string()),
                                           .Password = std::string(in.at("password").as_string()),
                                           .Slug = "",
                                           .ReturnTo = "",
                                           .AuthRequest = ""}));
    }
    if (path == "/api/passkey/begin") {
      const json::object in = json::parse(body).as_object();
      LoginPasskeyInput input{.SecondFactor = in.contains("secondFactor"), .Slug = "", .ReturnTo = "",
                              .AuthRequest = ""};
      if (const json::value* slug = in.if_contains("slug")) input.Slug = std::string(slug->as_string());
      return svc_->LoginPasskeyBegin(ctx, input);
    }
    if (path == "/api/passkey/finish") {
      Capture(ctx, "chromium_assertion.json", body);
      return StepJSON(svc_->LoginPasskeyFinish(ctx, body, kIP, kUA));
    }
    if (path == "/api/enroll/begin") return svc_->LoginEnrollPasskeyBegin(ctx);
    if (path == "/api/enroll/finish") {
      Capture(ctx, "chromium_registration.json", body);
      return StepJSON(svc_->LoginEnrollPasskeyFinish(ctx, r.QueryValue("name").value_or(""), body, kIP, kUA));
    }
    if (path.starts_with("/api/admin/")) return AdminRoute(ctx, r, body);
    if (path.starts_with("/api/me/")) return AccountRoute(ctx, r, body);
    // Test-only: the account page's registration, and a suspension.
    const std::string user = users_[r.QueryValue("user").value_or("")];
    if (path == "/api/test/register/begin") {
      KM_ASSIGN_OR_RETURN(const webauthn::Begun begun, svc_->beginPasskeyRegistration(ctx, zulu_.ID, user));
      return begun.Options;
    }
    if (path == "/api/test/suspend") {
      Exec("UPDATE users SET status = 'suspended' WHERE id = ?1", {user});
      return std::string("{}");
    }
    return base::Fail(ErrNotFound("route"));
  }

  // The superadmin steps; the session is the one of the last sign-in.
  Result<std::string> AdminRoute(const base::Context& ctx, const http::Request& r, const std::string& body) {
    const std::string& path = r.Path();
    if (path == "/api/admin/login") {
      const json::object in = json::parse(body).as_object();
      KM_ASSIGN_OR_RETURN(const AdminSessionResult s,
                          svc_->AdminLogin(ctx, std::string(in.at("username").as_string()),
                                           std::string(in.at("password").as_string()), kIP, kUA));
      admin_token_ = s.Token;
      return json::serialize(json::object{{"stage", s.Info.Stage}});
    }
    KM_ASSIGN_OR_RETURN(const authn::Principal p, svc_->ResolveAdminSession(ctx, admin_token_, kIP));
    if (path == "/api/admin/register/begin") return svc_->AdminPasskeyRegisterBegin(ctx, p);
    if (path == "/api/admin/register/finish") {
      return StageJSON(svc_->AdminPasskeyRegisterFinish(ctx, p, r.QueryValue("name").value_or(""), body));
    }
    if (path == "/api/admin/passkey/begin") return svc_->AdminPasskeyLoginBegin(ctx, p);
    if (path == "/api/admin/passkey/finish") return StageJSON(svc_->AdminPasskeyLoginFinish(ctx, p, body));
    return base::Fail(ErrNotFound("route"));
  }
  // The account page of `self_`, a user with a web session.
  Result<std::string> AccountRoute(const base::Context& ctx, const http::Request& r, const std::string& body) {
    const std::string& path = r.Path();
    if (path == "/api/me/passkey/begin") return svc_->MyPasskeyBegin(ctx, self_);
    if (path == "/api/me/passkey/finish") {
      KM_ASSIGN_OR_RETURN(const sqlcgen::UserPasskey row,
                          svc_->MyPasskeyFinish(ctx, self_, r.QueryValue("name").value_or(""), body));
      return json::serialize(json::object{{"name", row.Name}});
    }
    if (path == "/api/me/security") {
      KM_ASSIGN_OR_RETURN(const AccountSecurity sec, svc_->MySecurity(ctx, self_));
      return json::serialize(json::object{{"passkeys", sec.Passkeys.size()}});
    }
    return base::Fail(ErrNotFound("route"));
  }

  // With KM_WEBAUTHN_CAPTURE set to a folder, keeps the browser's response
  // and the session data it answers as {"session", "response"}: how the
  // fixtures of platform/webauthn/testdata were taken (the first of each).
  void Capture(const base::Context& ctx, const std::string& name, const std::string& body) {
    const char* dir = std::getenv("KM_WEBAUTHN_CAPTURE");
    if (dir == nullptr || std::filesystem::exists(std::filesystem::path(dir) / name)) return;
    auto c = svc_->loadCeremony(ctx, ceremonyID(kCeremonyBrowser, browserBinding(ctx)));
    if (!c || !c->WebAuthn) return;
    std::ofstream(std::filesystem::path(dir) / name)
        << json::serialize(json::object{{"session", json::parse(*c->WebAuthn)}, {"response", json::parse(body)}})
        << "\n";
  }

  // The browser's steps by name.
  std::map<std::string, json::object> RunBrowser(const std::string& scenario = "signin") {
    const std::filesystem::path scratch = std::filesystem::temp_directory_path() / ("kmpk-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    const std::string cmd = "KM_NODE_MODULES=" + std::string(KM_SIGNIN_BROWSER_MODULES) + " node " KM_SIGNIN_BROWSER_SCRIPT
                            " http://" + addr_ + " https://access.example.test " + scratch.string() + " " + scenario + " 2>" +
                            (scratch / "stderr").string();
    int status = 0;
    const std::string out = ShellOutput(cmd, &status);
    std::map<std::string, json::object> steps;
    std::string line;
    for (char ch : out) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      json::object o = json::parse(line).as_object();
      steps[std::string(o.at("step").as_string())] = o;
      line.clear();
    }
    std::ifstream err(scratch / "stderr");
    const std::string err_text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << err_text;
    std::filesystem::remove_all(scratch);
    return steps;
  }
  static std::string Status(const json::object& step) { return json::serialize(step.at("status")); }
  static json::object Body(const json::object& step) { return json::parse(step.at("body").as_string()).as_object(); }
  // "sign count|last used" of the user's passkeys.
  std::vector<std::string> UseOf(const std::string& user) {
    return db::testing::Rows(db_->Writer(),
                             "SELECT json_extract(credential, '$.signCount') > 0, coalesce(last_used_at, '') "
                             "FROM user_passkeys WHERE user_id = ?1",
                             {user});
  }

  http::Runtime rt_{1, 1};
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  std::map<std::string, std::string> users_;
  std::string admin_token_;
  authn::Principal self_;
};

TEST_F(BrowserSignInTest, PasskeysInChromium) {
  users_["ada"] = MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");
  users_["bea"] = MakeLocalUser(alpha_.ID, "bea@example.test", "another long password");
  RequireSecondFactor(zulu_.ID);
  RequireSecondFactor(alpha_.ID);
  const auto steps = RunBrowser();
  auto step = [&](const std::string& name) {
    auto it = steps.find(name);
    EXPECT_NE(it, steps.end()) << name;
    return it == steps.end() ? json::object{{"status", -1}, {"body", "{}"}} : it->second;
  };

  EXPECT_EQ(Body(step("password_enroll")).at("step"), "enroll");
  EXPECT_EQ(Body(step("enroll")), (json::object{{"step", "done"}, {"slug", "zulu"}}));
  EXPECT_THAT(AuditRecords(zulu_.ID),
              ::testing::Contains(AuditIs(
                  {.action = "user.login", .details = R"({"method":"passkey_enroll","amr":["pwd","hwk","mfa"]})"})));
  // The exclusion list: the authenticator refuses a second registration.
  EXPECT_EQ(step("register_again").at("error"), "InvalidStateError");

  EXPECT_EQ(Body(step("password_second")).at("step"), "second_factor");
  EXPECT_EQ(Body(step("second_factor")).at("step"), "done");
  EXPECT_THAT(AuditRecords(zulu_.ID),
              ::testing::Contains(AuditIs(
                  {.action = "user.login", .details = R"({"method":"password_passkey","amr":["pwd","hwk","mfa"]})"})));

  EXPECT_EQ(Status(step("wrong_org")), "403");
  EXPECT_EQ(Body(step("wrong_org")).at("code"), "wrong_org");
  EXPECT_EQ(Body(step("passwordless")), (json::object{{"step", "done"}, {"slug", "zulu"}}));
  EXPECT_EQ(Status(step("unverified")), "401");
  EXPECT_EQ(Body(step("unverified")),
            (json::object{{"code", "invalid_passkey"}, {"message", "passkey verification failed"}}));
  // The assertions moved the stored counter and the last use.
  EXPECT_THAT(UseOf(users_["ada"]), ::testing::ElementsAre(::testing::StartsWith("1|1")));

  EXPECT_EQ(Body(step("enroll_b")), (json::object{{"step", "done"}, {"slug", "alpha"}}));
  EXPECT_EQ(Status(step("suspended")), "403");
  EXPECT_EQ(Body(step("suspended")).at("code"), "account_suspended");

  // A creation response of the test signer for a fresh challenge that
  // reuses the browser's credential id: 409.
  webauthn::testing::Authenticator signer = Must(webauthn::testing::Authenticator::New(webauthn::kES256));
  signer.ID = Must(base::HexDecode(db::testing::Rows(
      db_->Writer(), "SELECT hex(credential_id) FROM user_passkeys WHERE user_id = ?1", {users_["ada"]})[0]));
  const webauthn::Begun begun = Must(svc_->beginPasskeyRegistration(ctx_, zulu_.ID, users_["ada"]));
  const webauthn::RelyingParty rp{"access.example.test", "Kestramar", "https://access.example.test"};
  EXPECT_EQ(ErrorOf(svc_->finishPasskeyRegistration(ctx_, zulu_.ID, users_["ada"], "again",
                                                    webauthn::SessionJSON(begun.Session),
                                                    Must(signer.Create(rp, begun.Session.Challenge)), {}))
                .Code,
            "passkey_exists");
}

TEST_F(BrowserSignInTest, SuperadminPasskeysAndTheAccountPageInChromium) {
  const std::string admin = MakeAdmin("root");
  const std::string cy = MakeLocalUser(zulu_.ID, "cy@example.test", "a third long password");
  self_ = User(zulu_.ID, cy);
  self_.SessionID = WebSession(zulu_.ID, cy);
  const auto steps = RunBrowser("admin");
  auto body = [&](const std::string& name) {
    auto it = steps.find(name);
    EXPECT_NE(it, steps.end()) << name;
    return it == steps.end() ? json::object{} : Body(it->second);
  };

  // Registration in "enroll" promotes; the next sign-in proves the passkey.
  EXPECT_EQ(body("admin_login_enroll"), (json::object{{"stage", "enroll"}}));
  EXPECT_EQ(body("admin_register"), (json::object{{"stage", "full"}}));
  EXPECT_EQ(body("admin_login_mfa"), (json::object{{"stage", "mfa"}}));
  EXPECT_EQ(body("admin_passkey"), (json::object{{"stage", "full"}}));
  EXPECT_EQ(AdminAuditActions(), (std::vector<std::string>{"superadmin.passkey.add", "superadmin.login",
                                                           "superadmin.login"}));
  EXPECT_EQ(Count("SELECT count(*) FROM superadmin_passkeys WHERE superadmin_id = ?1 AND last_used_at IS NOT NULL",
                  {admin}),
            1);
  // The account page adds a passkey for the signed-in user.
  EXPECT_EQ(body("me_register"), (json::object{{"name", "Desk"}}));
  EXPECT_EQ(body("me_security"), (json::object{{"passkeys", 1}}));
  EXPECT_EQ(CeremonyRows(), 0);
}

}  // namespace
}  // namespace kestramar::core::testing
