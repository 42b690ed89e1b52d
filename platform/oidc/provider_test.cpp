#include "platform/oidc/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>

#include "platform/base/encoding.h"
#include "platform/http/testing/recorder.h"
#include "platform/oidc/access_token.h"
#include "platform/oidc/endpoint_util.h"

namespace kestramar::oidc {
namespace {

using ::testing::ElementsAre;

struct FakeRequest final : AuthRequest {
  std::string id;
  AuthorizeParams p;
  std::string user;
  std::string GetID() const override { return id; }
  std::string GetClientID() const override { return p.ClientID; }
  std::vector<std::string> GetAudience() const override { return {p.ClientID}; }
  std::string GetRedirectURI() const override { return p.RedirectURI; }
  std::string GetState() const override { return p.State; }
  std::string GetNonce() const override { return p.Nonce; }
  std::string GetResponseType() const override { return p.ResponseType; }
  std::string GetResponseMode() const override { return p.ResponseMode; }
  std::vector<std::string> GetScopes() const override { return p.Scopes; }
  std::optional<CodeChallenge> GetCodeChallenge() const override {
    if (p.CodeChallenge.empty()) return std::nullopt;
    return CodeChallenge{p.CodeChallenge, p.CodeChallengeMethod};
  }
  std::string GetSubject() const override { return user; }
  std::string GetACR() const override { return ""; }
  std::vector<std::string> GetAMR() const override { return {}; }
  base::TimePoint GetAuthTime() const override { return {}; }
  bool Done() const override { return !user.empty(); }
};

struct FakeClient final : Client {
  std::string GetID() const override { return "app"; }
  std::vector<std::string> RedirectURIs() const override { return {"https://app.test/cb", "https://app.test/cb2?x=1"}; }
  std::vector<std::string> PostLogoutRedirectURIs() const override { return {}; }
  ApplicationType GetApplicationType() const override { return ApplicationType::kWeb; }
  std::string AuthMethod() const override { return "client_secret_basic"; }
  std::vector<std::string> ResponseTypes() const override { return {"code"}; }
  std::vector<std::string> GrantTypes() const override { return {"authorization_code"}; }
  std::string LoginURL(std::string_view id) const override { return "/login?id=" + std::string(id); }
  AccessTokenType GetAccessTokenType() const override { return AccessTokenType::kBearer; }
  std::chrono::seconds IDTokenLifetime() const override { return std::chrono::seconds(300); }
  bool DevMode() const override { return false; }
  ScopeFilter RestrictAdditionalIdTokenScopes() const override { return [](auto s) { return s; }; }
  ScopeFilter RestrictAdditionalAccessTokenScopes() const override { return [](auto s) { return s; }; }
  bool IsScopeAllowed(std::string_view) const override { return true; }
  bool IDTokenUserinfoClaimsAssertion() const override { return true; }
  std::chrono::seconds ClockSkew() const override { return {}; }
};

// Requests in memory; "app" is the only client.
struct FakeStorage final : Storage {
  std::map<std::string, FakeRequest> requests;
  std::map<std::string, std::string> codes;
  std::optional<base::Failure> create_failure;

