#include "platform/oidc/oidc.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "platform/base/encoding.h"
#include "platform/jose/jose.h"
#include "platform/oidc/testing/fake_provider.h"

namespace kestramar::oidc {
namespace {

namespace json = boost::json;
using testing::FakeProvider;

class OidcTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_ = std::make_shared<base::ManualClock>(std::chrono::system_clock::now()); }
  std::shared_ptr<const RelyingParty> Party(std::shared_ptr<FakeProvider> op, std::string secret = "s3cret") {
    Settings s{FakeProvider::kIssuer, FakeProvider::kClientID, std::move(secret), "https://km.test/auth/callback",
               {"openid", "email"}};
    auto rp = RelyingParty::New(ctx_, s, op, clock_);
    EXPECT_TRUE(rp) << rp.error().message();
    return rp ? *rp : nullptr;
  }
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<base::ManualClock> clock_;
};

TEST_F(OidcTest, DiscoveryRequiresTheConfiguredIssuer) {
  auto op = std::make_shared<FakeProvider>();
  op->discovery_extra["issuer"] = "https://evil.test";
  Settings s{FakeProvider::kIssuer, FakeProvider::kClientID, "", "https://km.test/cb", {}};
  auto rp = RelyingParty::New(ctx_, s, op);
  ASSERT_FALSE(rp);
  EXPECT_NE(rp.error().message().find("is not the configured issuer"), std::string::npos) << rp.error().message();
}

TEST_F(OidcTest, IDTokenChecks) {
  auto op = std::make_shared<FakeProvider>();
  auto rp = Party(op);
  ASSERT_TRUE(rp);
  // Token times against the relying party's clock, which the key
  // generation above may have left seconds behind the wall clock.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  jose::testing::Signer foreign("RS256", "key-0");  // the provider's kid, another key
  struct Case {
    std::string name;
    std::string token;
    std::string nonce;
    std::string access_token;
    bool ok;
    Case(std::string n, std::string t, std::string no = "n1", std::string a = "", bool o = false)
        : name(std::move(n)), token(std::move(t)), nonce(std::move(no)), access_token(std::move(a)), ok(o) {}
  };
  const std::string at = "access-1";
  const std::vector<Case> cases = {
      {"valid", op->IDToken({{"sub", "alice"}, {"nonce", "n1"}}), "n1", "", true},
      {"iat 60 s ahead is tolerated", op->IDToken({{"sub", "a"}, {"nonce", "n1"}, {"iat", now + 60}}), "n1", "", true},
      {"several audiences with azp",
       op->IDToken({{"sub", "a"}, {"nonce", "n1"}, {"aud", json::array{"kestra", "other"}}, {"azp", "kestra"}}), "n1",
       "", true},
      {"iat 61 s ahead", op->IDToken({{"sub", "a"}, {"nonce", "n1"}, {"iat", now + 61}})},
      {"expired", op->IDToken({{"sub", "a"}, {"nonce", "n1"}, {"exp", now - 1}})},
      {"no exp", op->IDToken({{"sub", "a"}, {"nonce", "n1"}, {"exp", nullptr}})},
      {"wrong audience", op->IDToken({{"sub", "a"}, {"nonce", "n1"}, {"aud", "someone-else"}})},
      {"several audiences without azp",
       op->IDToken({{"sub", "a"}, {"nonce", "n1"}, {"aud", json::array{"kestra", "other"}}})},
      {"wrong issuer", op->IDToken({{"sub", "a"}, {"nonce", "n1"}, {"iss", "https://other.test"}})},
      {"wrong nonce", op->IDToken({{"sub", "a"}, {"nonce", "n2"}})},
      {"nonce expected but absent", op->IDToken({{"sub", "a"}})},
      {"no subject", op->IDToken({{"nonce", "n1"}})},
      {"at_hash of another access token", op->IDToken({{"sub", "a"}, {"nonce", "n1"}, {"at_hash", "AAAA"}}), "n1", at},
      {"signed by a foreign key under a known kid",
       foreign.Sign({{"iss", FakeProvider::kIssuer}, {"aud", "kestra"}, {"sub", "a"}, {"nonce", "n1"},
                     {"iat", now}, {"exp", now + 60}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rp->Verify(ctx_, c.token, c.nonce, c.access_token);
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().message());
  }
  EXPECT_EQ(op->Count("/jwks"), 1) << "the key set is fetched once and reused";
}

TEST_F(OidcTest, UnknownKidRefetchesTheKeySetAtMostOnceAMinute) {
  auto op = std::make_shared<FakeProvider>("ES256");
  auto rp = Party(op);
  ASSERT_TRUE(rp);
  ASSERT_TRUE(rp->Verify(ctx_, op->IDToken({{"sub", "a"}}), ""));
  op->Rotate();
  auto r = rp->Verify(ctx_, op->IDToken({{"sub", "a"}}), "");
  ASSERT_FALSE(r) << "a refetch within the minute is not made";
  EXPECT_TRUE(r.error().Is(jose::kUnknownKey));
  EXPECT_EQ(op->Count("/jwks"), 1);
  clock_->Advance(std::chrono::seconds(61));
  ASSERT_TRUE(rp->Verify(ctx_, op->IDToken({{"sub", "a"}}), ""));
  EXPECT_EQ(op->Count("/jwks"), 2);
  ASSERT_TRUE(rp->Verify(ctx_, op->IDToken({{"sub", "b"}}), ""));
  EXPECT_EQ(op->Count("/jwks"), 2);
}

TEST_F(OidcTest, TokenRequestAuthenticatesAsDiscoveryAnnouncesAndReportsOAuthErrors) {
  for (const std::string method : {"client_secret_basic", "client_secret_post"}) {
    SCOPED_TRACE(method);
    auto op = std::make_shared<FakeProvider>();
    op->discovery_extra["token_endpoint_auth_methods_supported"] = json::array{method};
    op->token = [](const Request&) -> base::Result<Response> {
      return FakeProvider::JSON(200, {{"access_token", "at"}, {"token_type", "Bearer"}, {"refresh_token", "rt"}});
    };
    auto rp = Party(op, "s e/cret");
    ASSERT_TRUE(rp);
    auto t = rp->ExchangeCode(ctx_, "c0de", {{"code_verifier", "v"}});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->RefreshToken, "rt");
    const Request sent = op->Last("/token");
    EXPECT_NE(sent.body.find("code_verifier=v"), std::string::npos);
    EXPECT_NE(sent.body.find("grant_type=authorization_code"), std::string::npos);
    const bool basic = method == "client_secret_basic";
    bool has_basic = false;
    for (const auto& [k, v] : sent.headers) {
      if (k == "Authorization") {
        has_basic = true;
        EXPECT_EQ(v, "Basic " + base::Base64Encode("kestra:s%20e%2Fcret"));
      }
    }
    EXPECT_EQ(has_basic, basic);
    EXPECT_EQ(sent.body.find("client_secret=s%20e%2Fcret") != std::string::npos, !basic);
  }

  auto op = std::make_shared<FakeProvider>();
  op->token = [](const Request&) -> base::Result<Response> {
    return FakeProvider::JSON(400, {{"error", "invalid_grant"}, {"error_description", "grant revoked"}});
  };
  auto rp = Party(op);
  ASSERT_TRUE(rp);
  auto r = rp->Refresh(ctx_, "old");
  ASSERT_FALSE(r);
  const OAuthError* e = AsOAuthError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 400);
  EXPECT_EQ(e->Code, "invalid_grant");
  EXPECT_EQ(e->Description, "grant revoked");
}

