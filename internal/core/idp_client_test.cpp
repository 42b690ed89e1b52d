/*
 * Exercises upstream sign-in from the inside out: first the pure functions for claims, ports and
 * PKCE, then a Manager, then the service's mesh client. The Manager tests script an in-process
 * provider through handlers for its token and user-information endpoints, and count its requests
 * to prove what was cached. Other tests open real loopback sockets, because they must show that a
 * refused address was never contacted or that a certificate was really verified. The mesh tests
 * install a network dialler on the service and record each dial, so they can tell mesh traffic
 * from direct traffic. Handlers and diallers capture their fixture or test locals, so those
 * objects must outlive the requests that use them.
 */
#include "internal/core/idp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/idp_network.h"
#include "internal/core/op_peer_testing.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/netguard/netguard.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/byte_stream.h"
#include "platform/http/testing/loopback_receiver.h"
#include "platform/jose/jose.h"
#include "platform/oidc/testing/fake_provider.h"

namespace kestramar::core {
namespace {

namespace json = boost::json;
using oidc::testing::FakeProvider;

// Throws when the text is malformed or not an object, so a broken fixture ends the test instead of
// quietly yielding no claims.
json::object Obj(std::string_view text) { return json::parse(text).as_object(); }

// One claim set serves every row, and each row changes only how it is read. Values come back
// sorted and unique: ["b", "a", "b"] under realm_access.roles gives {"a", "b"}.
TEST(IdpClaims, PathsAndFormats) {
  // The key "a.b" and the nested a, b, c hold different values on purpose: a quoted segment must
  // find "dotted" and a plain dotted path "nested". Of the two project claims, only the one with a
  // single segment (123) between "project" and "roles" counts for the zitadel preset; the one with
  // 9:9 must be ignored.
  const json::object claims = Obj(R"({
    "realm_access": {"roles": ["b", "a", "b"]},
    "a.b": {"c": ["dotted"]},
    "a": {"b": {"c": ["nested"]}},
    "csv": " x, ,y ,",
    "single": "only",
    "mixed": ["ok", 3],
    "obj": {"r1": true, "r2": {}},
    "x": {"y": ["after-bracket"]},
    "urn:zitadel:iam:org:project:123:roles": {"admin": {}, "dev": {}},
    "urn:zitadel:iam:org:project:9:9:roles": {"ignored": {}}
  })");
  // The rows are filled by position, with the preset third, whereas ExtractValues takes the preset
  // before the path.
  struct Case {
    std::string path, format, preset;
    std::vector<std::string> want;
    std::string error;  // a substring of the failure, empty for success
  };
  // A path that leads nowhere is a success without values, whether the key is missing
  // ("missing.roles") or the step goes into a string ("single.roles"). A wrong type at the end of
  // the path is a failure. The blank path with object_keys reads the claim set itself, so its row
  // lists all ten top-level keys and must change whenever a claim is added above. An empty path
  // with the zitadel preset gives only the project roles.
  const std::vector<Case> cases = {
      {"realm_access.roles", "", "", {"a", "b"}, ""},
      {R"(["a.b"].c)", "string_array", "", {"dotted"}, ""},
      {R"(["a.b"]c)", "", "", {"dotted"}, ""},
      {"a.b.c", "", "", {"nested"}, ""},
      {R"(["x"]["y"])", "", "", {"after-bracket"}, ""},
      {R"(x["y"])", "", "", {"after-bracket"}, ""},
      {".realm_access.roles", "", "", {"a", "b"}, ""},
      {"missing.roles", "", "", {}, ""},
      {"single.roles", "", "", {}, ""},
      {"csv", "comma_separated", "", {"x", "y"}, ""},
      {"single", "string_array", "", {"only"}, ""},
      {"obj", "object_keys", "", {"r1", "r2"}, ""},
      {"  ", "object_keys", "", {"a", "a.b", "csv", "mixed", "obj", "realm_access", "single", "urn:zitadel:iam:org:project:123:roles",
                                "urn:zitadel:iam:org:project:9:9:roles", "x"}, ""},
      {"", "", "zitadel", {"admin", "dev"}, ""},
      {"single", "", "zitadel", {"admin", "dev", "only"}, ""},
      {"mixed", "", "", {}, "mixed: claim array contains number, expected strings"},
      {"obj", "", "", {}, "obj: claim is object, expected string array"},
      {"single", "object_keys", "", {}, "single: claim is string, expected object with role keys"},
      {"obj", "comma_separated", "", {}, "claim is object, expected comma-separated string"},
      {"single", "yaml", "", {}, "unknown claim format \"yaml\""},
      {"realm_access.", "", "", {}, "empty segment in claim path"},
      {"realm_access..roles", "", "", {}, "empty segment in claim path"},
      {R"(["a.b".c)", "", "", {}, "unterminated [\"...\"] in claim path"},
      {"a[b", "", "", {}, "claim path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.format + " / " + c.preset);
    // The same claims object is passed each time, so the rows can stand in any order.
    auto got = idp::ExtractValues(claims, c.preset, c.path, c.format);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
  EXPECT_EQ(std::string("unterminated [\"...\"] in claim path").size(), 34u);
}

// The result is a pair: the port and whether one could be determined. An unusable URL gives port 0
// with false, so callers have to look at the flag.
TEST(IdpNetwork, IssuerPort) {
  // Without a port the scheme decides: 443 for https, 80 for http, nothing for ftp. 0 and 70000
  // are rejected as out of range; cut down to 16 bits, 70000 would pass as 4464. In the bracketed
  // IPv6 address the port is what follows the bracket, not the text after the first colon.
  const std::vector<std::tuple<std::string, std::uint16_t, bool>> cases = {
      {"https://idp.example.test", 443, true}, {"http://idp.example.test/x", 80, true},
      {"https://idp.example.test:8443/realms/a", 8443, true}, {"https://idp.example.test:0", 0, false},
      {"https://idp.example.test:70000", 0, false}, {"ftp://idp.example.test", 0, false},
      {"https://[fd00::1]:9443", 9443, true}, {"not a url", 0, false},
  };
  for (const auto& [url, port, known] : cases) {
    EXPECT_EQ(IssuerPort(url), std::make_pair(port, known)) << url;
  }
}

// A fixed pair from the standard catches errors that a round trip would miss, such as the wrong
// base64 alphabet or left-over padding: the 32 digest bytes must give exactly 43 characters.
TEST(IdpS256, IsTheRFC7636Example) {
  EXPECT_EQ(idp::S256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty discovery cache
// and request counts at zero. The provider is itself the Manager's HTTP client, so no socket is
// opened.
class IdpManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts at the present time and then moves only through Advance, which makes the age of a
    // cache entry exact to the second.
    clock_ = std::make_shared<base::ManualClock>(std::chrono::system_clock::now());
    op_ = std::make_shared<FakeProvider>();
    // The callback reads the member at each call, so a test can assign public_url_ and see the
    // effect on the same Manager.
    mgr_ = std::make_unique<idp::Manager>([this] { return public_url_; }, op_, clock_);
    // Issuer and client ID are the provider's own constants, since discovery and ID tokens are
    // checked against them. The null HTTPClient makes the Manager use its default, which here is
    // op_.
    cfg_ = idp::Config{.ID = "idp-1",
                       .Preset = "generic",
                       .Issuer = FakeProvider::kIssuer,
                       .ClientID = FakeProvider::kClientID,
                       .ClientSecret = "secret",
                       .Scopes = {"openid", "email"},
                       .ClaimPath = "groups",
                       .ClaimFormat = "string_array",
                       .Version = 1,
                       .HTTPClient = nullptr};
  }
  // The token endpoint answers with an ID token of `claims` and these tokens.
  void Tokens(json::object claims, std::string refresh = "rt-1") {
    // The claims are captured by copy because the handler runs after this call has returned. The
    // ID token is built at each request, not here, so a token asked for after Rotate is signed
    // with the new key.
    op_->token = [this, claims, refresh](const oidc::Request&) -> base::Result<oidc::Response> {
      json::object body{{"access_token", "at-1"}, {"token_type", "Bearer"}, {"id_token", op_->IDToken(claims)}};
      // An empty `refresh` leaves the field out altogether, as a provider does that does not
      // rotate refresh tokens.
      if (!refresh.empty()) body["refresh_token"] = refresh;
      return FakeProvider::JSON(200, body);
    };
  }
  base::Context ctx_ = base::Context::Background();
  // Read by the Manager through its callback; changing it moves the redirect URI from the next
  // call on.
  std::string public_url_ = "https://km.test";
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<FakeProvider> op_;
  // Declared after the members that its callback and client refer to, so it is destroyed before
  // them.
  std::unique_ptr<idp::Manager> mgr_;
  // Tests change this between calls; raising Version is how they imitate edited provider settings.
  idp::Config cfg_;
};

// Follows one running count of discovery requests: 1 after the first call, then one more for each
// reason to drop the entry (age, version, callback URL, Forget), which makes 5, and 7 after two
// failures.
TEST_F(IdpManagerTest, DiscoveryIsCachedPerHourVersionAndCallback) {
  const std::string kDisc = "/.well-known/openid-configuration";
  // Captures by reference, so later changes to cfg_ reach the next call without a new lambda.
  auto url = [&] { return mgr_->AuthURL(ctx_, "s", "n", "v", cfg_, "", false); };
  ASSERT_TRUE(url());
  ASSERT_TRUE(url());
  EXPECT_EQ(op_->Count(kDisc), 1);
  // Checks both sides of the limit: at 3599 s the entry is still used, and one second later, at
  // exactly 3600 s, it is already stale.
  clock_->Advance(std::chrono::seconds(3599));
  ASSERT_TRUE(url());
  EXPECT_EQ(op_->Count(kDisc), 1);
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(url());
  EXPECT_EQ(op_->Count(kDisc), 2) << "an hour old";
  // The provider id stays the same, so an entry looked up by id alone would go on serving the old
  // settings.
  cfg_.Version = 2;
  ASSERT_TRUE(url());
  EXPECT_EQ(op_->Count(kDisc), 3) << "a new version";
  // The redirect URI is part of what a cached party was built with; without a new one the URL
  // would still send users back to the old host.
  public_url_ = "https://other.test";
  auto moved = url();
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->find("redirect_uri=https%3A%2F%2Fother.test%2Fauth%2Fcallback"), std::string::npos);
  EXPECT_EQ(op_->Count(kDisc), 4) << "a new callback URL";
  mgr_->Forget("idp-1");
  ASSERT_TRUE(url());
  EXPECT_EQ(op_->Count(kDisc), 5) << "forgotten";

  // The document now names another issuer than the configured one, which has to fail discovery.
  // The version must change as well, or the entry cached by the call above would answer and the
  // new document would never be read.
  op_->discovery_extra["issuer"] = "https://elsewhere.test";
  cfg_.Version = 3;
  for (int i = 0; i < 2; ++i) {
    auto r = url();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("idp discovery for https://op.test: ")) << r.error().message();
  }
  // Both failing calls asked the provider: 5 + 2 = 7. After a cached failure the count would have
  // stopped at 6.
  EXPECT_EQ(op_->Count(kDisc), 7) << "a failure is not cached";
}

// Optional parameters must be left out, not sent empty: an empty hint gives no login_hint, and
// without force_login neither prompt nor max_age appears.
TEST_F(IdpManagerTest, AuthURLParameters) {
  struct Case {
    std::string hint;
    bool force;
    std::vector<std::string> present, absent;
  };
  // The URL must carry the hash of the verifier; the verifier itself is sent only later, with the
  // code exchange.
  const std::string challenge = "code_challenge=" + idp::S256("verifier-1");
  const std::vector<Case> cases = {
      {"", false, {challenge, "code_challenge_method=S256", "nonce=n-1", "state=st"}, {"login_hint", "prompt", "max_age"}},
      {"a@x.test", false, {"login_hint=a%40x.test"}, {"prompt", "max_age"}},
      {"", true, {"prompt=login", "max_age=0"}, {"login_hint"}},
  };
  for (const auto& c : cases) {
    auto u = mgr_->AuthURL(ctx_, "st", "n-1", "verifier-1", cfg_, c.hint, c.force);
    ASSERT_TRUE(u) << u.error().message();
    for (const auto& p : c.present) EXPECT_NE(u->find(p), std::string::npos) << *u << " lacks " << p;
    // A plain substring search, so the word must not occur anywhere in the URL, not even inside
    // another value.
    for (const auto& p : c.absent) EXPECT_EQ(u->find(p), std::string::npos) << *u << " has " << p;
  }
}

// The two sources overlap on purpose: email is in both with different values, and groups only in
// the user information. The result therefore shows both the merging and which side wins.
TEST_F(IdpManagerTest, ExchangeMergesClaimsAndChecksTheNonce) {
  // email_verified is the string "true", not a boolean, and must still count. There is no "name",
  // so the full name has to be put together from the given and family names.
  Tokens({{"sub", "alice"}, {"nonce", "n-1"}, {"email", "id@x.test"}, {"email_verified", "true"},
          {"given_name", "Alice"}, {"family_name", "Smith"}, {"amr", json::array{"pwd", "otp"}}, {"auth_time", 1700000000}});
  // The subject equals the ID token's, as OpenID Connect demands before user information may be
  // used. "ops" appears twice to show that duplicates are dropped.
  op_->userinfo = [](const oidc::Request&) -> base::Result<oidc::Response> {
    return FakeProvider::JSON(200, {{"sub", "alice"}, {"email", "info@x.test"}, {"groups", json::array{"ops", "dev", "ops"}}});
  };
  auto id = mgr_->Exchange(ctx_, "code-1", "verifier-1", "n-1", cfg_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Issuer, FakeProvider::kIssuer);
  EXPECT_EQ(id->Subject, "alice");
  EXPECT_EQ(id->Email, "id@x.test") << "the ID token wins over user information";
  EXPECT_TRUE(id->EmailVerified);
  EXPECT_EQ(id->Name, "Alice Smith");
  EXPECT_EQ(id->Values, (std::vector<std::string>{"dev", "ops"}));
  EXPECT_EQ(id->AMR, (std::vector<std::string>{"pwd", "otp"}));
  ASSERT_TRUE(id->AuthTime);
  EXPECT_EQ(id->RefreshToken, "rt-1");
  EXPECT_TRUE(id->IDTokenPresent);
  // The token request carries the plain verifier, from which the provider recomputes the challenge
  // sent in the authorization URL.
  EXPECT_NE(op_->Last("/token").body.find("code_verifier=verifier-1"), std::string::npos);

  // The handler still issues tokens with nonce n-1, so only the expected value differs. This is
  // what ties an ID token to the sign-in that asked for it.
  auto wrong = mgr_->Exchange(ctx_, "code-1", "verifier-1", "n-other", cfg_);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("code exchange: ")) << wrong.error().message();