  base::Result<std::unique_ptr<AuthRequest>> CreateAuthRequest(const base::Context&, const AuthorizeParams& p,
                                                               std::string_view) override {
    if (create_failure) return base::Fail(*create_failure);
    FakeRequest& r = requests["r" + std::to_string(requests.size() + 1)];
    r.id = "r" + std::to_string(requests.size());
    r.p = p;
    return std::make_unique<FakeRequest>(r);
  }
  base::Result<std::unique_ptr<AuthRequest>> AuthRequestByID(const base::Context&, std::string_view id) override {
    auto it = requests.find(std::string(id));
    if (it == requests.end()) return base::Fail(ProtocolFailure("access_denied", "gone"));
    return std::make_unique<FakeRequest>(it->second);
  }
  base::Status SaveAuthCode(const base::Context&, std::string_view id, std::string_view code) override {
    if (!codes.emplace(std::string(id), std::string(code)).second) return base::Fail("already has a code");
    return base::Ok();
  }
  base::Result<std::unique_ptr<Client>> GetClientByClientID(const base::Context&, std::string_view id) override {
    if (id != "app") return base::Fail(ProtocolFailure("invalid_client", "unknown client"));
    return std::make_unique<FakeClient>();
  }
  base::Status AuthorizeClientIDSecret(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  base::Result<std::string> GetKeyByIDAndClientID(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail("no");
  }
  base::Result<std::vector<std::string>> ValidateJWTProfileScopes(const base::Context&, std::string_view,
                                                                  std::vector<std::string>) override {
    return base::Fail("no");
  }
  base::Status Health(const base::Context&) override { return base::Ok(); }
  base::Result<std::shared_ptr<const SigningKey>> GetSigningKey(const base::Context&) override {
    return base::Fail("no");
  }
  std::vector<std::string> SignatureAlgorithms(const base::Context&) override { return {"RS256", "ES256"}; }
  base::Result<std::vector<std::string>> KeySet(const base::Context&) override {
    return std::vector<std::string>{R"({"kid":"a"})", R"({"kid":"b"})"};
  }
  // The token side is exercised with the real storage (internal/oidcop).
  base::Result<std::unique_ptr<AuthRequest>> AuthRequestByCode(const base::Context&, std::string_view) override {
    return base::Fail(ProtocolFailure("invalid_grant"));
  }
  base::Status DeleteAuthRequest(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Result<IssuedTokens> CreateAccessToken(const base::Context&, const TokenRequest&) override {
    return base::Fail("no");
  }
  base::Result<IssuedTokens> CreateAccessAndRefreshTokens(const base::Context&, const TokenRequest&,
                                                          std::string_view) override {
    return base::Fail("no");
  }
  base::Result<std::unique_ptr<RefreshTokenRequest>> TokenRequestByRefreshToken(const base::Context&,
                                                                                std::string_view) override {
    return base::Fail(ProtocolFailure("invalid_grant"));
  }
  base::Result<RefreshTokenInfo> GetRefreshTokenInfo(const base::Context&, std::string_view,
                                                     std::string_view) override {
    return base::Fail(ProtocolFailure("invalid_refresh_token"));
  }
  base::Status RevokeToken(const base::Context&, std::string_view, std::string_view, std::string_view) override {
    return base::Ok();
  }
  base::Status TerminateSession(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  base::Status SetUserinfoFromRequest(const base::Context&, UserInfo&, const TokenRequest&,
                                      const std::vector<std::string>&) override {
    return base::Ok();
  }
  base::Status SetUserinfoFromToken(const base::Context&, UserInfo&, std::string_view, std::string_view,
                                    std::string_view) override {
    return base::Ok();
  }
  base::Status SetIntrospectionFromToken(const base::Context&, Introspection&, std::string_view, std::string_view,
                                         std::string_view) override {
    return base::Ok();
  }
  base::Status SetUserinfoFromScopes(const base::Context&, UserInfo&, std::string_view, std::string_view,
                                     const std::vector<std::string>&) override {
    return base::Ok();
  }
  base::Result<std::vector<UserInfo::Claim>> GetPrivateClaimsFromScopes(const base::Context&, std::string_view,
                                                                        std::string_view,
                                                                        const std::vector<std::string>&) override {
    return std::vector<UserInfo::Claim>{};
  }
};

Config TestConfig() {
  Config c;
  c.CryptoKey = std::string(32, 'k');
  c.SupportedClaims = {"sub", "iss"};
  c.SupportedScopes = {"openid", "email"};
  c.BackChannelLogoutSupported = c.BackChannelLogoutSessionSupported = true;
  c.Paths = {"oauth/authorize", "oauth/token", "oauth/userinfo", "oauth/revoke", "oauth/end_session",
             "oauth/keys", "oauth/introspect", "oauth/device_authorization"};
  return c;
}

class ProviderTest : public ::testing::Test {
 protected:
  http::Recorder Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request r(method, target, {}, body);
    r.SetBodyLimit(1 << 20);  // as the route gives
    http::Recorder w;
    const std::string path = r.Path();
    http::ServeRecorded([&](http::ResponseWriter& w, http::Request& r) { return op_->Serve(w, r, path); }, r, w);
    return w;
  }
  // The query parameters of a redirect's Location.
  static Fields QueryOf(const http::Recorder& w) {
    const std::string loc(w.headers().Get("Location"));
    const std::size_t q = loc.find('?');
    return q == std::string::npos ? Fields{} : *ParseForm(loc.substr(q + 1));
  }

  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::shared_ptr<const Provider> op_ =
      *Provider::New(TestConfig(), storage_, [](const base::Context&) { return std::string("https://op.test/o/a"); });
};

TEST_F(ProviderTest, DiscoveryNamesTheIssuerAndItsEndpoints) {
  const http::Recorder w = Serve("GET", "/.well-known/openid-configuration");
  ASSERT_EQ(w.status(), 200);
  const auto o = boost::json::parse(w.body()).as_object();
  EXPECT_EQ(o.at("issuer"), "https://op.test/o/a");
  EXPECT_EQ(o.at("authorization_endpoint"), "https://op.test/o/a/oauth/authorize");
  EXPECT_EQ(o.at("jwks_uri"), "https://op.test/o/a/oauth/keys");
  EXPECT_EQ(o.at("device_authorization_endpoint"), "https://op.test/o/a/oauth/device_authorization");
  EXPECT_EQ(boost::json::serialize(o.at("token_endpoint_auth_methods_supported")),
            R"(["client_secret_basic","client_secret_post","none"])");
  EXPECT_EQ(boost::json::serialize(o.at("id_token_signing_alg_values_supported")), R"(["RS256","ES256"])");
  EXPECT_EQ(boost::json::serialize(o.at("code_challenge_methods_supported")), R"(["S256"])");
  EXPECT_EQ(boost::json::serialize(o.at("grant_types_supported")), R"(["authorization_code","refresh_token"])");
  EXPECT_EQ(o.at("backchannel_logout_session_supported"), true);
  EXPECT_EQ(Serve("POST", "/.well-known/openid-configuration").status(), 405);
}

// Until the client and its exact redirect URI are known, errors are pages;
// afterwards they travel to the redirect URI with state and iss.
TEST_F(ProviderTest, AuthorizationErrors) {
  const std::string ok = "client_id=app&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&state=s1";
  struct Case {
    std::string query;
    int status;
    std::string error;  // in the redirect; empty for a page
    std::string description;
  };
  const std::vector<Case> cases = {
      {"redirect_uri=https%3A%2F%2Fapp.test%2Fcb&response_type=code", 400, "", ""},
      {"client_id=other&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&response_type=code", 400, "", ""},
      {"client_id=app&redirect_uri=https%3A%2F%2Fevil.test%2Fcb&response_type=code", 400, "", ""},
      {"client_id=app&redirect_uri=https%3A%2F%2Fapp.test%2Fcb%2F&response_type=code", 400, "", ""},
      {"client_id=app&client_id=app&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&response_type=code", 400, "", ""},
      {ok + "&response_type=token", 302, "unsupported_response_type", "the response_type must be code"},
      {ok + "&response_type=code&scope=openid&scope=email", 302, "invalid_request",
       "the parameter scope is given more than once"},
      {ok + "&response_type=code&request=x", 302, "request_not_supported", ""},
      {ok + "&response_type=code&max_age=-1", 302, "invalid_request", "the max_age must be a number of seconds"},
      {ok + "&response_type=code&prompt=none+login", 302, "invalid_request", "the prompt none stands alone"},
      {ok + "&response_type=code&response_mode=fragment", 302, "invalid_request", "the response_mode must be query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const http::Recorder w = Serve("GET", "/oauth/authorize?" + c.query);
    EXPECT_EQ(w.status(), c.status);
    if (c.error.empty()) {
      EXPECT_FALSE(w.headers().Has("Location"));
      continue;
    }
    Fields want = {{"error", c.error}};
    if (!c.description.empty()) want.emplace_back("error_description", c.description);
    want.emplace_back("state", "s1");
    want.emplace_back("iss", "https://op.test/o/a");
    EXPECT_EQ(std::string(w.headers().Get("Location")).substr(0, 20), "https://app.test/cb?");
    EXPECT_EQ(QueryOf(w), want);
  }
  EXPECT_TRUE(storage_->requests.empty());
}

TEST_F(ProviderTest, AuthorizationStoresTheRequestAndSendsTheBrowserToSignIn) {
  const http::Recorder w = Serve("POST", "/oauth/authorize",
                                 "client_id=app&redirect_uri=https%3A%2F%2Fapp.test%2Fcb2%3Fx%3D1&state=s&"
                                 "response_type=code&scope=openid+email&code_challenge=abc&max_age=0&"
                                 "prompt=login&acr_values=a+b&login_hint=u%40x&nonce=n");
  EXPECT_EQ(w.status(), 302);
  EXPECT_EQ(w.headers().Get("Location"), "/login?id=r1");
  ASSERT_EQ(storage_->requests.size(), 1u);
  const AuthorizeParams& p = storage_->requests.at("r1").p;
  EXPECT_EQ(p.RedirectURI, "https://app.test/cb2?x=1");
  EXPECT_THAT(p.Scopes, ElementsAre("openid", "email"));
  EXPECT_EQ(p.CodeChallengeMethod, "plain");  // the default when none is named
  EXPECT_EQ(p.MaxAge, 0u);
  EXPECT_THAT(p.ACRValues, ElementsAre("a", "b"));
  EXPECT_EQ(p.LoginHint, "u@x");

  // The storage's refusal reaches the client, a plain failure as server_error.
  storage_->create_failure = ProtocolFailure("invalid_scope", "the scope openid is required");
  const std::string q = "/oauth/authorize?client_id=app&redirect_uri=https%3A%2F%2Fapp.test%2Fcb2%3Fx%3D1&"
                        "response_type=code&state=t";
  EXPECT_EQ(QueryOf(Serve("GET", q)), (Fields{{"x", "1"},
                                               {"error", "invalid_scope"},
                                               {"error_description", "the scope openid is required"},
                                               {"state", "t"},
                                               {"iss", "https://op.test/o/a"}}));
  storage_->create_failure = base::Failure("disk full");
  EXPECT_EQ(FieldValue(QueryOf(Serve("GET", q)), "error"), "server_error");
}

TEST_F(ProviderTest, CallbackIssuesOneCodeForACompletedRequest) {
  ASSERT_EQ(Serve("GET", "/oauth/authorize?client_id=app&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&state=s9&"
                         "response_type=code")
                .status(),
            302);
  // Not completed yet: the client hears of it.
  EXPECT_EQ(FieldValue(QueryOf(Serve("GET", "/oauth/authorize/callback?id=r1")), "error"), "access_denied");
  storage_->requests.at("r1").user = "u1";
  const http::Recorder w = Serve("GET", "/oauth/authorize/callback?id=r1");
  ASSERT_EQ(w.status(), 302);
  const Fields q = QueryOf(w);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].first, "code");
  EXPECT_EQ(q[0].second, storage_->codes.at("r1"));
  EXPECT_EQ(q[0].second.size(), 43u);
  EXPECT_EQ(q[0].second.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"state", "s9"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"iss", "https://op.test/o/a"}));
  // A second code is refused by the storage: server_error at the client.
  EXPECT_EQ(FieldValue(QueryOf(Serve("GET", "/oauth/authorize/callback?id=r1")), "error"), "server_error");
  // An unknown request has no redirect URI to go back to.
  const http::Recorder unknown = Serve("GET", "/oauth/authorize/callback?id=zz");
  EXPECT_EQ(unknown.status(), 400);
  EXPECT_FALSE(unknown.headers().Has("Location"));
}

TEST_F(ProviderTest, KeySetAndEndpointsWithoutACredential) {
  const http::Recorder keys = Serve("GET", "/oauth/keys");
  EXPECT_EQ(keys.status(), 200);
  EXPECT_EQ(keys.body(), R"({"keys":[{"kid":"a"},{"kid":"b"}]})");
  const http::Recorder device = Serve("POST", "/oauth/device_authorization", "client_id=app");
  EXPECT_EQ(device.status(), 400);
  EXPECT_EQ(boost::json::parse(device.body()).at("error"), "unauthorized_client");
  EXPECT_EQ(boost::json::parse(Serve("POST", "/oauth/token", "grant_type=x").body()).at("error"),
            "unsupported_grant_type");
  EXPECT_EQ(Serve("GET", "/oauth/userinfo").status(), 401);
  EXPECT_EQ(Serve("GET", "/oauth/nope").status(), 404);
}

// The host's admission comes before every answer, asked once per request:
// a refusal is the only answer on every path, also where the provider
// would refuse without storage (wrong method, malformed form or
// credentials, a bad token); an admitted request is answered as without
// one.
TEST_F(ProviderTest, AdmissionPrecedesEveryAnswerAndIsAskedOnce) {
  struct Case {
    std::string method, target, body, auth;
  } cases[] = {
      {"GET", "/.well-known/openid-configuration", "", ""},
      {"POST", "/.well-known/openid-configuration", "", ""},
      {"GET", "/oauth/keys", "", ""},
      {"DELETE", "/oauth/keys", "", ""},
      {"POST", "/oauth/token", "grant_type=authorization_code&code=c&client_id=app&client_secret=s", ""},
      {"POST", "/oauth/token", "grant_type=x", ""},
      {"POST", "/oauth/token", "grant_type=authorization_code&code=%zz", ""},
      {"POST", "/oauth/token", "grant_type=authorization_code&code=c", "Basic !!"},
      {"GET", "/oauth/token", "", ""},
      {"GET", "/oauth/userinfo", "", "Bearer not-a-token"},
      {"GET", "/oauth/userinfo", "", "Bearer " + SealAccessToken(std::string(32, 'k'), {"t1", "u1"})},
      {"POST", "/oauth/userinfo", "access_token=x", ""},
      {"GET", "/oauth/authorize?client_id=app", "", ""},
      {"POST", "/oauth/device_authorization", "client_id=app", ""},
      {"GET", "/oauth/nope", "", ""},
  };
  auto serve = [&](const Case& c, Admission admit) {
    http::Headers h;
    if (!c.auth.empty()) h.Add("Authorization", c.auth);
    http::Request r(c.method, c.target, h, c.body);
    r.SetBodyLimit(1 << 20);
    http::Recorder w;
    const std::string path = r.Path();
    // The token endpoint's body comes read, as the host reads it.
    std::optional<std::string> body;
    if (c.method == "POST" && path == "/oauth/token") body = c.body;
    http::ServeRecorded([&](http::ResponseWriter& w, http::Request& r) { return op_->Serve(w, r, path, body, admit); },
                        r, w);
    return w;
  };
  for (const Case& c : cases) {
    int asked = 0;
    const http::Recorder refused = serve(c, [&](http::ResponseWriter& w, http::Request&) {
      ++asked;
      http::WriteError(w, 404, "gone");
      return false;
    });
    EXPECT_EQ(refused.status(), 404) << c.method << " " << c.target;
    EXPECT_EQ(refused.body(), "gone\n") << c.method << " " << c.target;
    EXPECT_EQ(asked, 1) << c.method << " " << c.target;

    asked = 0;
    const http::Recorder admitted = serve(c, [&](http::ResponseWriter&, http::Request&) {
      ++asked;
      return true;
    });
    const http::Recorder plain = serve(c, nullptr);
    EXPECT_EQ(admitted.status(), plain.status()) << c.method << " " << c.target;
    EXPECT_EQ(admitted.body(), plain.body()) << c.method << " " << c.target;
    EXPECT_EQ(asked, 1) << c.method << " " << c.target;
  }
}

TEST(ProviderConfig, RefusesUnsoundSettings) {
  auto issuer = [](const base::Context&) { return std::string("https://op.test"); };
  auto storage = std::make_shared<FakeStorage>();
  Config short_key = TestConfig();
  short_key.CryptoKey = "short";
  Config same_paths = TestConfig();
  same_paths.Paths.Token = same_paths.Paths.Keys;
  Config no_s256 = TestConfig();
  no_s256.CodeMethodS256 = false;
  for (const Config& c : {short_key, same_paths, no_s256}) EXPECT_FALSE(Provider::New(c, storage, issuer));
  EXPECT_TRUE(Provider::New(TestConfig(), storage, issuer));
}

}  // namespace
}  // namespace kestramar::oidc

