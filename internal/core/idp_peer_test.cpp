// The upstream identity-provider client against an independent OpenID
// Connect provider (tests/peers/op.mjs) on loopback, reached through the
// guarded client's test seam, which admits 127.0.0.1 only.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/idp_client.h"
#include "internal/core/op_peer_testing.h"
#include "internal/netguard/netguard.h"
#include "platform/base/clock.h"
#include "platform/base/testing/shell.h"
#include "platform/oidc/oidc.h"
#include "tests/common/process.h"

namespace kestramar::core {
namespace {

using testing::Browse;
using testing::OpPeer;
using testing::SharedOpPeer;

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

class IdpPeerTest : public testing::WithSharedOpPeer<> {
 protected:
  void SetUp() override {
    WithSharedOpPeer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clock_ = std::make_shared<base::ManualClock>(std::chrono::system_clock::now());
    http_ = testing::LoopbackIdpHTTP();
    mgr_ = std::make_unique<idp::Manager>([] { return std::string("https://km.test"); }, http_, clock_);
  }

  virtual const OpPeer& peer() const { return SharedOpPeer::Get(); }

  idp::Config Cfg(const std::string& client = "kestra") const {
    return idp::Config{.ID = "idp-" + client,
                       .Preset = "zitadel",
                       .Issuer = peer().issuer(),
                       .ClientID = client,
                       .ClientSecret = "kestra-secret",
                       .Scopes = {"openid", "email", "profile", "groups", "roles", "offline_access"},
                       .ClaimPath = "realm_access.roles",
                       .ClaimFormat = "string_array",
                       .Version = 1,
                       .HTTPClient = nullptr};
  }

  // A whole sign-in: the authorization URL, the browser at the provider
  // and the code exchange, which is given `exchange_nonce` when set.
  base::Result<idp::Identity> SignIn(const idp::Config& cfg, const std::string& login,
                                     std::optional<std::string> exchange_nonce = std::nullopt) {
    const std::string verifier = "verifier-0123456789-0123456789-0123456789-" + login;
    auto url = mgr_->AuthURL(ctx_, "state-1", "nonce-1", verifier, cfg, "", false);
    if (!url) return std::unexpected(url.error());
    auto code = Browse(*url, login);
    if (!code) return std::unexpected(code.error());
    const auto t0 = Clock::now();
    auto id = mgr_->Exchange(ctx_, *code, verifier, exchange_nonce.value_or("nonce-1"), cfg);
    last_exchange_ = Clock::now() - t0;
    return id;
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<const oidc::HTTPClient> http_;
  std::unique_ptr<idp::Manager> mgr_;
  Clock::duration last_exchange_{};
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST_F(IdpPeerTest, SignInGivesTheIdentityWithRoleValues) {
  const std::string disc = "/.well-known/openid-configuration";
  const int discoveries = peer().Count(disc);
  const int userinfos = peer().Count("/me");
  const auto t0 = Clock::now();
  auto id = SignIn(Cfg(), "alice");
  const auto whole = Clock::now() - t0;
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Issuer, peer().issuer());
  EXPECT_EQ(id->Subject, "alice");
  EXPECT_EQ(id->Email, "alice@id.example.test") << "the ID token's e-mail wins over user information's";
  EXPECT_TRUE(id->EmailVerified) << "the string \"true\" counts";
  EXPECT_EQ(id->Name, "Alice Smith") << "given and family name when there is no name";
  // realm_access.roles of both claim sets, plus the project roles of the
  // preset, sorted and without duplicates.
  EXPECT_EQ(id->Values, (std::vector<std::string>{"editor", "project-admin", "viewer"}));
  EXPECT_FALSE(id->RefreshToken.empty());
  EXPECT_TRUE(id->IDTokenPresent);
  EXPECT_TRUE(id->AuthTime.has_value());
  EXPECT_EQ(peer().Count("/me"), userinfos + 1);
  std::cout << fmt::format("[ figure ] complete sign-in against the provider on loopback: {:.1f} ms, "
                           "of which the code exchange (token, key set, user information): {:.1f} ms\n",
                           Ms(whole), Ms(last_exchange_));
  RecordProperty("complete_sign_in_ms", fmt::format("{:.1f}", Ms(whole)));
  RecordProperty("code_exchange_ms", fmt::format("{:.1f}", Ms(last_exchange_)));

  // Another account: no name of any kind but the preferred user name, no
  // role claims; the cached relying party serves it without discovery.
  auto bob = SignIn(Cfg(), "bob");
  ASSERT_TRUE(bob) << bob.error().message();
  EXPECT_EQ(bob->Name, "bob");
  EXPECT_TRUE(bob->Values.empty());
  EXPECT_TRUE(bob->EmailVerified);
  EXPECT_EQ(peer().Count(disc), discoveries + 1) << "one discovery per hour and version";

  auto wrong = SignIn(Cfg(), "alice", "another-nonce");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("code exchange: ")) << wrong.error().message();

