// The token side of the provider with the real service: code exchanges
// for confidential and public clients, ID tokens checked against the
// organisation's key set, refresh rotation, userinfo, introspection,
// revocation and end session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/core/oidc_provider.h"
#include "internal/core/oidc_sessions.h"
#include "internal/core/oidcflow.h"
#include "internal/netguard/netguard.h"
#include "internal/oidcop/provider_fixture.h"
#include "platform/base/encoding.h"
#include "platform/http/testing/loopback_receiver.h"
#include "platform/jose/jose.h"

namespace kestramar::oidcop {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

// A PKCE verifier and its S256 challenge.
constexpr const char* kVerifier = "kestramar-tokens-test-verifier-0123456789abcdef";
// The challenge is the unpadded base64url SHA-256 of kVerifier, so the two change together; with a
// mismatch every plain Exchange would end in "the code_verifier does not match". It starts with an
// ampersand because CodeFor appends it to a finished query.
constexpr const char* kChallenge = "&code_challenge=rHvFEgGjhvRmf4nVaZonmLo82xTZdMSG9GdStbKF9nU"
                                   "&code_challenge_method=S256";

// The at_hash of OpenID Connect: the left half of the digest, 16 of SHA-256's 32 bytes, in
// unpadded base64url, which makes 22 characters. RS256 and ES256 both hash with SHA-256, so one
// function does for both signing algorithms used here.
std::string AtHash(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(d), 16), base::Base64::kUrlRaw);
}

// Joins the fields in their order, so {{"a", "x y"}, {"b", ""}} becomes two pairs with the second
// value empty. Values are escaped but names are written as they are, so a name must need no
// escaping.
std::string Form(const oidc::Fields& f) {
  std::string out;
  for (const auto& [k, v] : f) out += (out.empty() ? "" : "&") + k + "=" + core::queryEscape(v);
  return out;
}

