// The upstream sign-in as a new user goes through it: the service starts
// it, the provider of tests/peers (op.mjs) signs the person in on its own
// pages (signin.mjs plays the browser), and the browser comes back to the
// HTTPS front's "/auth/callback" with the real service behind it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/browser.h"
#include "internal/core/core.h"
#include "internal/core/idp_client.h"
#include "internal/core/idps.h"
#include "internal/core/op_peer_testing.h"
#include "internal/core/signin_cookies.h"
#include "internal/core/testing.h"
#include "internal/netguard/netguard.h"
#include "internal/server/auth_callback.h"
#include "internal/server/front.h"
#include "platform/http/testing/recorder.h"
#include "platform/oidc/oidc.h"

namespace kestramar::server {
namespace {

using core::testing::Must;

class AuthCallbackPeerTest : public core::testing::DomainTest {
 protected:
  static constexpr const char* kBinding = "browser-of-a-new-user";
  static constexpr const char* kPublic = "https://km.test";

  static void SetUpTestSuite() { core::testing::SharedOpPeer::Start(); }
  static void TearDownTestSuite() { core::testing::SharedOpPeer::Stop(); }

  void SetUp() override {
    if (core::testing::SharedOpPeer::NodeMissing()) GTEST_SKIP() << "node is not installed";
    ASSERT_EQ(core::testing::SharedOpPeer::Problem(), "");
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    const auto only = *netip::Addr::Parse("127.0.0.1");
    netguard::ClientOptions seam;
    seam.address_check_for_tests = [only](const netip::Addr& a) { return a == only; };
    svc_->IdP = std::make_unique<core::idp::Manager>(
        [] { return std::string(kPublic); },
        core::idp::GuardedHTTP(std::make_shared<netguard::Client>(std::chrono::seconds(15), seam)));
    org_ = MakeOrg("acme").ID;
    Must(svc_->CreateIdp(ctx_, Owner(org_),
                         core::testing::PeerIdpInput(core::testing::SharedOpPeer::Get().issuer())));
    FrontComponents c;
    c.authCallback = authCallback(*svc_, base::Logger(log_, base::LogLevel::kDebug));
    front_ = FrontHandler(base::Logger(log_, base::LogLevel::kDebug), std::move(c));
  }

  // The path and query of the callback the provider sends the browser to
  // after signing `login` in, for a sign-in started with `return_to`.
  std::string SignInAtProvider(const std::string& login, const std::string& return_to = "") {
    const std::string url = Must(svc_->StartLogin(core::WithBrowser(ctx_, kBinding), "acme", "", "", return_to));
    const std::string callback = Must(core::testing::CallbackURL(url, login));
    return callback.substr(std::string(kPublic).size());
  }
  http::Recorder Visit(const std::string& target) {
    http::Headers h;
    h.Add("Cookie", std::string(core::kBrowserCookie) + "=" + kBinding);
    h.Add("User-Agent", "Mozilla/5.0 (new user)");
    http::Request r("GET", target, std::move(h));
    r.SetRemoteAddr("198.51.100.20:50123");
    http::Recorder w;
    http::ServeRecorded(front_, r, w);
    return w;
  }
  // The session token the answer set, or empty.
  static std::string SessionSet(const http::Recorder& w) {
    const std::string prefix = std::string(core::kSessionCookie) + "=";
    for (auto v : w.headers().Values("Set-Cookie")) {
      if (v.starts_with(prefix)) return std::string(v.substr(prefix.size(), v.find(';') - prefix.size()));
    }
    return "";
  }

  std::string org_;
  http::Handler front_;
};

TEST_F(AuthCallbackPeerTest, ANewUserSignsInAndComesBackSignedIn) {
  const std::string callback = SignInAtProvider("alice");
  const http::Recorder w = Visit(callback);
  EXPECT_EQ(w.status(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/o/acme/");
  const std::string token = SessionSet(w);
  ASSERT_FALSE(token.empty()) << w.headers().Get("Set-Cookie");
  EXPECT_THAT(std::string(w.headers().Get("Set-Cookie")), ::testing::EndsWith("; Path=/; HttpOnly; Secure; SameSite=Lax"));
  const authn::Principal p = Must(svc_->ResolveOrgSession(ctx_, token, "198.51.100.20"));
  EXPECT_EQ(p.OrgID, org_);
  EXPECT_EQ(p.Role.str(), "admin") << "the provider's \"editor\" maps to admin";
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = ?1 AND subject = 'alice' AND org_role_source = 'idp'",
                  {p.UserID}),
            1)
      << "created just in time";
  EXPECT_EQ(Count("SELECT count(*) FROM user_sessions WHERE user_agent = 'Mozilla/5.0 (new user)' AND ip = "
                  "'198.51.100.20'"),
            1);

  const http::Recorder replay = Visit(callback);
  EXPECT_EQ(replay.status(), 303);
  EXPECT_EQ(replay.headers().Get("Location"), "/login-error?error=login_expired");
  EXPECT_TRUE(SessionSet(replay).empty());

  const http::Recorder evil = Visit(SignInAtProvider("alice", "//evil.example"));
  EXPECT_EQ(evil.headers().Get("Location"), "/o/acme/") << "a return path to another host is dropped";
  EXPECT_FALSE(SessionSet(evil).empty());
}

}  // namespace
}  // namespace kestramar::server