namespace kestramar::oidc {
namespace {

TEST(AccessToken, SealsIdAndSubjectAndOpensNothingElse) {
  const std::string key(32, 'k');
  const AccessTokenContent c{"0b7e-id", "user:with:colons"};
  const std::string t = SealAccessToken(key, c);
  EXPECT_EQ(OpenAccessToken(key, t), c);
  EXPECT_NE(SealAccessToken(key, c), t);  // a fresh nonce each time
  std::string flipped = t;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {flipped, t.substr(0, t.size() - 1), std::string(), std::string("kmr_ort_x")}) {
    EXPECT_FALSE(OpenAccessToken(key, bad)) << bad;
  }
  EXPECT_FALSE(OpenAccessToken(std::string(32, 'j'), t));
}

// Client credentials: Basic with form-encoded parts, the form, or the id
// alone; two methods at once or a broken header are malformed.
TEST(ClientCredentials, BasicFormOrIdAlone) {
  struct Case {
    std::string auth, form;
    detail::ClientCredentials want;
  } cases[] = {
      {"Basic " + base::Base64Encode("my%3Aclient:s%2Bcret"), "grant_type=x",
       {"my:client", "s+cret", true, false}},
      {"Basic " + base::Base64Encode("app:s"), "client_id=app", {"app", "s", true, false}},
      {"Basic " + base::Base64Encode("app:s"), "client_id=other", {"", "", true, true}},
      {"Basic " + base::Base64Encode("app:s"), "client_secret=s", {"", "", true, true}},
      {"Basic !!", "", {"", "", true, true}},
      {"Bearer x", "", {"", "", true, true}},
      {"", "client_id=app&client_secret=s", {"app", "s", false, false}},
      {"", "client_id=spa", {"spa", "", false, false}},
  };
  for (const Case& c : cases) {
    http::Headers h;
    if (!c.auth.empty()) h.Add("Authorization", c.auth);
    const http::Request r("POST", "/oauth/token", h, c.form);
    const detail::ClientCredentials got = detail::CredentialsOf(r, *ParseForm(c.form));
    EXPECT_EQ(got.ID, c.want.ID) << c.auth << " " << c.form;
    EXPECT_EQ(got.Secret, c.want.Secret) << c.auth << " " << c.form;
    EXPECT_EQ(got.Basic, c.want.Basic) << c.auth << " " << c.form;
    EXPECT_EQ(got.Malformed, c.want.Malformed) << c.auth << " " << c.form;
  }
}

}  // namespace
}  // namespace kestramar::oidc