  // A plain OAuth answer with an access token alone does not prove a sign-in, so Exchange insists
  // on the ID token. Refresh does without one, as its test below shows.
  op_->token = [](const oidc::Request&) -> base::Result<oidc::Response> {
    return FakeProvider::JSON(200, {{"access_token", "at"}, {"token_type", "Bearer"}});
  };
  auto none = mgr_->Exchange(ctx_, "c", "v", "n-1", cfg_);
  ASSERT_FALSE(none);
  // Compared in full: unlike the nonce failure, this message has no "code exchange: " prefix.
  EXPECT_EQ(none.error().message(), "upstream returned no ID token");
}

// The order is name, then given and family name, then preferred_username, then empty. An empty
// "name" counts as absent, so the second row gives "Fam", and a given_name that is a number is
// skipped rather than failing the sign-in.
TEST_F(IdpManagerTest, NameFallsBack) {
  const std::vector<std::pair<json::object, std::string>> cases = {
      {{{"name", "Full"}, {"given_name", "G"}}, "Full"},
      {{{"name", ""}, {"family_name", "Fam"}}, "Fam"},
      {{{"given_name", 3}, {"preferred_username", "alice1"}}, "alice1"},
      {{{"email_verified", "yes"}}, ""},
  };
  for (const auto& [extra, want] : cases) {
    json::object claims{{"sub", "s"}, {"nonce", "n"}};
    // Overlays the row on the claims every token here needs, the subject and the nonce.
    for (const auto& m : extra) claims[m.key()] = m.value();
    Tokens(claims);
    auto id = mgr_->Exchange(ctx_, "c", "v", "n", cfg_);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->Name, want) << json::serialize(extra);
    // Holds for each row, also the one with "yes": that word does not count as true.
    EXPECT_FALSE(id->EmailVerified);
  }
}