  auto next = Cfg();
  next.Version = 2;
  ASSERT_TRUE(mgr_->AuthURL(ctx_, "s", "n", "v", next, "", false));
  EXPECT_EQ(peer().Count(disc), discoveries + 2) << "a new version of the settings";
  mgr_->Forget(next.ID);
  ASSERT_TRUE(mgr_->AuthURL(ctx_, "s", "n", "v", next, "", false));
  EXPECT_EQ(peer().Count(disc), discoveries + 3) << "forgotten";
}

TEST_F(IdpPeerTest, RefreshKeepsOrRotatesTheToken) {
  for (const bool rotating : {false, true}) {
    SCOPED_TRACE(rotating ? "rotating client" : "non-rotating client");
    const auto cfg = Cfg(rotating ? "kestra-rotating" : "kestra");
    auto id = SignIn(cfg, "alice");
    ASSERT_TRUE(id) << id.error().message();
    const std::string first = id->RefreshToken;
    ASSERT_FALSE(first.empty());
    auto renewed = mgr_->Refresh(ctx_, first, cfg);
    ASSERT_TRUE(renewed) << renewed.error().message();
    EXPECT_EQ(renewed->Subject, "alice");
    EXPECT_EQ(renewed->Values, id->Values);
    if (!rotating) {
      EXPECT_EQ(renewed->RefreshToken, first) << "the provider did not rotate: the old token is kept";
      auto again = mgr_->Refresh(ctx_, first, cfg);
      ASSERT_TRUE(again) << again.error().message();
      continue;
    }
    EXPECT_FALSE(renewed->RefreshToken.empty());
    EXPECT_NE(renewed->RefreshToken, first);
    auto next = mgr_->Refresh(ctx_, renewed->RefreshToken, cfg);
    ASSERT_TRUE(next) << next.error().message();
    // A consumed token used again revokes the whole grant at this provider.
    auto reused = mgr_->Refresh(ctx_, first, cfg);
    ASSERT_FALSE(reused);
    EXPECT_TRUE(reused.error().Is(idp::ErrIdentityRevoked)) << reused.error().message();
    auto after = mgr_->Refresh(ctx_, next->RefreshToken, cfg);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(idp::ErrIdentityRevoked)) << after.error().message();
  }
}

TEST_F(IdpPeerTest, ARevokedGrantGivesIdentityRevoked) {
  const auto cfg = Cfg();
  auto id = SignIn(cfg, "alice");
  ASSERT_TRUE(id) << id.error().message();
  oidc::Request revoke;
  revoke.method = "POST";
  revoke.url = peer().issuer() + "/token/revocation";
  revoke.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                    {"Authorization", "Basic a2VzdHJhOmtlc3RyYS1zZWNyZXQ="}};  // kestra:kestra-secret
  revoke.body = "token=" + id->RefreshToken + "&token_type_hint=refresh_token";
  auto r = http_->Do(ctx_, revoke);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 200) << r->body;
  auto refreshed = mgr_->Refresh(ctx_, id->RefreshToken, cfg);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().Is(idp::ErrIdentityRevoked)) << refreshed.error().message();
}