// Plays the client's side of the protocol: CodeFor signs alice in and returns a code, Exchange and
// Refresh turn a code or a refresh token into a token response, and Verified and Userinfo check
// what that response is worth. A successful call spends its code or refresh token, so a test has
// to go on with the newest one. Time is now_ms_, which the tests move by hand.
class TokensTest : public ProviderTest {
 protected:
  // A code of `c` for alice, signed in silently from her laptop.
  std::string CodeFor(const core::OIDCClientView& c, const std::string& scope = "openid email profile groups") {
    // One browser makes the authorize, login and callback requests of a sign-in; a new one for
    // each call keeps the sign-ins of two codes apart.
    Browser b;
    // The redirect URI is the client's first registered one, the same that Exchange sends later,
    // since the token endpoint refuses a code presented with another. The nonce "n" comes back in
    // the ID token.
    const http::Recorder a = Get(b, "/o/acme/oauth/authorize?client_id=" + c.ClientID + "&redirect_uri=" +
                                        core::queryEscape(c.Input.RedirectURIs.front()) +
                                        "&response_type=code&state=st&nonce=n&scope=" + core::queryEscape(scope) +
                                        kChallenge);
    EXPECT_EQ(a.status(), 302) << a.body();
    // The redirect to the login page carries the id of the stored request; the login and the
    // callback both need it to continue this request and not start another.
    const std::string id = Param(std::string(a.headers().Get("Location")), "id");
    // The sign-in by device is what later shows in the ID token as the ACR "kestramar:device" and
    // the method "kestramar_device".
    const oidcop::Device device{org_, laptop_};
    const http::Recorder login = Login(b, id, "", &device);
    EXPECT_EQ(login.status(), 303) << login.body();
    // CallbackOf gives an absolute URL while Get takes a path, so the public URL is cut from its
    // front. The code is in the query of the redirect that the callback answers with.
    const http::Recorder back = Get(b, CallbackOf(id).substr(svc_->PublicURL().size()));
    return Param(std::string(back.headers().Get("Location")), "code");
  }
  // A POST to a provider endpoint with an optional Authorization header.
  http::Recorder Post(const std::string& endpoint, const oidc::Fields& form, const std::string& auth = "") {
    http::Headers h;
    h.Add("Content-Type", "application/x-www-form-urlencoded");
    if (!auth.empty()) h.Add("Authorization", auth);
    http::Request r("POST", "/o/acme/oauth/" + endpoint, h, Form(form));
    r.SetBodyLimit(1 << 20);
    // The handler is called directly, with no router in front to fill in path values, so the slug
    // is set by hand and must agree with the path above.
    r.SetPathValue("slug", "acme");
    http::Recorder w;
    http::ServeRecorded(p_->Handler(), r, w);
    return w;
  }
  // The secret is looked up at the time of the call, so after a test replaces the entry in
  // secrets_ this sends the new one. A client without an entry makes at() throw.
  std::string Basic(const core::OIDCClientView& c) {
    return "Basic " + base::Base64Encode(c.ClientID + ":" + secrets_.at(c.ClientID));
  }
  // The client's credentials as the form carries them (POST, or the id
  // alone for a public client).
  oidc::Fields Creds(const core::OIDCClientView& c) {
    if (c.Input.Type == "public") return {{"client_id", c.ClientID}};
    return {{"client_id", c.ClientID}, {"client_secret", secrets_.at(c.ClientID)}};
  }
  // Sends a right exchange unless `extra` says otherwise, so that a test can spoil a single field
  // and know that the refusal comes from it.
  http::Recorder Exchange(const core::OIDCClientView& c, const std::string& code, oidc::Fields extra = {}) {
    oidc::Fields f = Creds(c);
    f.insert(f.end(), {{"grant_type", "authorization_code"},
                       {"code", code},
                       {"redirect_uri", c.Input.RedirectURIs.front()},
                       {"code_verifier", kVerifier}});
    // A field already in the form is overwritten in place and a new one is appended: client_secret
    // "nope" replaces the portal's secret, while for the public client, whose form has none,
    // client_secret "x" is added. No name is sent twice.
    for (auto& [k, v] : extra) {
      auto it = std::find_if(f.begin(), f.end(), [&](const auto& p) { return p.first == k; });
      if (it != f.end()) it->second = v;
      else f.emplace_back(k, v);
    }
    return Post("token", f);
  }
  // An empty scope leaves the parameter out altogether, which asks for the scopes the token
  // already has. After a success the given token is spent and the response holds its successor.
  http::Recorder Refresh(const core::OIDCClientView& c, const std::string& token, const std::string& scope = "") {
    oidc::Fields f = Creds(c);
    f.insert(f.end(), {{"grant_type", "refresh_token"}, {"refresh_token", token}});
    if (!scope.empty()) f.emplace_back("scope", scope);
    return Post("token", f);
  }
  // A full sign-in and exchange, so each call opens a new session. A failed status is only
  // recorded, as a function with a result cannot use ASSERT; parsing then goes on with whatever
  // body came back.
  json::object Tokens(const core::OIDCClientView& c) {
    const http::Recorder w = Exchange(c, CodeFor(c));
    EXPECT_EQ(w.status(), 200) << w.body();
    return json::parse(w.body()).as_object();
  }
  // The claims of an ID token verified with the organisation's key set.
  json::object Verified(const json::value& id_token, const std::string& alg = "RS256") {
    // The keys are fetched from the public endpoint on each call, as a client would get them, so
    // this also checks that the signing key is published.
    Browser b;
    auto keys = Must(jose::KeySet::Parse(Get(b, "/o/acme/oauth/keys").body()));
    // A single algorithm is allowed, so a token of the ES256 client signed with RS256 would fail
    // here instead of passing with the organisation's other key.
    const std::vector<std::string> allowed = {alg};
    auto t = jose::Verify(std::string(id_token.as_string()), keys, allowed);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    // A token that fails yields an empty object, on which a later at() throws; the test stops
    // there with the reason already reported.
    return t ? t->claims : json::object{};
  }
  http::Recorder Userinfo(const std::string& access_token) {
    http::Headers h;
    h.Add("Authorization", "Bearer " + access_token);
    http::Request r("GET", "/o/acme/oauth/userinfo", h, "");
    r.SetPathValue("slug", "acme");
    http::Recorder w;
    http::ServeRecorded(p_->Handler(), r, w);
    return w;
  }
  // Gives "error", or "error: description" when there is one, and an empty string for a body that
  // is no JSON error. A test that expects plain "invalid_grant" therefore also checks that the
  // client is told no more.
  static std::string Error(const http::Recorder& w) {
    boost::system::error_code ec;
    const json::value v = json::parse(w.body(), ec);
    if (ec || !v.is_object() || !v.as_object().contains("error")) return "";
    const json::object& o = v.as_object();
    std::string e(o.at("error").as_string());
    if (o.contains("error_description")) e += ": " + std::string(o.at("error_description").as_string());
    return e;
  }
  // Meant for tests with a single session: a null reason reads as "active", otherwise the reason
  // itself is returned. With no session or several, the text gives their number, so a comparison
  // fails with a message that explains it.
  std::string SessionState() {
    auto rows = db::testing::Rows(db_->Writer(), "SELECT coalesce(revoke_reason, '') FROM oidc_sessions");
    return rows.size() == 1 ? (rows[0].empty() ? "active" : rows[0]) : "sessions: " + std::to_string(rows.size());
  }
  // A missing member and one that is not a string both read as empty, so a test that must tell
  // absence apart uses contains() instead.
  static std::string Text(const json::object& o, std::string_view k) {
    return o.contains(k) && o.at(k).is_string() ? std::string(o.at(k).as_string()) : "";
  }
};