// Sorts refresh failures into the identity being gone, only the session being lost, and everything
// else, which is reported as a plain failure.
TEST_F(IdpManagerTest, RefreshClassesAndRotation) {
  // A null `kind` has two meanings, told apart by `ok`: success, or a failure that must be neither
  // of the two named kinds.
  struct Case {
    std::string name;
    std::function<base::Result<oidc::Response>(const oidc::Request&)> token;
    int userinfo_status;
    const base::FailureKind* kind;  // null: transient, or success when ok
    bool ok;
  };
  // Copies its arguments into the handler it returns, because the handler is called long after
  // `err` has finished.
  auto err = [](int status, std::string code, std::string desc) {
    return [=](const oidc::Request&) -> base::Result<oidc::Response> {
      return FakeProvider::JSON(status, {{"error", code}, {"error_description", desc}});
    };
  };
  // Has neither an ID token nor a refresh token, the least a refresh must be able to work with.
  auto good = [](const oidc::Request&) -> base::Result<oidc::Response> {
    return FakeProvider::JSON(200, {{"access_token", "at-2"}, {"token_type", "Bearer"}});
  };
  // For invalid_request the code alone does not decide; the description does: Errors.User.NotFound
  // means revoked, Errors.OIDCSession.RefreshTokenInvalid means a lost session, and "bad" neither.
  // In the userinfo rows the token request succeeds, so the revocation is detected only by the 401
  // or 403 that follows.
  const std::vector<Case> cases = {
      {"invalid_grant", err(400, "invalid_grant", ""), 200, &idp::ErrIdentityRevoked, false},
      {"unauthorized_client", err(400, "unauthorized_client", ""), 200, &idp::ErrIdentityRevoked, false},
      {"user error", err(400, "invalid_request", "Errors.User.NotFound"), 200, &idp::ErrIdentityRevoked, false},
      {"session error", err(400, "invalid_request", "Errors.OIDCSession.RefreshTokenInvalid"), 200, &idp::ErrSessionLost, false},
      {"other invalid_request", err(400, "invalid_request", "bad"), 200, nullptr, false},
      {"500", err(500, "", ""), 200, nullptr, false},
      {"hang past the deadline",
       [](const oidc::Request&) -> base::Result<oidc::Response> { return base::Fail(base::kDeadlineExceeded); }, 200,
       nullptr, false},
      {"userinfo 401", good, 401, &idp::ErrIdentityRevoked, false},
      {"userinfo 403", good, 403, &idp::ErrIdentityRevoked, false},
      {"no rotation keeps the old token", good, 200, nullptr, true},
  };
  // All rows use one Manager and the same settings, so a failed refresh must not hinder the next
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    op_->token = c.token;
    const int status = c.userinfo_status;
    op_->userinfo = [status](const oidc::Request&) -> base::Result<oidc::Response> {
      if (status != 200) return FakeProvider::JSON(status, {});
      return FakeProvider::JSON(200, {{"sub", "alice"}, {"groups", json::array{"g"}}});
    };
    auto id = mgr_->Refresh(ctx_, "rt-old", cfg_);
    if (c.ok) {
      ASSERT_TRUE(id) << id.error().message();
      // The provider sent no new refresh token, so the old one is handed back. An empty value here
      // would make a caller that stores the result lose its session.
      EXPECT_EQ(id->RefreshToken, "rt-old");
      EXPECT_EQ(id->Values, std::vector<std::string>{"g"});
      continue;
    }
    ASSERT_FALSE(id);
    if (c.kind) {
      EXPECT_TRUE(id.error().Is(*c.kind)) << id.error().message();
    } else {
      // A server error or a timeout says nothing about the user, so it must not look like a
      // revocation.
      EXPECT_FALSE(id.error().Is(idp::ErrIdentityRevoked) || id.error().Is(idp::ErrSessionLost));
      EXPECT_TRUE(id.error().message().starts_with("refresh: ")) << id.error().message();
    }
  }
  // A rotating provider: its new token, and a refreshed ID token whose
  // nonce is the original one.
  Tokens({{"sub", "alice"}, {"nonce", "from-sign-in"}, {"groups", json::array{"h"}}}, "rt-new");
  // Refresh takes no nonce and so has nothing to compare with "from-sign-in"; a token that repeats
  // the original nonce must be accepted.
  auto rotated = mgr_->Refresh(ctx_, "rt-old", cfg_);
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_EQ(rotated->RefreshToken, "rt-new");
  EXPECT_EQ(rotated->Values, std::vector<std::string>{"h"});
  // cfg_ does have scopes, openid and email, so their absence shows that refreshes use a relying
  // party of their own.
  EXPECT_EQ(op_->Last("/token").body.find("scope="), std::string::npos) << "the refresh party has no scopes";
  // The suffix keeps the refresh party apart from the sign-in party under "idp-1"; Forget takes
  // the plain id and drops both.
  EXPECT_TRUE(mgr_->Cached("idp-1#refresh"));
}

