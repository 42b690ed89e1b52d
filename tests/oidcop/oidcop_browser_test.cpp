// The organisation's OpenID Connect provider as a new user meets it, in
// Chromium (rp_browser.mjs): an application sends the browser to the
// authorization endpoint, the user signs in at the organisation's upstream
// provider (tests/peers/op.mjs) and comes back through "/auth/callback" and
// the provider's login to the application's callback with a code; the
// application redeems it, calls userinfo and refreshes; a second sign-in
// in the same browser asks for nothing; an administrator's revocation reaches the
// application's back-channel receiver; end session in the browser lands on
// the registered page; a user the client does not admit lands at the
// application with "access_denied". The HTTPS front with the real service
// runs in-process, so that the back-channel client can be pointed at a
// receiver on loopback; everything runs in the test's lo-only namespace
// (run_in_netns.sh).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>

#include "internal/core/oidc_clients.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/op_peer_testing.h"
#include "internal/core/testing.h"
#include "internal/netguard/netguard.h"
#include "internal/oidcop/provider.h"
#include "internal/policy/builder.h"
#include "internal/server/auth_callback.h"
#include "internal/server/front.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/runtime.h"
#include "platform/http/testing/loopback_receiver.h"
#include "tests/common/loopback_server.h"
#include "tests/signin/browser_steps.h"

