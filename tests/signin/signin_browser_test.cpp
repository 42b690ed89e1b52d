// Passkey sign-in in a real browser: Chromium with its virtual
// authenticator (browser.mjs) against the REST API's own operations under
// "/api/v1" (pipeline, cookies and handlers), served over platform/http on
// loopback inside the test's own lo-only namespace (run_in_netns.sh). Two
// test-only routes under "/test/" prepare what no operation offers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/api/cookies.h"
#include "internal/api/server.h"
#include "internal/core/account_security.h"
#include "internal/core/admin_sessions_testing.h"
#include "internal/core/errors.h"
#include "internal/core/login_testing.h"
#include "internal/core/passkeys.h"
#include "platform/base/encoding.h"
#include "tests/common/loopback_server.h"
#include "tests/signin/browser_steps.h"
#include "platform/http/runtime.h"
#include "platform/webauthn/testing/authenticator.h"

namespace kestramar::core::testing {
namespace {

namespace json = boost::json;

// The browser binding in a Cookie header.
std::string CookieBinding(std::string_view header) {
  const std::string kName = std::string(api::kBrowserCookie) + "=";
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
    api_ = Must(api::API::New(*svc_, base::Logger(log_, base::LogLevel::kDebug)));
    rest_ = api_->Handler();
    http::ServerOptions so;
    so.handler = [this](http::ResponseWriter& w, http::Request& r) { return Serve(w, r); };
    server_ = testutil::LoopbackServer::Start(rt_, std::move(so));
    ASSERT_NE(server_.addr, "");
  }
  void TearDown() override {
    server_.Close();
    AdminTest::TearDown();
  }

  // Everything under "/api/v1" goes to the REST API as it is; the two
  // test routes answer what they did, or {"code","message"} with the
  // failure's status.
  http::Task<void> Serve(http::ResponseWriter& w, http::Request& r) {
    if (!r.Path().starts_with("/test/")) {
      if (r.Path().ends_with("/passkey/finish")) {
        auto body = co_await r.ReadBody(64 << 10);
        if (body) {
          Capture(CookieBinding(r.Header().Get("Cookie")),
                  r.Path().find("/enroll/") != std::string::npos ? "chromium_registration.json"
                                                                 : "chromium_assertion.json",
                  *body);
          r.ReplaceBody(std::move(*body));
        }
      }
      co_await rest_(w, r);
      co_return;
    }
    Result<std::string> out = TestRoute(r);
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

  // Test-only: the account page's registration options for a user without
  // a session, and a suspension.
  Result<std::string> TestRoute(const http::Request& r) {
    const std::string user = users_[r.QueryValue("user").value_or("")];
    if (r.Path() == "/test/register/begin") {
      KM_ASSIGN_OR_RETURN(const webauthn::Begun begun, svc_->beginPasskeyRegistration(ctx_, zulu_.ID, user));
      return begun.Options;
    }
    if (r.Path() == "/test/suspend") {
      Exec("UPDATE users SET status = 'suspended' WHERE id = ?1", {user});
      return std::string("{}");
    }
    return base::Fail(ErrNotFound("route"));
  }

  // With KM_WEBAUTHN_CAPTURE set to a folder, keeps the browser's response
  // and the session data it answers as {"session", "response"}: how the
  // fixtures of platform/webauthn/testdata were taken (the first of each).
  void Capture(const std::string& binding, const std::string& name, const std::string& body) {
    const char* dir = std::getenv("KM_WEBAUTHN_CAPTURE");
    if (dir == nullptr || std::filesystem::exists(std::filesystem::path(dir) / name)) return;
    auto c = svc_->loadCeremony(ctx_, ceremonyID(kCeremonyBrowser, binding));
    if (!c || !c->WebAuthn) return;
    std::ofstream(std::filesystem::path(dir) / name)
        << json::serialize(json::object{{"session", json::parse(*c->WebAuthn)}, {"response", json::parse(body)}})
        << "\n";
  }

  // The browser's steps by name.
  std::map<std::string, json::object> RunBrowser(const std::string& scenario = "signin") {
    const std::filesystem::path scratch = std::filesystem::temp_directory_path() / ("kmpk-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    const std::string cmd = "KM_NODE_MODULES=" + std::string(KM_SIGNIN_BROWSER_MODULES) + " node " + std::string(KM_SIGNIN_BROWSER_SCRIPT) +
                            " http://" + server_.addr + " https://access.example.test " + scratch.string() + " " + scenario + " 2>" +
                            (scratch / "stderr").string();
    int status = 0;
    const std::string out = ShellOutput(cmd, &status);
    auto steps = kestramar::testutil::BrowserSteps(out);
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
  std::shared_ptr<api::API> api_;
  http::Handler rest_;
  testutil::LoopbackServer server_;
  std::map<std::string, std::string> users_;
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
  EXPECT_EQ(Body(step("enroll")), (json::object{{"redirectUrl", "/o/zulu/"}, {"step", "done"}}));
  // The session cookie came with the answer: the account page works.
  EXPECT_EQ(Status(step("security_after_enroll")), "200");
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
  EXPECT_EQ(Body(step("passwordless")), (json::object{{"redirectUrl", "/o/zulu/"}, {"step", "done"}}));
  EXPECT_EQ(Status(step("unverified")), "401");
  EXPECT_EQ(Body(step("unverified")),
            (json::object{{"code", "invalid_passkey"}, {"message", "passkey verification failed"}}));
  // The assertions moved the stored counter and the last use.
  EXPECT_THAT(UseOf(users_["ada"]), ::testing::ElementsAre(::testing::StartsWith("1|1")));

  EXPECT_EQ(Body(step("enroll_b")), (json::object{{"redirectUrl", "/o/alpha/"}, {"step", "done"}}));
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
  MakeLocalUser(zulu_.ID, "cy@example.test", "a third long password");
  const auto steps = RunBrowser("admin");
  auto body = [&](const std::string& name) {
    auto it = steps.find(name);
    EXPECT_NE(it, steps.end()) << name;
    return it == steps.end() ? json::object{} : Body(it->second);
  };
  auto stage = [&](const std::string& name) {
    const json::object b = body(name);
    return b.contains("stage") ? std::string(b.at("stage").as_string()) : json::serialize(b);
  };

  // Registration in "enroll" promotes; the next sign-in proves the passkey.
  EXPECT_EQ(stage("admin_login_enroll"), "enroll");
  EXPECT_EQ(stage("admin_register"), "full");
  EXPECT_EQ(stage("admin_login_mfa"), "mfa");
  EXPECT_EQ(stage("admin_passkey"), "full");
  EXPECT_EQ(AdminAuditActions(), (std::vector<std::string>{"superadmin.passkey.add", "superadmin.login",
                                                           "superadmin.login"}));
  EXPECT_EQ(Count("SELECT count(*) FROM superadmin_passkeys WHERE superadmin_id = ?1 AND last_used_at IS NOT NULL",
                  {admin}),
            1);
  // A user signed in by password adds a passkey on the account page.
  EXPECT_EQ(body("me_login").at("step"), "done");
  EXPECT_EQ(Status(steps.at("me_register")), "201");
  EXPECT_EQ(body("me_register").at("name"), "Desk");
  EXPECT_EQ(body("me_security").at("passkeys").as_array().size(), 1u);
  EXPECT_EQ(CeremonyRows(), 0);
}

}  // namespace
}  // namespace kestramar::core::testing