// Confidential (Basic and POST), public and an ES256 client: each gets an
// access token, a refresh token and an ID token that the key set verifies.
TEST_F(TokensTest, CodeExchangeIssuesVerifiableTokens) {
  // The signing algorithm is the only setting changed, so the ES256 case differs from the others
  // by its key and not by its flow.
  core::OIDCClientInput es;
  es.SigningAlg = "ES256";
  const core::OIDCClientView es_client = MakeClient("ES", "confidential", "https://es.test/cb", es);
  struct Case {
    const char* name;
    const core::OIDCClientView* client;
    bool basic;
    std::string alg;
  } cases[] = {{"basic", &portal_, true, "RS256"},
               {"post", &portal_, false, "RS256"},
               {"public", &spa_, false, "RS256"},
               {"es256", &es_client, false, "ES256"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case signs in anew because a code can be redeemed once.
    const std::string code = CodeFor(*c.client);
    // With Basic the credentials are in the header alone and the form names no client; Exchange
    // puts them in the form and would test the POST method instead.
    const http::Recorder w =
        c.basic ? Post("token",
                       {{"grant_type", "authorization_code"}, {"code", code},
                        {"redirect_uri", c.client->Input.RedirectURIs.front()}, {"code_verifier", kVerifier}},
                       Basic(*c.client))
                : Exchange(*c.client, code);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
    const json::object t = json::parse(w.body()).as_object();
    EXPECT_EQ(Text(t, "token_type"), "Bearer");
    EXPECT_EQ(t.at("expires_in").as_int64(), c.client->Input.AccessTokenTTLS);
    EXPECT_THAT(Text(t, "refresh_token"), ::testing::StartsWith("kmr_ort_"));
    const json::object claims = Verified(t.at("id_token"), c.alg);
    EXPECT_EQ(Text(claims, "iss"), Issuer());
    EXPECT_EQ(Text(claims, "sub"), alice_);
    EXPECT_EQ(Text(claims, "aud"), c.client->ClientID);
    EXPECT_EQ(Text(claims, "nonce"), "n");
    EXPECT_EQ(Text(claims, "acr"), "kestramar:device");
    EXPECT_EQ(json::serialize(claims.at("amr")), R"(["kestramar_device"])");
    // Ties the ID token to the access token issued beside it; the hash is computed here from the
    // token as received.
    EXPECT_EQ(Text(claims, "at_hash"), AtHash(Text(t, "access_token")));
    // The lifetime is compared as a difference, so the check does not depend on the time at which
    // the token was issued.
    EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), c.client->Input.IDTokenTTLS);
    EXPECT_FALSE(Text(claims, "sid").empty());
    const http::Recorder info = Userinfo(Text(t, "access_token"));
    ASSERT_EQ(info.status(), 200) << info.body();
    EXPECT_EQ(Text(json::parse(info.body()).as_object(), "sub"), alice_);
  }
}