namespace kestramar::core::testing {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;

constexpr const char* kPublic = "https://km.test";

// The application's pages (callback and post-logout) on loopback: a page
// for every request.
http::testing::LoopbackReceiver::Options AppPages() {
  http::testing::LoopbackReceiver::Options o;
  o.respond = [](const http::testing::LoopbackReceiver::Request&) -> std::optional<std::string> {
    const std::string page = "<!doctype html><title>the application</title>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\n\r\n" + page;
  };
  return o;
}

class ProviderInChromium : public WithSharedOpPeer<DomainTest> {
 protected:
  void SetUp() override {
    WithSharedOpPeer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (const std::string why = testutil::BrowserMissing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(receiver_.ok() && app_.ok());
    redirect_ = app_.URL("/cb");
    post_logout_ = app_.URL("/bye");
    // The relying party checks token times against the wall clock.
    now_ms_ = base::UnixMillis(base::SystemClock().Now());
    SetPublicURL(kPublic);
    const std::string issuer = SharedOpPeer::Get().issuer();
    svc_->IdP = std::make_unique<idp::Manager>([] { return std::string(kPublic); }, LoopbackIdpHTTP());
    netguard::ClientOptions loopback;
    loopback.address_check_for_tests = [](const netip::Addr& a) { return a == *netip::Addr::Parse("127.0.0.1"); };
    svc_->LogoutHTTP = std::make_shared<netguard::Client>(std::chrono::seconds(10), loopback);
    svc_->SetLogoutDelivery(nullptr);  // the service's own delivery

    org_ = MakeOrg("acme").ID;
    const std::string idp = Must(svc_->CreateIdp(ctx_, Owner(org_), PeerIdpInput(issuer))).Idp.ID;
    // alice has signed in before; the client admits her alone.
    alice_ = MakeUser(org_, "admin", idp);
    Exec("UPDATE users SET issuer = ?1, subject = 'alice' WHERE id = ?2", {issuer, alice_});
    OIDCClientInput in;
    in.Name = "Portal";
    in.Type = "confidential";
    in.RedirectURIs = {redirect_};
    in.PostLogoutRedirectURIs = {post_logout_};
    in.BackchannelLogoutURI = receiver_.URL("/backchannel");
    in.Claims.Email = true;
    in.Subjects = {{"user", alice_}};
    std::tie(secret_, client_) =
        Must(svc_->OIDCProvider().SaveOIDCClient(ctx_, Owner(org_), "", std::move(in)));

    auto op = oidcop::New(
        ctx_, *svc_, [this](const base::Context&, const std::string&) { return Snapshot(); },
        base::Logger(log_, base::LogLevel::kDebug));
    ASSERT_TRUE(op) << op.error().message();
    server::FrontComponents c;
    c.authCallback = server::authCallback(*svc_, base::Logger(log_, base::LogLevel::kDebug));
    c.oidc = (*op)->Handler();
    front_ = server::FrontHandler(base::Logger(log_, base::LogLevel::kDebug), std::move(c));
    http::ServerOptions so;
    so.tls = Must(testutil::SelfSignedTLS(scratch_.path().string(), clock_));
    so.handler = [this](http::ResponseWriter& w, http::Request& r) { return Serve(w, r); };
    server_ = testutil::LoopbackServer::Start(rt_, std::move(so));
    ASSERT_NE(server_.addr, "");
  }
  void TearDown() override {
    server_.Close();
    DomainTest::TearDown();
  }

  // The organisation's policy as the control server would compile it:
  // alice is active.
  base::Result<policy::Snapshot> Snapshot() {
    policy::OrgRows rows;
    rows.Org = {org_, "acme", "Org acme", true};
    rows.Users.push_back({alice_, alice_ + "@example.test", "", true, {}});
    return policy::Snapshot(policy::BuildSnapshot(std::move(rows)));
  }

  // The front, and "/test/revoke?sid=": an administrator revokes the OIDC
  // session through the domain operation; the answer holds the logout
  // token the back-channel receiver got for it.
  http::Task<void> Serve(http::ResponseWriter& w, http::Request& r) {
    if (r.Path() != "/test/revoke") {
      co_await front_(w, r);
      co_return;
    }
    const std::size_t before = receiver_.Count();
    json::object answer;
    const std::string sid = r.QueryValue("sid").value_or("");
    if (auto st = svc_->OIDCProvider().RevokeOIDCSession(ctx_, Admin(org_), sid); !st) {
      answer["error"] = st.error().message();
    } else if (receiver_.WaitFor(before + 1, std::chrono::seconds(10))) {
      const std::string body = receiver_.Requests().at(before).body;
      answer["logout_token"] = body.starts_with("logout_token=") ? body.substr(13) : body;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(json::serialize(answer));
  }

  // The browser's steps of `scenario` by name; a missing step fails the
  // test and reads as an empty object.
  std::function<json::object(const std::string&)> RunBrowser(const std::string& scenario) {
    auto run = std::make_shared<testutil::BrowserRun>(testutil::RunBrowserDriver(
        "https://" + server_.addr, kPublic, scenario,
        {SharedOpPeer::Get().issuer(), KM_OIDCOP_DEPS, client_.ClientID, secret_, redirect_, post_logout_}));
    EXPECT_EQ(run->status, 0) << run->err;
    return [run](const std::string& name) {
      auto it = run->steps.find(name);
      EXPECT_NE(it, run->steps.end()) << name << "\n" << run->err;
      return it == run->steps.end() ? json::object{} : it->second;
    };
  }
  static std::vector<std::string> Hops(const json::object& step) {
    std::vector<std::string> out;
    if (const auto* hops = step.if_contains("hops"); hops != nullptr && hops->is_array()) {
      for (const auto& h : hops->as_array()) out.emplace_back(h.as_string());
    }
    return out;
  }
  static std::string Str(const json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    const auto* s = o != nullptr ? o->if_contains(key) : nullptr;
    return s != nullptr && s->is_string() ? std::string(s->as_string()) : "";
  }

  base::testutil::TempDir scratch_{"km-oidcop-browser-"};
  base::SystemClock clock_;
  http::testing::LoopbackReceiver receiver_;  // the application's back-channel logout
  http::testing::LoopbackReceiver app_{AppPages()};
  http::Runtime rt_{1, 1};
  http::Handler front_;
  testutil::LoopbackServer server_;
  std::string org_, alice_, secret_, redirect_, post_logout_;
  OIDCClientView client_;
};

// alice signs in at the upstream provider and reaches the application with
// a code; its tokens work and refresh; the same browser signs in again
// without a page that asks for anything; an administrator's revocation sends the logout
// token of that session and ends its refresh; end session in the browser
// lands on the registered page and ends the second session.
TEST_F(ProviderInChromium, AMemberSignsInAndTheApplicationFollowsHerSessions) {
  const auto step = RunBrowser("member");
  const std::string issuer = std::string(kPublic) + "/o/acme";

  const json::object signin = step("signin");
  EXPECT_THAT(Hops(signin), ElementsAre("km:/o/acme/oauth/authorize", "km:/o/acme/oauth/login", "op",
                                        "km:/auth/callback", "km:/o/acme/oauth/login",
                                        "km:/o/acme/oauth/authorize/callback", "rp:/cb"))
      << json::serialize(signin);
  EXPECT_EQ(signin.at("check"), json::parse(R"({"ok":true})")) << json::serialize(signin);
  EXPECT_EQ(Str(signin.at("params"), "iss"), issuer);
  const json::value& grant = signin.at("grant");
  ASSERT_TRUE(grant.as_object().contains("claims")) << json::serialize(grant);
  const std::string sid = Str(grant.at("claims"), "sid");
  EXPECT_FALSE(sid.empty()) << json::serialize(grant);
  EXPECT_EQ(Str(grant.at("claims"), "sub"), alice_);
  EXPECT_EQ(grant.at("at_hash_ok"), json::value(true));
  EXPECT_EQ(grant.at("refresh"), json::value(true));

  const json::object userinfo = step("userinfo");
  EXPECT_EQ(userinfo.at("ok"), json::value(true)) << json::serialize(userinfo);
  EXPECT_EQ(Str(userinfo.at("value"), "sub"), alice_);
  EXPECT_FALSE(Str(grant.at("claims"), "email").empty()) << "the client releases the e-mail address";
  EXPECT_EQ(Str(userinfo.at("value"), "email"), Str(grant.at("claims"), "email"));
  const json::object refreshed = step("refreshes");
  const json::array& refreshes = refreshed.at("refreshes").as_array();
  ASSERT_EQ(refreshes.size(), 2u) << json::serialize(refreshes);
  for (const json::value& r : refreshes) {
    EXPECT_EQ(r.at("ok"), json::value(true)) << json::serialize(r);
    EXPECT_EQ(r.at("rotated"), json::value(true)) << json::serialize(r);
    EXPECT_EQ(Str(r, "sid"), sid);
  }

  const json::object again = step("again");
  // No page asks for anything: the browser's sessions carry it to the
  // application.
  EXPECT_THAT(Hops(again), ::testing::AllOf(::testing::Contains("km:/o/acme/oauth/authorize/callback"),
                                            ::testing::Contains("rp:/cb")))
      << json::serialize(again);
  EXPECT_EQ(again.at("check"), json::parse(R"({"ok":true})")) << json::serialize(again);
  const std::string sid2 = Str(again.at("grant").at("claims"), "sid");
  EXPECT_FALSE(sid2.empty()) << json::serialize(again);
  EXPECT_NE(sid2, sid) << "a sign-in of its own";

  const json::object revoked = step("revoked");
  EXPECT_EQ(revoked.at("logout").at("ok"), json::value(true)) << json::serialize(revoked);
  EXPECT_EQ(Str(revoked.at("logout").at("value"), "sid"), sid) << json::serialize(revoked);
  EXPECT_EQ(Str(revoked, "refresh_after"), "invalid_grant");

  const json::object logout = step("logout");
  EXPECT_EQ(Str(logout, "url"), post_logout_ + "?state=bye-state") << json::serialize(logout);
  EXPECT_EQ(Str(logout, "refresh_after"), "invalid_grant");
}

// bob signs in at the upstream provider, but the client does not admit
// him: he lands at the application with "access_denied", which the
// library's strict check reads as the provider's answer.
TEST_F(ProviderInChromium, AUserTheClientDoesNotAdmitLandsAtTheApplicationDenied) {
  const json::object outsider = RunBrowser("outsider")("outsider");
  EXPECT_THAT(Hops(outsider), ElementsAre("km:/o/acme/oauth/authorize", "km:/o/acme/oauth/login", "op",
                                          "km:/auth/callback", "km:/o/acme/oauth/login", "rp:/cb"))
      << json::serialize(outsider);
  EXPECT_EQ(Str(outsider.at("params"), "error"), "access_denied") << json::serialize(outsider);
  EXPECT_EQ(Str(outsider.at("params"), "iss"), std::string(kPublic) + "/o/acme");
  EXPECT_EQ(Str(outsider.at("check"), "error"), "access_denied") << json::serialize(outsider);
  EXPECT_EQ(Count("SELECT count(*) FROM oidc_sessions"), 0);
}

}  // namespace
}  // namespace kestramar::core::testing