// The second token is signed with a key that the first key set does not contain, so it can be
// verified only after the keys are fetched again.
TEST_F(IdpManagerTest, KeyRotationIsPickedUpAtTheNextSignInAfterAMinute) {
  Tokens({{"sub", "alice"}, {"nonce", "n"}});
  ASSERT_TRUE(mgr_->Exchange(ctx_, "c", "v", "n", cfg_));
  op_->Rotate();
  // Past a minute but far below the 3600 s of the discovery cache: the relying party is still the
  // same one, so the second key request comes from the unknown key and not from a new discovery.
  clock_->Advance(std::chrono::seconds(61));
  auto id = mgr_->Exchange(ctx_, "c", "v", "n", cfg_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(op_->Count("/jwks"), 2);
}

// Gives these tests a suite name of their own, since GoogleTest wants one fixture class per suite.
class IdpMeshTest : public testing::DomainTest {};

// The mesh is used for exactly one target, the host and port of the issuer. Everything else the
// provider's documents may point to takes the direct, guarded path.
TEST_F(IdpMeshTest, OnlyTheIssuerTargetIsDialledAndNoDiallerIsAConflict) {
  sqlcgen::Idp row;
  row.OrgID = "org-1";
  // A private address, so a request that wrongly went direct would be refused there instead of
  // reaching the dialler.
  row.Issuer = "https://10.9.8.7:8443/realms/a";
  row.NetworkResourceID = "res-1";
  // Without a dialler the request must fail with a conflict that the user can act on, not fall
  // back to a direct connection.
  svc_->SetNetworkDialer(nullptr);
  auto client = svc_->networkHTTP(row);
  oidc::Request req;
  req.url = "https://10.9.8.7:8443/realms/a/.well-known/openid-configuration";
  auto r = client->Do(ctx_, req);
  ASSERT_FALSE(r);
  const Error* e = AsError(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->Status, 409);
  EXPECT_EQ(e->Code, "no_builtin_gateway");

  std::vector<std::string> calls;
  std::mutex mu;
  // Replaces the dialler while `client` already exists; the client uses the new one for its next
  // request, so it need not be rebuilt.
  svc_->SetNetworkDialer([&](const base::Context&, const std::string& org, const std::string& res,
                             std::uint16_t port) -> base::Result<http::ByteStreamPtr> {
    // The dialler may be called on another thread than the test's, hence the lock.
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("{} {} {}", org, res, port));
    return base::Fail("gateway cannot reach the resource");
  });
  auto dialled = client->Do(ctx_, req);
  ASSERT_FALSE(dialled);
  EXPECT_NE(dialled.error().message().find("gateway cannot reach the resource"), std::string::npos);
  // Another host, or another port of the same host, goes direct, where the
  // guarded client refuses these addresses before connecting (IP literals
  // only: no name is looked up).
  for (const std::string url : {"https://127.0.0.1:8443/jwks", "http://127.0.0.1:1/", "https://10.9.8.7:443/x"}) {
    oidc::Request other;
    other.url = url;
    auto d = client->Do(ctx_, other);
    ASSERT_FALSE(d) << url;
    EXPECT_TRUE(d.error().Is(netguard::kNotPublic)) << d.error().message();
  }
  // Five requests were made but only one dial: the first had no dialler and the last three went
  // direct. The port is the issuer's 8443.
  EXPECT_EQ(calls, std::vector<std::string>{"org-1 res-1 8443"});
}


