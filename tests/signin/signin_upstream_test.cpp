// Upstream sign-in as a new user would do it, in Chromium (browser.mjs):
// the provider of tests/peers (op.mjs) on loopback with its own sign-in
// and consent pages, the REST API under "/api/v1" and the HTTPS front's
// "/auth/callback" with the real service behind them, all inside the
// test's lo-only namespace (run_in_netns.sh). The front speaks TLS with a
// self-signed certificate, and the browser maps the public origin
// "https://km.test" (the redirect target op.mjs registers) to it, so that it
// follows every redirect of the sign-in by itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>

#include "internal/api/cookies.h"
#include "internal/api/server.h"
#include "internal/core/errors.h"
#include "internal/core/idp_client.h"
#include "internal/core/login_testing.h"
#include "internal/core/op_peer_testing.h"
#include "internal/core/org_admin.h"
#include "internal/events/events.h"
#include "internal/netguard/netguard.h"
#include "internal/server/auth_callback.h"
#include "internal/server/front.h"
#include "platform/http/runtime.h"
#include "tests/common/loopback_server.h"
#include "tests/signin/browser_steps.h"

namespace kestramar::core::testing {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;

constexpr const char* kPublic = "https://km.test";

class UpstreamBrowserTest : public WithSharedOpPeer<SignInTest> {
 protected:
  void SetUp() override {
    WithSharedOpPeer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (const std::string why = testutil::BrowserMissing(); !why.empty()) GTEST_SKIP() << why;
    svc_->IdP = std::make_unique<idp::Manager>([] { return std::string(kPublic); }, LoopbackIdpHTTP());
    api_ = Must(api::API::New(*svc_, base::Logger(log_, base::LogLevel::kDebug)));
    server::FrontComponents c;
    c.api = api_->Handler();
    c.authCallback = server::authCallback(*svc_, base::Logger(log_, base::LogLevel::kDebug));
    front_ = server::FrontHandler(base::Logger(log_, base::LogLevel::kDebug), std::move(c));
    http::ServerOptions so;
    so.tls = Must(testutil::SelfSignedTLS(scratch_.string(), clock_));
    so.handler = [this](http::ResponseWriter& w, http::Request& r) { return Serve(w, r); };
    server_ = testutil::LoopbackServer::Start(rt_, std::move(so));
    ASSERT_NE(server_.addr, "");
  }
  void TearDown() override {
    server_.Close();
    std::filesystem::remove_all(scratch_);
    SignInTest::TearDown();
  }