// Each case spoils one field of a right exchange. The four client failures share one text, so a
// caller cannot tell an unknown client from a wrong secret. The wrong verifier has 43 characters,
// the shortest that PKCE permits, so it is well formed and fails for not matching.
TEST_F(TokensTest, TokenEndpointRefusals) {
  struct Case {
    const char* name;
    const core::OIDCClientView* client;
    oidc::Fields extra;
    std::string auth;
    int status;
    std::string error;
  } cases[] = {
      {"wrong secret", &portal_, {{"client_secret", "nope"}}, "", 401, "invalid_client: client authentication failed"},
      {"no secret", &portal_, {{"client_secret", ""}}, "", 401, "invalid_client: client authentication failed"},
      {"public with a secret", &spa_, {{"client_secret", "x"}}, "", 401, "invalid_client: client authentication failed"},
      {"unknown client", &spa_, {{"client_id", "nobody"}}, "", 401, "invalid_client: client authentication failed"},
      {"wrong verifier", &portal_, {{"code_verifier", std::string(43, 'a')}}, "", 400,
       "invalid_grant: the code_verifier does not match"},
      {"no verifier", &spa_, {{"code_verifier", ""}}, "", 400, "invalid_grant: the code_verifier does not match"},
      {"other redirect", &portal_, {{"redirect_uri", "https://app.test/other"}}, "", 400, "invalid_grant"},
      {"unknown code", &portal_, {{"code", "forged"}}, "", 400, "invalid_grant"},
      {"other grant", &portal_, {{"grant_type", "password"}}, "", 400, "unsupported_grant_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The code belongs to the case's client even where the form then names another, which lets the
    // same code be tried again below with the right fields.
    const std::string code = CodeFor(*c.client);
    const http::Recorder w = Exchange(*c.client, code, c.extra);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(Error(w), c.error);
    // Nothing was redeemed: the right exchange still works (except for a
    // forged code, which has nothing behind it).
    if (std::string(c.name) != "unknown code") {
      EXPECT_EQ(Exchange(*c.client, code).status(), 200) << c.name;
    }
  }
  // A failed Basic client is told how to authenticate.
  const http::Recorder basic = Post("token", {{"grant_type", "authorization_code"}, {"code", "x"}},
                                    "Basic " + base::Base64Encode(portal_.ClientID + ":wrong"));
  EXPECT_EQ(basic.status(), 401);
  EXPECT_THAT(std::string(basic.headers().Get("WWW-Authenticate")), HasSubstr("Basic"));
  // Redeemed once; a code of the portal presented by the SPA is refused
  // and leaves the portal's code usable.
  const std::string code = CodeFor(portal_);
  // The order matters: the SPA's refusal must come before the portal's success to show that it
  // spent nothing, and the portal's repeat must come last to show that its success did.
  EXPECT_EQ(Error(Exchange(spa_, code)), "invalid_grant");
  EXPECT_EQ(Exchange(portal_, code).status(), 200);
  EXPECT_EQ(Error(Exchange(portal_, code)), "invalid_grant");
}

// The first exchange of a code uses the request row kept when the code
// was issued; the row's expiry and its deletion still refuse it.
TEST_F(TokensTest, KeptCodeIsRefusedPastItsExpiryOrOnceDeleted) {
  const std::string expiring = CodeFor(portal_);
  // Ten minutes and one millisecond. The clock is the test's own, so nothing waits.
  now_ms_ += 600'001;
  EXPECT_EQ(Error(Exchange(portal_, expiring)), "invalid_grant");

  // Issued after the clock was moved, so this code is still within its time and only the deletion
  // can be the reason for its refusal.
  const std::string deleted = CodeFor(portal_);
  // The row is removed by SQL and not through the service, so nothing tells the provider to drop
  // the request it kept; redemption itself has to notice that the row is gone.
  Exec("DELETE FROM oidc_auth_requests WHERE org_id = ?1", {org_});
  EXPECT_EQ(Error(Exchange(portal_, deleted)), "invalid_grant");
}

// Follows one chain of tokens: the first is refused twice without being spent, then redeemed for
// the second, then presented again. That reuse ends the session, and the second token falls with
// it although it was never used.
TEST_F(TokensTest, RefreshRotatesAndReuseEndsTheSession) {
  const json::object first = Tokens(portal_);
  const std::string sid = Text(Verified(first.at("id_token")), "sid");
  now_ms_ += 5'000;
  // A token of the portal presented by the SPA is refused before anything
  // is redeemed; a wider scope is refused too.
  EXPECT_EQ(Error(Refresh(spa_, Text(first, "refresh_token"))), "invalid_grant");
  // The refusal of the wider scope must not redeem the token, since the next request uses the same
  // one.
  EXPECT_EQ(Error(Refresh(portal_, Text(first, "refresh_token"), "openid offline_access")),
            "invalid_scope: the scope offline_access was not granted");
  // Asks for two of the four granted scopes; the response has to name the narrowed set.
  const http::Recorder w = Refresh(portal_, Text(first, "refresh_token"), "openid email");
  ASSERT_EQ(w.status(), 200) << w.body();
  const json::object second = json::parse(w.body()).as_object();
  EXPECT_EQ(Text(second, "scope"), "openid email");
  EXPECT_NE(Text(second, "refresh_token"), Text(first, "refresh_token"));
  // The refresh ID token carries the sign-in's session, methods and time,
  // but neither ACR nor nonce.
  const json::object claims = Verified(second.at("id_token"));
  EXPECT_EQ(Text(claims, "sid"), sid);
  EXPECT_EQ(json::serialize(claims.at("amr")), R"(["kestramar_device"])");
  EXPECT_TRUE(claims.contains("auth_time"));
  EXPECT_FALSE(claims.contains("acr"));
  EXPECT_FALSE(claims.contains("nonce"));
  EXPECT_EQ(Userinfo(Text(second, "access_token")).status(), 200);

  // The first token was redeemed above, so presenting it again counts as reuse and revokes the
  // whole session, not just this token.
  EXPECT_EQ(Error(Refresh(portal_, Text(first, "refresh_token"))), "invalid_grant");
  EXPECT_EQ(SessionState(), "refresh_reuse");
  EXPECT_EQ(Error(Refresh(portal_, Text(second, "refresh_token"))), "invalid_grant");
  // The access token is still inside its lifetime; it is refused because its session was revoked.
  const http::Recorder gone = Userinfo(Text(second, "access_token"));
  EXPECT_EQ(gone.status(), 401);
  EXPECT_EQ(Error(gone), "access_denied: invalid token");
}

TEST_F(TokensTest, RefreshOfASessionThePolicyNoLongerAllows) {
  const json::object t = Tokens(portal_);
  // The policy's view of alice changes while her row in users stays as it was, so the refusal
  // comes from the policy check at refresh. SuspendedUserIsRefusedEverywhere changes the row
  // instead and gets another error.
  alice_active_in_snapshot_ = false;
  EXPECT_EQ(Error(Refresh(portal_, Text(t, "refresh_token"))), "invalid_grant: the session has ended");
  EXPECT_EQ(SessionState(), "user_inactive");
}

// What a client learns of the user, by scope and claim mapping, in the ID
// token and at userinfo alike.
TEST_F(TokensTest, ClaimsFollowScopesAndMapping) {
  // A team gives the group "ops" and a role held in it gives "ops/lead", so alice has both.
  MakeTeam(org_, "ops", {"lead"}, {{alice_, "lead"}});
  struct Case {
    const char* name;
    // Filled by position in the cases: the third flag releases the groups, and the string names
    // the claim that carries them, "roles" in the second case and "groups" when empty.
    core::OIDCClaimMapping mapping;
    std::string scope;
    std::string want;  // the claims beside "sub", as JSON
  } cases[] = {
      {"groups only", {false, false, true, ""}, "openid email profile groups", R"({"groups":["ops","ops/lead"]})"},
      {"roles", {false, false, true, "roles"}, "openid groups", R"({"roles":["ops","ops/lead"]})"},
      {"all", {true, true, false, ""}, "openid email profile",
       R"({"email":"E","email_verified":true,"name":"N","preferred_username":"E"})"},
      {"mapping without scope", {true, true, true, ""}, "openid", "{}"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::OIDCClientInput in;
    in.Claims = c.mapping;
    const core::OIDCClientView client =
        MakeClient("C" + std::to_string(++n), "public", "https://c.test/cb", std::move(in));
    const http::Recorder w = Exchange(client, CodeFor(client, c.scope));
    ASSERT_EQ(w.status(), 200) << w.body();
    const json::object t = json::parse(w.body()).as_object();
    std::string want = c.want;
    // The user's id is known only at run time, so the cases write "E" for the address and "N" for
    // the name, and both are filled in here.
    for (auto [from, to] : {std::pair{"\"E\"", "\"" + alice_ + "@example.test\""},
                            std::pair{"\"N\"", "\"User " + alice_ + "\""}}) {
      // Replaces the three characters of the quoted letter. It is done twice because "E" occurs
      // twice in the "all" case, as email and as preferred_username; where nothing is left to
      // find, the step does nothing.
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, 3, to);
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, 3, to);
    }
    json::object info = json::parse(Userinfo(Text(t, "access_token")).body()).as_object();
    EXPECT_EQ(Text(info, "sub"), alice_);
    // The subject is checked on its own and then removed, so that the comparison of what is left
    // is exact: a claim too many fails as surely as one missing.
    info.erase("sub");
    EXPECT_EQ(json::value(info), json::parse(want));
    json::object id = Verified(t.at("id_token"));
    // The claims of the protocol itself are taken out and what remains must equal the userinfo
    // claims. Erasing an absent name does nothing, so the list may hold optional ones; a new
    // protocol claim has to be added here.
    for (const char* k : {"iss", "sub", "aud", "exp", "iat", "auth_time", "amr", "acr", "nonce", "sid", "at_hash",
                          "azp"}) {
      id.erase(k);
    }
    EXPECT_EQ(json::value(id), json::parse(want));
  }
}