TEST_F(OidcTest, AuthURLCarriesTheStandardParametersThenTheExtras) {
  auto op = std::make_shared<FakeProvider>();
  auto rp = Party(op);
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->AuthURL("st ate", {{"nonce", "n"}}),
            "https://op.test/auth?client_id=kestra&redirect_uri=https%3A%2F%2Fkm.test%2Fauth%2Fcallback"
            "&response_type=code&scope=openid%20email&state=st%20ate&nonce=n");
}

TEST_F(OidcTest, UserInfoChecksTheSubject) {
  auto op = std::make_shared<FakeProvider>();
  op->userinfo = [](const Request& r) -> base::Result<Response> {
    if (r.headers.empty() || r.headers[0].second != "Bearer at") return FakeProvider::JSON(401, {});
    return FakeProvider::JSON(200, {{"sub", "alice"}, {"email", "a@x.test"}});
  };
  auto rp = Party(op);
  ASSERT_TRUE(rp);
  auto ok = rp->UserInfo(ctx_, "at", "alice");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at("email"), "a@x.test");
  EXPECT_FALSE(rp->UserInfo(ctx_, "at", "bob"));
  auto denied = rp->UserInfo(ctx_, "wrong", "alice");
  ASSERT_FALSE(denied);
  ASSERT_NE(AsOAuthError(denied.error()), nullptr);
  EXPECT_EQ(AsOAuthError(denied.error())->Status, 401);
}

}  // namespace
}  // namespace kestramar::oidc