// The classes of a refresh failure, with the provider's own discovery and
// keys and the next answer of its token or user-information endpoint
// replaced; the refresh token itself stays valid throughout.
TEST_F(IdpPeerTest, RefreshFailureClasses) {
  const auto cfg = Cfg();
  auto id = SignIn(cfg, "alice");
  ASSERT_TRUE(id) << id.error().message();
  enum Want { kRevoked, kLost, kTransient, kOk };
  struct Case {
    std::string name;
    std::vector<std::string> next;  // answers replaced, in order
    Want want;
  };
  const std::vector<Case> cases = {
      {"invalid_grant", {"path=/token&status=400&error=invalid_grant"}, kRevoked},
      {"unauthorized_client", {"path=/token&status=400&error=unauthorized_client"}, kRevoked},
      {"a user error", {"path=/token&status=400&error=invalid_request&description=Errors.User.NotFound"}, kRevoked},
      {"a session error",
       {"path=/token&status=400&error=invalid_request&description=Errors.OIDCSession.RefreshTokenInvalid"}, kLost},
      {"another invalid_request", {"path=/token&status=400&error=invalid_request&description=Errors.Other"},
       kTransient},
      {"500", {"path=/token&status=500"}, kTransient},
      {"a hang past the deadline", {"path=/token&hang=1"}, kTransient},
      // Without an ID token the identity rests on user information.
      {"userinfo 401", {"path=/token&status=200&access_token=unknown-to-the-provider"}, kRevoked},
      {"userinfo 403", {"path=/token&status=200&access_token=at-1", "path=/me&status=403"}, kRevoked},
      // With one, a failed user-information request is passed over.
      {"userinfo 401 beside an ID token", {"path=/me&status=401"}, kOk},
      {"nothing replaced", {}, kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& q : c.next) peer().Next(q);
    const auto ctx = ctx_.WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    auto r = mgr_->Refresh(ctx, id->RefreshToken, cfg);
    if (c.want == kOk) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Subject, "alice");
      continue;
    }
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    EXPECT_EQ(r.error().Is(idp::ErrIdentityRevoked), c.want == kRevoked) << m;
    EXPECT_EQ(r.error().Is(idp::ErrSessionLost), c.want == kLost) << m;
    if (c.want == kTransient) {
      EXPECT_TRUE(m.starts_with("refresh: ")) << m;
    }
  }
}

TEST_F(IdpPeerTest, IDTokensOfEveryOfferedAlgorithmVerify) {
  for (const std::string alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "EdDSA"}) {
    auto id = SignIn(Cfg("kestra-" + alg), "alice");
    ASSERT_TRUE(id) << alg << ": " << id.error().message();
    EXPECT_EQ(id->Subject, "alice") << alg;
  }
}

// A provider of its own, restarted with new keys on the same issuer.
class IdpPeerRotationTest : public IdpPeerTest {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  void SetUp() override {
    IdpPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    own_ = std::make_unique<OpPeer>();
  }
  const OpPeer& peer() const override { return *own_; }
  std::unique_ptr<OpPeer> own_;
};

TEST_F(IdpPeerRotationTest, TheNextSignInAfterAKeyRotationSucceeds) {
  ASSERT_TRUE(SignIn(Cfg(), "alice"));
  own_->Restart();
  EXPECT_EQ(own_->Count("/jwks"), 0);
  clock_->Advance(std::chrono::seconds(61));  // the key set is fetched again at most once a minute
  auto id = SignIn(Cfg(), "alice");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(own_->Count("/jwks"), 1);
  EXPECT_EQ(own_->Count("/.well-known/openid-configuration"), 0) << "the cached discovery still serves";
}

}  // namespace
}  // namespace kestramar::core