  // The front as it is, and two test-only routes the browser calls between
  // its steps: "/test/spoil" marks `spoiled_` used, "/test/unguard" puts
  // the production guard (no test seam) in front of the providers.
  http::Task<void> Serve(http::ResponseWriter& w, http::Request& r) {
    if (!r.Path().starts_with("/test/")) {
      co_await front_(w, r);
      co_return;
    }
    if (r.Path() == "/test/spoil") {
      Exec("UPDATE invitations SET used_at = 1 WHERE id = ?1", {spoiled_});
    } else if (r.Path() == "/test/unguard") {
      svc_->IdP = std::make_unique<idp::Manager>([] { return std::string(kPublic); },
                                                 idp::GuardedHTTP(std::make_shared<netguard::Client>(
                                                     std::chrono::seconds(5), netguard::ClientOptions{})));
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write("{}");
  }

  // The browser's steps of `scenario` by name; a missing step fails the
  // test and reads as an empty object.
  std::function<json::object(const std::string&)> RunBrowser(const std::string& scenario,
                                                             std::vector<std::string> extra) {
    extra.insert(extra.begin(), SharedOpPeer::Get().issuer());
    auto run = std::make_shared<testutil::BrowserRun>(
        testutil::RunBrowserDriver("https://" + server_.addr, kPublic, scenario, extra));
    EXPECT_EQ(run->status, 0) << run->err;
    return [run](const std::string& name) {
      auto it = run->steps.find(name);
      EXPECT_NE(it, run->steps.end()) << name << "\n" << run->err;
      return it == run->steps.end() ? json::object{} : it->second;
    };
  }
  static std::string Str(const json::object& step, const char* key) {
    const json::value* v = step.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : json::serialize(step);
  }
  // The session cookie the browser holds after a step, or empty.
  static std::string SessionOf(const json::object& step) {
    const json::value* jar = step.if_contains("cookies");
    const json::value* v =
        jar != nullptr && jar->is_object() ? jar->as_object().if_contains(api::kSessionCookie) : nullptr;
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
  }
  // An admin invitation of `org` for ada; the token of its link.
  std::string Invite(const std::string& org, std::string* id = nullptr) {
    const CreatedInvitation made =
        Must(svc_->CreateInvitation(ctx_, Owner(org), org, "ada@example.test", 0, "admin", false));
    if (id != nullptr) *id = made.Invitation.ID;
    return made.URL.substr(made.URL.find("/invite/") + 8);
  }
  // The organisation's providers as "issuer|enabled|bound invitation".
  std::vector<std::string> Idps(const std::string& org) {
    return db::testing::Rows(db_->Writer(),
                             "SELECT issuer, enabled, coalesce(bootstrap_invitation_id, '') FROM idps "
                             "WHERE org_id = ?1 ORDER BY created_at, rowid",
                             {org});
  }

  const std::filesystem::path scratch_ =
      std::filesystem::temp_directory_path() / ("kmup-" + std::to_string(getpid()));
  base::SystemClock clock_;
  http::Runtime rt_{1, 1};
  std::shared_ptr<api::API> api_;
  http::Handler front_;
  testutil::LoopbackServer server_;
  std::string spoiled_;
};

// A new user signs in at the organisation's provider and comes back through
// "/auth/callback" signed in; the same callback again and a return path to
// another host go where they belong.
TEST_F(UpstreamBrowserTest, ANewUserSignsInAtTheProviderInChromium) {
  const std::string org = MakeOrg("acme").ID;
  Must(svc_->CreateIdp(ctx_, Owner(org), PeerIdpInput(SharedOpPeer::Get().issuer())));
  const auto step = RunBrowser("upstream", {});

  const json::object first = step("first");
  EXPECT_EQ(Str(first, "url"), "https://km.test/o/acme/");
  EXPECT_THAT(Str(first, "callback"), ::testing::StartsWith("https://km.test/auth/callback?code="));
  const std::string token = SessionOf(first);
  ASSERT_FALSE(token.empty()) << json::serialize(first);
  const authn::Principal p = Must(svc_->ResolveOrgSession(ctx_, token, "127.0.0.1"));
  EXPECT_EQ(p.OrgID, org);
  EXPECT_EQ(p.Role.str(), "admin") << "the provider's \"editor\" maps to admin";
  EXPECT_EQ(db::testing::Rows(db_->Writer(), "SELECT subject, org_role_source FROM users WHERE id = ?1",
                              {p.UserID}),
            std::vector<std::string>{"alice|idp"})
      << "created just in time";

  const json::object replay = step("replay");
  EXPECT_EQ(Str(replay, "url"), "https://km.test/login-error?error=login_expired");
  EXPECT_EQ(SessionOf(replay), "");

  const json::object evil = step("evil");
  EXPECT_EQ(Str(evil, "url"), "https://km.test/o/acme/") << "a return path to another host is dropped";
  EXPECT_NE(SessionOf(evil), "");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE org_id = ?1", {org}), 1)
      << "the second sign-in is the same user";
}

// An invited administrator of an organisation without providers sets up the
// provider from the invitation page and signs in there; an invitation used
// meanwhile and a provider on loopback behind the production guard are
// refused and leave their providers disabled.
TEST_F(UpstreamBrowserTest, AnInvitedAdminSetsUpTheFirstProviderInChromium) {
  const std::string org = MakeOrg("boot-a").ID, used_org = MakeOrg("boot-b").ID,
                    guarded_org = MakeOrg("boot-c").ID;
  std::string used_invitation, guarded_invitation;
  const std::string accepted = Invite(org);
  const std::string used = Invite(used_org, &used_invitation);
  const std::string guarded = Invite(guarded_org, &guarded_invitation);
  spoiled_ = used_invitation;
  events_.Clear();
  const auto step = RunBrowser("invitation", {accepted, used, guarded});
  const std::string issuer = SharedOpPeer::Get().issuer();

  const json::object info = json::parse(Str(step("info"), "body")).as_object();
  EXPECT_TRUE(info.at("needsIdp").as_bool());
  EXPECT_EQ(info.at("orgSlug"), "boot-a");
  const json::object landed = step("accepted");
  EXPECT_EQ(Str(landed, "url"), "https://km.test/o/boot-a/");
  const std::string token = SessionOf(landed);
  ASSERT_FALSE(token.empty()) << json::serialize(landed);
  const authn::Principal p = Must(svc_->ResolveOrgSession(ctx_, token, "127.0.0.1"));
  EXPECT_EQ(p.OrgID, org);
  EXPECT_EQ(
      db::testing::Rows(db_->Writer(), "SELECT subject, org_role, org_role_source FROM users WHERE id = ?1",
                        {p.UserID}),
      std::vector<std::string>{"ada|admin|local"});
  EXPECT_THAT(Idps(org), ElementsAre(issuer + "|1|")) << "enabled and unbound";
  const std::string id =
      db::testing::Rows(db_->Writer(), "SELECT id FROM idps WHERE org_id = ?1", {org}).at(0);
  EXPECT_THAT(events_.Lines(), ::testing::Contains(std::string(events::kOrgIdp) + " " + org + " " + id));
  EXPECT_FALSE(svc_->IdP->Cached(id)) << "org.idp reached Forget";
  EXPECT_THAT(AuditActions(org), ::testing::IsSupersetOf({"idp.bootstrap", "invitation.accept"}));

  // Used between the bootstrap and the completion.
  const json::object refused = step("used");
  EXPECT_EQ(Str(refused, "url"), "https://km.test/o/boot-b/login?error=invitation_invalid");
  EXPECT_EQ(SessionOf(refused), "");
  EXPECT_THAT(Idps(used_org), ElementsAre(issuer + "|0|" + used_invitation));

  // The provider answers on loopback, but the guarded client would never
  // connect there: the issuer is refused and nothing is stored.
  const json::object unguarded = step("unguarded");
  EXPECT_EQ(json::serialize(unguarded.at("status")), "400") << json::serialize(unguarded);
  EXPECT_EQ(json::parse(Str(unguarded, "body")).at("code"), "invalid_issuer");
  EXPECT_THAT(Idps(guarded_org), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kestramar::core::testing