// Checks whether a mesh resource may carry the traffic to an issuer: it must be an app, have a
// usable address, offer the issuer's port over TCP, and be managed by the person asking.
TEST_F(IdpMeshTest, CheckIdpNetwork) {
  const std::string org = MakeOrg("acme").ID;
  const std::string manager_a = MakeUser(org);
  const std::string manager_b = MakeUser(org);
  const std::string net_a = MakeNetwork(org, "a", {{"user", manager_a}});
  MakeNetwork(org, "b", {{"user", manager_b}});
  const std::string host = MakeDevice(org, store::testing::DeviceSpec::Server(net_a));
  const std::string gateway = MakeDevice(org, store::testing::DeviceSpec::Server(net_a));
  // Builds three shapes of row. The id doubles as the name (?1 is used twice), and `address`
  // matters only for an app behind a gateway.
  auto resource = [&](const std::string& id, const std::string& kind, bool with_host, const std::string& address) {
    if (kind == "subnet") {
      Exec("INSERT INTO resources (id, org_id, name, kind, gateway_device_id, cidr, created_at, updated_at) "
           "VALUES (?1, ?2, ?1, 'subnet', ?3, '10.0.0.0/24', 1, 1)",
           {id, org, gateway});
    } else if (with_host) {
      Exec("INSERT INTO resources (id, org_id, name, kind, host_device_id, created_at, updated_at) "
           "VALUES (?1, ?2, ?1, 'app', ?3, 1, 1)",
           {id, org, host});
    } else {
      Exec("INSERT INTO resources (id, org_id, name, kind, gateway_device_id, host_address, created_at, updated_at) "
           "VALUES (?1, ?2, ?1, 'app', ?3, ?4, 1, 1)",
           {id, org, gateway, address});
    }
  };
  auto port = [&](const std::string& res, const std::string& proto, int from, int to, const std::string& mode) {
    // Static, so it keeps counting over all calls and each port row gets an id of its own.
    static int n = 0;
    Exec("INSERT INTO resource_ports (id, org_id, resource_id, protocol, port_from, port_to, mode, created_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1)",
         {"port-" + std::to_string(++n), org, res, proto, std::to_string(from), std::to_string(to), mode});
  };
  resource("subnet", "subnet", false, "");
  resource("by-name", "app", false, "idp.corp.test");
  port("by-name", "tcp", 443, 443, "https");
  resource("ranged", "app", false, "10.1.2.3");
  port("ranged", "tcp", 8000, 9000, "raw");
  // A decoy: the default https port is present, but for UDP, and must not satisfy an issuer on
  // 443.
  port("ranged", "udp", 443, 443, "raw");
  // The app runs on the host device itself, so it needs no address and its row fails on the port
  // alone.
  resource("ssh-only", "app", true, "");
  port("ssh-only", "tcp", 22, 22, "ssh");

  struct Case {
    std::string name, resource, issuer;
    authn::Principal who;
    std::string code;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no resource: nothing to check", "", "https://idp.example.test", Owner(org), ""},
      {"missing resource", "nope", "https://idp.example.test", Owner(org), "invalid_network_resource"},
      {"not an app", "subnet", "https://idp.example.test", Owner(org), "invalid_network_resource"},
      {"host name behind a gateway", "by-name", "https://idp.corp.test", Owner(org), "network_resource_address"},
      {"8443 inside 8000-9000", "ranged", "https://idp.corp.test:8443", Owner(org), ""},
      {"default 443 outside, udp 443 not counted", "ranged", "https://idp.corp.test", Owner(org),
       "network_resource_port"},
      {"an ssh range never counts", "ssh-only", "https://idp.corp.test:22", Owner(org), "network_resource_port"},
      {"the network's manager", "ranged", "https://idp.corp.test:8443", ManagerUser(org, manager_a), ""},
      {"a manager of another network", "ranged", "https://idp.corp.test:8443", ManagerUser(org, manager_b),
       "not_network_owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
      return svc_->checkIdpNetwork(ctx_, tx.Org(org), c.who, c.issuer, c.resource);
    });
    if (c.code.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    const Error* e = AsError(st.error());
    ASSERT_NE(e, nullptr) << st.error().message();
    EXPECT_EQ(e->Code, c.code);
    // Failures about the resource name the input field they belong to; missing ownership is about
    // the person, so no field is expected.
    if (c.code != "not_network_owner") {
      EXPECT_EQ(e->Field, "networkResourceId");
    }
  }
}