// A userinfo answer is kept until the next write or the token's expiry: a
// repeat reads nothing, a change of the client's claim mapping shows at
// once, a revoked or expired token is refused.
TEST_F(TokensTest, UserinfoIsKeptUntilTheNextWriteOrTheTokensExpiry) {
  const std::string at = Text(Tokens(portal_), "access_token");
  // Read before: a statement on the writer counts as a write.
  const std::int64_t expiry = Count("SELECT expires_at FROM oidc_access_tokens");
  // This first call reads and fills the kept answer, so no write may come between it and the
  // kept() below. The portal's mapping releases nothing, hence a subject alone despite four
  // granted scopes.
  ASSERT_EQ(Userinfo(at).body(), R"({"sub":")" + alice_ + R"("})");
  // Calls userinfo and requires that no database statement ran meanwhile, which proves that the
  // answer was the kept one and not merely an equal one.
  auto kept = [&](const std::string& token) {
    std::optional<http::Recorder> w;
    EXPECT_THAT(StatementsOf([&] { w.emplace(Userinfo(token)); }), ::testing::IsEmpty());
    return std::move(*w);
  };
  EXPECT_EQ(kept(at).body(), R"({"sub":")" + alice_ + R"("})");

  // Starts from the current settings, as saving replaces them as a whole; only the release of the
  // email changes.
  core::OIDCClientInput in = portal_.Input;
  in.Claims.Email = true;
  Must(svc_->OIDCProvider().SaveOIDCClient(ctx_, Owner(org_), portal_.ID, std::move(in)));
  const std::string with_email = Userinfo(at).body();
  EXPECT_THAT(with_email, HasSubstr(R"("email":")"));
  EXPECT_EQ(kept(at).body(), with_email);

  // The token's last valid millisecond still answers; the next does not.
  now_ms_ = expiry;
  EXPECT_EQ(kept(at).status(), 200);
  now_ms_ = expiry + 1;
  EXPECT_EQ(Userinfo(at).status(), 401);

  // The first token has expired by now, so revocation needs a new one. The call after it fills the
  // kept answer, without which the last check would not show that the revocation drops it.
  const std::string other = Text(Tokens(portal_), "access_token");
  ASSERT_EQ(Userinfo(other).status(), 200);
  ASSERT_EQ(Post("revoke", {{"token", other}}, Basic(portal_)).status(), 200);
  EXPECT_EQ(Userinfo(other).status(), 401);
}

// The provider keeps a client between the writes of grants; a change of
// the client drops it: a rotated secret refuses the old one at once and
// subjects that no longer name the user end the session at its refresh.
TEST_F(TokensTest, ClientChangesReachTheTokenEndpointAtOnce) {
  const json::object t = Tokens(portal_);
  const std::string old_secret = secrets_.at(portal_.ClientID);
  // The old secret is copied before this, because Basic and Creds read secrets_ and from here on
  // send the new one.
  secrets_[portal_.ClientID] =
      Must(svc_->OIDCProvider().RotateOIDCClientSecret(ctx_, Owner(org_), portal_.ID));
  const http::Recorder refused = Post(
      "token", {{"grant_type", "refresh_token"}, {"refresh_token", Text(t, "refresh_token")}},
      "Basic " + base::Base64Encode(portal_.ClientID + ":" + old_secret));
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(Error(refused), "invalid_client: client authentication failed");
  // The same refresh token succeeds, so the failed authentication did not spend it and the rotated
  // secret did not end the session.
  const http::Recorder w = Refresh(portal_, Text(t, "refresh_token"));
  ASSERT_EQ(w.status(), 200) << w.body();

  core::OIDCClientInput in = portal_.Input;
  // The list is replaced by another user of the organisation, so alice is no longer among the
  // client's subjects.
  in.Subjects = {{"user", MakeUser(org_, "user", idp_)}};
  Must(svc_->OIDCProvider().SaveOIDCClient(ctx_, Owner(org_), portal_.ID, std::move(in)));
  // Uses the token from the refresh above. The one in `t` is spent, and presenting it would be
  // refused as reuse, with a different error.
  EXPECT_EQ(Error(Refresh(portal_, Text(json::parse(w.body()).as_object(), "refresh_token"))),
            "invalid_grant: the session has ended");
}

TEST_F(TokensTest, IntrospectionAnswersTheOwningClientOnly) {
  const json::object t = Tokens(portal_);
  const std::string at = Text(t, "access_token");
  const http::Recorder own = Post("introspect", {{"token", at}}, Basic(portal_));
  ASSERT_EQ(own.status(), 200) << own.body();
  const json::object o = json::parse(own.body()).as_object();
  EXPECT_EQ(o.at("active"), json::value(true));
  EXPECT_EQ(Text(o, "client_id"), portal_.ClientID);
  EXPECT_EQ(Text(o, "sub"), alice_);
  EXPECT_EQ(Text(o, "token_type"), "Bearer");
  EXPECT_EQ(Text(o, "iss"), Issuer());
  EXPECT_EQ(Text(o, "scope"), "openid email profile groups");
  EXPECT_EQ(o.at("exp").as_int64() - o.at("iat").as_int64(), portal_.Input.AccessTokenTTLS);
  // Another client's access token, its refresh token and junk get the very same body, so the
  // asking client cannot learn whether a token exists.
  for (const std::string& token : {at, Text(t, "refresh_token"), std::string("junk")}) {
    oidc::Fields f = Creds(spa_);
    f.emplace_back("token", token);
    EXPECT_EQ(Post("introspect", f).body(), R"({"active":false})");
  }
  // Even the owning client gets "inactive" for a refresh token: introspection answers for access
  // tokens only.
  EXPECT_EQ(Post("introspect", {{"token", Text(t, "refresh_token")}}, Basic(portal_)).body(), R"({"active":false})");
  EXPECT_EQ(Post("introspect", {{"token", at}}).status(), 401);
}

// A suspended user's tokens, still inside their lifetime and session,
// tell nothing more about the user.
TEST_F(TokensTest, SuspendedUserIsRefusedEverywhere) {
  const json::object t = Tokens(portal_);
  // Changes the row by SQL and leaves session and tokens untouched, so each refusal below must
  // come from reading the user's status.
  Exec("UPDATE users SET status = 'suspended' WHERE id = ?1", {alice_});
  const http::Recorder info = Userinfo(Text(t, "access_token"));
  EXPECT_EQ(info.status(), 401);
  EXPECT_EQ(Error(info), "access_denied: the user is not active");
  EXPECT_EQ(Error(Post("introspect", {{"token", Text(t, "access_token")}}, Basic(portal_))),
            "access_denied: the user is not active");
  EXPECT_EQ(Error(Refresh(portal_, Text(t, "refresh_token"))), "access_denied: the user is not active");
}

TEST_F(TokensTest, RevocationAnswersOKWhateverWasFound) {
  const json::object t = Tokens(portal_);
  auto revoke = [&](const core::OIDCClientView& c, const std::string& token) {
    oidc::Fields f = Creds(c);
    f.emplace_back("token", token);
    return Post("revoke", f);
  };
  // A client that does not own the tokens gets 200 for all three, and the two checks after the
  // loop show that nothing was revoked.
  for (const std::string& token : {Text(t, "access_token"), Text(t, "refresh_token"), std::string("junk")}) {
    EXPECT_EQ(revoke(spa_, token).status(), 200);
  }
  EXPECT_EQ(Userinfo(Text(t, "access_token")).status(), 200);
  EXPECT_EQ(SessionState(), "active");
  // Revoking an access token ends that token alone and the session stays active; revoking the
  // refresh token further down ends the session.
  EXPECT_EQ(revoke(portal_, Text(t, "access_token")).status(), 200);
  EXPECT_EQ(Userinfo(Text(t, "access_token")).status(), 401);
  EXPECT_EQ(SessionState(), "active");
  EXPECT_EQ(revoke(portal_, Text(t, "refresh_token")).status(), 200);
  EXPECT_EQ(SessionState(), "client_revoked");
  // The uniform 200 is for authenticated clients; an unknown one is still refused.
  EXPECT_EQ(Post("revoke", {{"client_id", "nobody"}, {"token", "x"}}).status(), 401);
}

TEST_F(TokensTest, AlteredAccessTokenIsNoToken) {
  const std::string at = Text(Tokens(spa_), "access_token");
  std::string flipped = at;
  // Picks B when the character is already A, so the token is altered whatever it held.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const http::Recorder w = Userinfo(flipped);
  EXPECT_EQ(w.status(), 401);
  EXPECT_THAT(std::string(w.headers().Get("WWW-Authenticate")), HasSubstr("invalid_token"));
}

TEST_F(TokensTest, EndSession) {
  core::OIDCClientInput in;
  in.PostLogoutRedirectURIs = {"https://logout.test/bye"};
  const core::OIDCClientView app = MakeClient("Logout", "public", "https://logout.test/cb", in);
  struct Case {
    const char* name;
    std::string post_logout;
    int status;
    std::string location;
  } cases[] = {
      {"registered", "https://logout.test/bye", 302, "https://logout.test/bye?state=s1"},
      {"unregistered", "https://evil.test/bye", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object t = Tokens(app);
    Browser b;
    // The session to end is found from the ID token hint; the new browser brings nothing from the
    // sign-in.
    const http::Recorder w = Get(b, "/o/acme/oauth/end_session?id_token_hint=" + Text(t, "id_token") +
                                        "&post_logout_redirect_uri=" + core::queryEscape(c.post_logout) +
                                        "&state=s1");
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(w.headers().Get("Location"), c.location);
    // The position of the case in the array plus one: one session is logged out after the first
    // case and two after the second. The unregistered address thus loses its redirect but does not
    // prevent the logout.
    EXPECT_EQ(Count("SELECT count(*) FROM oidc_sessions WHERE revoke_reason = 'logout'"), &c - cases + 1);
    EXPECT_EQ(Userinfo(Text(t, "access_token")).status(), 401);
  }
  Browser b;
  EXPECT_EQ(Get(b, "/o/acme/oauth/end_session?id_token_hint=e30.e30.e30").status(), 400);
}

// As a new application would: it redeems the code, calls userinfo and
// refreshes twice; an administrator then revokes the session, the
// application's back-channel receiver gets a logout token for the ID
// token's session, and the next refresh fails.
TEST_F(TokensTest, AdministratorRevocationReachesTheApplication) {
  http::testing::LoopbackReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  netguard::ClientOptions loopback;
  loopback.address_check_for_tests = [](const netip::Addr& a) { return a == *netip::Addr::Parse("127.0.0.1"); };
  svc_->LogoutHTTP = std::make_shared<netguard::Client>(std::chrono::seconds(10), loopback);
  svc_->SetLogoutDelivery(nullptr);  // the service's own delivery, not the recording one
  core::OIDCClientInput in;
  in.BackchannelLogoutURI = receiver.URL("/backchannel");
  const core::OIDCClientView app = MakeClient("New app", "confidential", "https://new.test/cb", in);

  json::object t = Tokens(app);
  const std::string sid = Text(Verified(t.at("id_token")), "sid");
  EXPECT_EQ(Userinfo(Text(t, "access_token")).status(), 200);
  // Each refresh replaces `t`, because the old token is spent and using it in the second round
  // would end the session as reuse.
  for (int i = 0; i < 2; ++i) {
    const http::Recorder w = Refresh(app, Text(t, "refresh_token"));
    ASSERT_EQ(w.status(), 200) << w.body();
    t = json::parse(w.body()).as_object();
  }
  // The session is named by the sid of the first ID token, which the refreshes did not change.
  Must(svc_->OIDCProvider().RevokeOIDCSession(ctx_, Admin(org_), sid));
  // The delivery may come after the revocation returns, so the test waits for one request, ten
  // seconds at most. It stops here on failure, as the next step takes the first request.
  ASSERT_TRUE(receiver.WaitFor(1, std::chrono::seconds(10)));
  const std::string body = receiver.Requests()[0].body;
  ASSERT_TRUE(body.starts_with("logout_token=")) << body;
  // Skips the 13 characters of "logout_token=". A compact JWT has no characters that a form
  // escapes, so the rest of the body is the token as it stands. Decode reads the claims without
  // checking the signature.
  const jose::Token logout = Must(jose::Decode(body.substr(13)));
  EXPECT_EQ(Text(logout.claims, "sid"), sid);
  EXPECT_EQ(Text(logout.claims, "aud"), app.ClientID);
  EXPECT_TRUE(logout.claims.at("events").as_object().contains(core::kBackchannelLogoutEvent));
  EXPECT_EQ(Error(Refresh(app, Text(t, "refresh_token"))), "invalid_grant");
}

}  // namespace
}  // namespace kestramar::oidcop