// A one-thread HTTP/1.1 server on loopback address `ip` that writes what
// `answer` gives for each request's head.
http::testing::LoopbackReceiver Answering(const std::string& ip, std::function<std::string(const std::string&)> answer) {
  // `answer` runs on the receiver's thread, so whatever it shares with the test needs care: it
  // must be set before the first request or be atomic.
  return http::testing::LoopbackReceiver(
      {.respond = [answer = std::move(answer)](const http::testing::LoopbackReceiver::Request& r) {
         return std::optional<std::string>(answer(r.head));
       },
       .address = ip});
}

// The length counts the bytes of the body, and closing the connection means that each request
// arrives on a new one.
std::string JSONAnswer(const std::string& body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body);
}

// HTTPClient stays null, so requests go through the client of the Manager under test. The id is
// fixed because the redirect test passes it to Forget.
idp::Config LoopbackConfig(const std::string& issuer) {
  idp::Config cfg;
  cfg.ID = "idp-ssrf";
  cfg.Issuer = issuer;
  cfg.ClientID = "kestra";
  cfg.ClientSecret = "secret";
  cfg.Scopes = {"openid"};
  return cfg;
}

// The receiver is really listening, so a connection attempt would succeed; only the address check
// can make this fail.
TEST(IdpRequestForgery, TheProductionClientRefusesLoopbackBeforeSending) {
  auto op = Answering("127.0.0.1", [](const std::string&) { return JSONAnswer("{}"); });
  // The null client makes the Manager use its guarded default, the one production gets.
  idp::Manager mgr([] { return std::string("https://km.test"); }, nullptr);
  auto r = mgr.AuthURL(base::Context::Background(), "s", "n", "v",
                       LoopbackConfig(fmt::format("http://127.0.0.1:{}", op.port())), "", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(netguard::kNotPublic)) << r.error().message();
  EXPECT_NE(r.error().message().find("the address is not public"), std::string::npos);
  // The error alone could also come after a request was sent; the zero count shows that nothing
  // reached the receiver.
  EXPECT_EQ(op.Count(), 0u);
}

TEST(IdpRequestForgery, EndpointsAndRedirectsToRefusedAddressesAreNeverContacted) {
  auto other = Answering("127.0.0.2", [](const std::string&) { return JSONAnswer("{}"); });
  // Empty until the receiver has a port. The handler reads it by reference, so it is assigned
  // before the first request is made.
  std::string issuer;
  // Written by the test and read on the receiver's thread, hence atomic.
  std::atomic<bool> redirect{false};
  auto op = Answering("127.0.0.1", [&](const std::string& head) {
    if (redirect.load()) {
      return fmt::format("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:{}/.well-known/openid-configuration\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n",
                         other.port());
    }
    // Fails the test if the permitted host is ever asked for anything but discovery.
    EXPECT_NE(head.find("GET /.well-known/openid-configuration"), std::string::npos) << head;
    // The authorization endpoint stays at the issuer and is only put into a URL, so AuthURL
    // succeeds. The token, user-information and key endpoints are those the Manager fetches
    // itself, and they all point to the refused address.
    const std::string elsewhere = fmt::format("http://127.0.0.2:{}", other.port());
    return JSONAnswer(json::serialize(json::object{{"issuer", issuer},
                                                   {"authorization_endpoint", issuer + "/auth"},
                                                   {"token_endpoint", elsewhere + "/token"},
                                                   {"userinfo_endpoint", elsewhere + "/me"},
                                                   {"jwks_uri", elsewhere + "/jwks"}}));
  });
  issuer = fmt::format("http://127.0.0.1:{}", op.port());
  idp::Manager mgr([] { return std::string("https://km.test"); }, testing::LoopbackIdpHTTP());
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(mgr.AuthURL(ctx, "s", "n", "v", LoopbackConfig(issuer), "", false));
  auto exchanged = mgr.Exchange(ctx, "code", "v", "n", LoopbackConfig(issuer));
  ASSERT_FALSE(exchanged);
  EXPECT_TRUE(exchanged.error().Is(netguard::kNotPublic)) << exchanged.error().message();
  auto refreshed = mgr.Refresh(ctx, "rt", LoopbackConfig(issuer));
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().Is(netguard::kNotPublic)) << refreshed.error().message();

  redirect = true;
  // Without this the discovery cached above would answer, no request would be made and the
  // redirect would never be met.
  mgr.Forget("idp-ssrf");
  auto redirected = mgr.AuthURL(ctx, "s", "n", "v", LoopbackConfig(issuer), "", false);
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().Is(netguard::kNotPublic)) << redirected.error().message();
  // Covers all three attempts above: exchange, refresh and redirect.
  EXPECT_EQ(other.Count(), 0u);
}


namespace asio = boost::asio;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A TCP connection as a byte stream, recording when it is closed.
class TcpStream final : public http::ByteStream {
 public:
  TcpStream(asio::ip::tcp::socket s, std::shared_ptr<std::atomic<bool>> closed)
      : s_(std::move(s)), closed_(std::move(closed)) {}
  executor_type get_executor() override { return s_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override { s_.async_write_some(b, std::move(h)); }
  // Passes an error code so that closing never throws, even when the socket is already closed.
  // Closing also cancels reads and writes still pending.
  void Close() override {
    boost::system::error_code ec;
    s_.close(ec);
    *closed_ = true;
  }

 private:
  asio::ip::tcp::socket s_;
  // Shared with the fixture, because the client owns the stream and may have destroyed it by the
  // time the test reads the flag.
  std::shared_ptr<std::atomic<bool>> closed_;
};

// A TLS server on 127.0.0.1 with a certificate for idp.corp.test and
// 127.0.0.1 issued by a CA of the test's own; each connection gets one
// JSON answer.
class TlsServer {
 public:
  // Every step that can throw comes before the thread starts, since destroying a std::thread that
  // is still running would end the process.
  TlsServer() {
    const auto d = dir_.path().string();
    const auto r = base::testutil::Sh(
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=OrgCA "
        "-keyout ca.key -out ca.crt 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=idp.corp.test "
        "-keyout leaf.key -out leaf.csr 2>&1 && "
        "printf 'subjectAltName=DNS:idp.corp.test,IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
        "-out leaf.crt 2>&1");
    if (r.status != 0) throw std::runtime_error(r.out);
    ca_pem_ = ReadFile(dir_.path() / "ca.crt");
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (d + "/leaf.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (d + "/leaf.key").c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks a free one, and getsockname reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Run uses ctx_ and fd_. The socket is already listening, so a client
    // that connects at once is queued.
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: shutdown wakes the blocked accept4, join waits until Run is done with the
  // socket and the TLS context, and only then are both released.
  ~TlsServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  int answered() const { return answered_.load(); }

 private:
  // Serves one connection after another and ends when accept4 fails, which is how the destructor
  // stops it.
  void Run() {
    while (true) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that rejects the certificate never gets past this point, so answered_ counts only
      // connections whose handshake was completed.
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string out = JSONAnswer(R"({"ok":true})");
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        ++answered_;
        SSL_shutdown(ssl);
      }
      // OpenSSL keeps errors in a queue per thread; what a failed handshake left there could be
      // taken for an error of the next connection.
      ERR_clear_error();
      SSL_free(ssl);
      // Needed as well as SSL_free, because SSL_set_fd does not hand over ownership of the
      // descriptor.
      close(c);
    }
  }
  base::testutil::TempDir dir_{"idp-tls-"};
  std::string ca_pem_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Puts a real TLS server behind the dialler. A thread runs io_, so asynchronous reads and writes
// on the dialled streams make progress while the test blocks in Do.
class IdpMeshTlsTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    testing::DomainTest::SetUp();
    // Keeps run() from returning at once, since there is no work yet when the thread starts.
    work_.emplace(io_.get_executor());
    io_thread_ = std::thread([this] { io_.run(); });
    svc_->IdP =
        std::make_unique<idp::Manager>([] { return std::string("https://km.test"); }, testing::LoopbackIdpHTTP());
    // Notes the port that was asked for but connects to the server's own, so the issuer can claim
    // 8443 whatever port the kernel picked.
    svc_->SetNetworkDialer([this](const base::Context&, const std::string& org, const std::string& res,
                                  std::uint16_t port) -> base::Result<http::ByteStreamPtr> {
      {
        // The inner scope frees the lock before the blocking connect.
        std::lock_guard lock(mu_);
        dials_.push_back(fmt::format("{} {} {}", org, res, port));
      }
      asio::ip::tcp::socket s(asio::make_strand(io_));
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(server_.port())}, ec);
      if (ec) return base::Fail("dial: " + ec.message());
      // A new flag for each dial, so closed_ describes the latest connection and stays null until
      // a dial has succeeded.
      closed_ = std::make_shared<std::atomic<bool>>(false);
      return http::ByteStreamPtr(new TcpStream(std::move(s), closed_));
    });
  }
  // Removes the dialler first because it captures this fixture, then ends the I/O thread, and only
  // then lets the base class take down the service.
  void TearDown() override {
    svc_->SetNetworkDialer(nullptr);
    work_.reset();
    io_.stop();
    io_thread_.join();
    testing::DomainTest::TearDown();
  }
  // Built in memory and never stored; networkHTTP works from the row it is given. The host must be
  // one the certificate names.
  sqlcgen::Idp Row(const std::string& org) {
    sqlcgen::Idp row;
    row.OrgID = org;
    row.Issuer = "https://idp.corp.test:8443";
    row.NetworkResourceID = "res-1";
    return row;
  }

  TlsServer server_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
  std::mutex mu_;
  std::vector<std::string> dials_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

TEST_F(IdpMeshTlsTest, TheOrganisationsCAIsTrustedThroughTheMeshOnly) {
  const std::string org = MakeOrg("meshorg").ID;
  // Stores the test server's CA under the same organisation as the row, which is where the mesh
  // client has to find it.
  Exec("INSERT INTO org_cas (org_id, cert_pem, private_key_enc, expires_at, created_at) VALUES (?1, ?2, x'00', 1, 1)",
       {org, server_.ca_pem()});
  auto client = svc_->networkHTTP(Row(org));
  oidc::Request req;
  req.url = "https://idp.corp.test:8443/.well-known/openid-configuration";
  auto r = client->Do(ctx_, req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_TRUE(*closed_) << "one request per mesh connection";

  // The same certificate at a host reached directly is not trusted.
  oidc::Request direct;
  direct.url = fmt::format("https://127.0.0.1:{}/x", server_.port());
  auto d = client->Do(ctx_, direct);
  ASSERT_FALSE(d);
  // Still 1, from the mesh request: the direct attempt ended before any answer was sent.
  EXPECT_EQ(server_.answered(), 1);
  std::lock_guard lock(mu_);
  // One dial for two requests, so the direct one did not go through the mesh.
  EXPECT_EQ(dials_, std::vector<std::string>{org + " res-1 8443"});
}

TEST_F(IdpMeshTlsTest, AFailedHandshakeClosesTheMeshConnection) {
  const std::string org = MakeOrg("noca").ID;  // no CA: the certificate does not verify
  auto client = svc_->networkHTTP(Row(org));
  oidc::Request req;
  req.url = "https://idp.corp.test:8443/.well-known/openid-configuration";
  auto r = client->Do(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("tls handshake"), std::string::npos) << r.error().message();
  // A flag exists only after a successful dial, so this shows that the connection was made and TLS
  // failed on top of it. It also guards the dereference below.
  ASSERT_NE(closed_, nullptr);
  EXPECT_TRUE(*closed_);
  EXPECT_EQ(server_.answered(), 0);
}

}  // namespace
}  // namespace kestramar::core
