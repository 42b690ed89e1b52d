// The provider's HTTP entry and login decision with the real service: a
// browser (a cookie jar) goes through authorize, login and the callback.

#include "internal/oidcop/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/core/idp_client.h"
#include "internal/core/idps.h"
#include "internal/core/oidc_clients.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/oidcflow.h"
#include "internal/core/testing.h"
#include "internal/oidcop/provider_fixture.h"
#include "internal/policy/builder.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/http/testing/recorder.h"
#include "platform/oidc/provider.h"
#include "platform/oidc/testing/fake_provider.h"

namespace kestramar::oidcop {
namespace {

using core::testing::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Clients compare the issuer of the document with the one they were configured with, character by
// character, so it must be exactly the public URL, "/o/" and the slug.
TEST_F(ProviderTest, DiscoveryNamesTheOrganisationsIssuer) {
  Browser b;
  const http::Recorder w = Get(b, "/o/acme/.well-known/openid-configuration");
  ASSERT_EQ(w.status(), 200);
  const auto doc = boost::json::parse(w.body()).as_object();
  EXPECT_EQ(doc.at("issuer").as_string(), Issuer());
  for (const char* e : {"authorization_endpoint", "token_endpoint", "userinfo_endpoint", "revocation_endpoint",
                        "end_session_endpoint", "jwks_uri", "introspection_endpoint", "device_authorization_endpoint"}) {
    EXPECT_THAT(std::string(doc.at(e).as_string()), ::testing::StartsWith(Issuer() + "/oauth/")) << e;
  }
  EXPECT_EQ(doc.at("jwks_uri").as_string(), Issuer() + "/oauth/keys");
  EXPECT_EQ(doc.at("claims_supported").as_array().size(), 17u);
  // Compared as serialized text, so the order of the scopes counts as well as their names.
  EXPECT_EQ(boost::json::serialize(doc.at("scopes_supported")),
            R"(["openid","profile","email","groups","offline_access"])");
  // The key set holds both active keys.
  EXPECT_EQ(boost::json::parse(Get(b, "/o/acme/oauth/keys").body()).at("keys").as_array().size(), 2u);
}

// The discovery document and the key set are kept until the next write: a
// repeat reads nothing, a key rotation gives the new set, and a suspended
// organisation answers 404 again.
TEST_F(ProviderTest, KeptDiscoveryAndKeysLastUntilTheNextWrite) {
  // The order of the steps matters, since a write ends what is kept: the requests that fill the
  // kept answers come after the one that creates the keys.
  Browser b;
  const std::string discovery = "/o/acme/.well-known/openid-configuration", keys = "/o/acme/oauth/keys";
  // StatementsOf gives the SQL statements run inside its callback. An empty list shows that the
  // answer came from memory, and the comparison shows that it is still the same answer.
  auto kept = [&](const std::string& path, const std::string& body) {
    std::string again;
    EXPECT_THAT(StatementsOf([&] { again = Get(b, path).body(); }), ::testing::IsEmpty()) << path;
    EXPECT_EQ(again, body) << path;
  };
  // The first key set request makes the organisation's keys (a write).
  ASSERT_EQ(Get(b, keys).status(), 200);
  // Read after the keys exist. Had the discovery document been fetched first, making the keys
  // would have ended its kept copy and the check below would see statements.
  const std::string doc = Get(b, discovery).body(), set = Get(b, keys).body();
  kept(discovery, doc);
  kept(keys, set);

  // Replaces the RS256 key only; as a write it also ends the kept answers.
  Must(svc_->OIDCProvider().RotateSigningKey(ctx_, Admin(org_), "RS256"));
  std::string rotated;
  EXPECT_THAT(StatementsOf([&] { rotated = Get(b, keys).body(); }), ::testing::Not(::testing::IsEmpty()));
  // Two keys before and one new one make three: the replaced RS256 key stays published, so tokens
  // signed with it can still be verified.
  EXPECT_EQ(boost::json::parse(rotated).at("keys").as_array().size(), 3u);
  kept(keys, rotated);
  // Compares only the body: the document may be read again after the rotation, but its text does
  // not depend on the keys.
  EXPECT_EQ(Get(b, discovery).body(), doc);

  core::UpdateOrgInput suspend;
  suspend.Status = "suspended";
  Must(svc_->UpdateOrg(ctx_, Superadmin(), org_, suspend));
  // Both answers were kept a moment ago, so this fails if a kept answer is given out without
  // regard to the organisation's new status.
  for (const std::string& path : {discovery, keys}) {
    const http::Recorder w = Get(b, path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
}

TEST_F(ProviderTest, UnknownOrInactiveOrganisationIsNotFoundEverywhere) {
  // Changed by SQL before the first request, so no answer for the organisation has been kept yet.
  Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {org_});
  // One slug exists but is suspended, the other does not exist. Both must give the same status and
  // body on every path, so the answer does not tell them apart.
  for (const std::string slug : {"acme", "nobody"}) {
    for (const std::string path : {"/.well-known/openid-configuration", "/oauth/authorize", "/oauth/login?id=x",
                                   "/oauth/keys", "/oauth/token", "/oauth/userinfo"}) {
      Browser b;
      http::Request r("GET", "/o/" + slug + path);
      r.SetPathValue("slug", slug);
      http::Recorder w;
      http::ServeRecorded(p_->Handler(), r, w);
      EXPECT_EQ(w.status(), 404) << slug << path;
      EXPECT_EQ(w.body(), "404 page not found\n");
      // The organisation is looked up before the browser is bound; a refused slug must not hand
      // out a binding cookie.
      EXPECT_FALSE(w.headers().Has("Set-Cookie"));
    }
  }
}

// A real code flow: the browser is bound at authorize, its web session is
// reused at login, and the callback hands the client a code with state and
// iss; the code is issued once.
TEST_F(ProviderTest, CodeFlowWithWebSessionReuse) {
  Browser b;
  // The portal is confidential and could leave PKCE out; sending it takes the stored challenge
  // through the flow as well.
  const std::string id = Authorize(b, kPKCE);
  EXPECT_EQ(b.binding.size(), 52u);
  // The session appears only after authorize, as if the user had signed in to the console
  // meanwhile. Login must find it from the cookie and complete the request without showing a page.
  b.session = WebSession(alice_);
  const http::Recorder login = Login(b, id);
  ASSERT_EQ(login.status(), 303);
  EXPECT_EQ(login.headers().Get("Location"), CallbackOf(id));
  // The callback address is absolute while Serve takes a path, so the public URL is cut off the
  // front.
  const std::string callback = std::string(login.headers().Get("Location")).substr(svc_->PublicURL().size());
  const http::Recorder back = Get(b, callback);
  ASSERT_EQ(back.status(), 302);
  const std::string to(back.headers().Get("Location"));
  EXPECT_THAT(to, ::testing::StartsWith("https://app.test/cb?code="));
  EXPECT_EQ(Param(to, "state"), "st");
  // The issuer in the answer lets a client that uses several providers tell which of them sent the
  // code.
  EXPECT_EQ(Param(to, "iss"), Issuer());
  EXPECT_EQ(Param(to, "code").size(), 43u);
  // One flow leaves one session and one audit row, although authorize, login and callback were
  // three separate requests.
  EXPECT_EQ(Sessions(), 1);
  EXPECT_EQ(AuditRows(org_, "oidc.login").size(), 1u);
  // The same callback again gets no second code.
  EXPECT_EQ(Param(std::string(Get(b, callback).headers().Get("Location")), "error"), "server_error");
  // Another browser at the callback is refused without a redirect.
  Browser other;
  // This browser holds no binding cookie. storage::AuthRequestByID refuses a request that another
  // browser started, and the answer stays here instead of going to the client.
  EXPECT_EQ(Get(other, callback).status(), 400);
}

TEST_F(ProviderTest, AuthorizationRequestChecks) {
  Browser b;
  // Unlike the fixture's Authorize, this takes any redirect URI and expects no particular outcome,
  // so refused requests can be examined.
  auto authorize = [&](const core::OIDCClientView& c, const std::string& redirect, const std::string& extra) {
    return Get(b, "/o/acme/oauth/authorize?client_id=" + c.ClientID + "&redirect_uri=" + core::queryEscape(redirect) +
                      extra);
  };
  struct Case {
    const char* name;
    const core::OIDCClientView* client;
    std::string extra;
    std::string error, description;  // both empty: accepted
  };
  // Holds no scope, because each case adds its own; the cases about state and response type spell
  // out their whole query instead.
  const std::string ok = "&response_type=code&state=s";
  // Each refused case has a single fault, so the expected error does not depend on which check
  // runs first. "wrong response type", for example, still carries a state and the openid scope,
  // and the portal needs no PKCE.
  const std::vector<Case> cases = {
      {"scopes filtered", &portal_, ok + "&scope=openid+email+offline_access", "", ""},
      {"openid not kept", &portal_, ok + "&scope=email", "invalid_scope", "the scope openid is required"},
      {"plain PKCE", &spa_, ok + "&scope=openid&code_challenge=abc&code_challenge_method=plain", "invalid_request",
       "PKCE must use S256"},
      {"public without PKCE", &spa_, ok + "&scope=openid", "invalid_request",
       "PKCE with S256 is required for clients without a secret"},
      {"public with PKCE", &spa_, ok + "&scope=openid" + kPKCE, "", ""},
      {"empty state", &portal_, "&response_type=code&state=&scope=openid", "invalid_request", "state is required"},
      {"wrong response type", &portal_, "&response_type=token&state=s&scope=openid", "unsupported_response_type",
       "the response_type must be code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Recorder w = authorize(*c.client, c.client->Input.RedirectURIs.front(), c.extra);
    // Refusals are redirects too: once the redirect URI is known to be registered, errors are
    // reported to the client there.
    ASSERT_EQ(w.status(), 302);
    const std::string loc(w.headers().Get("Location"));
    if (c.error.empty()) {
      // For an accepted request the redirect leads to the login page, and its id must name a
      // stored request.
      const auto stored = Must(svc_->OIDCProvider().GetOIDCAuthRequest(ctx_, org_, Param(loc, "id")));
      // Three scopes were asked for and two are stored: offline_access is not among the portal's
      // scopes and is dropped without an error. The SPA's case asks for openid alone and has
      // nothing to filter.
      if (c.client == &portal_) {
        EXPECT_THAT(stored.Scopes, ElementsAre("openid", "email"));
      }
      continue;
    }
    // The "?" right after the registered URI shows that nothing was added to its path.
    EXPECT_THAT(loc, ::testing::StartsWith(c.client->Input.RedirectURIs.front() + "?"));
    EXPECT_EQ(Param(loc, "error"), c.error);
    EXPECT_EQ(Param(loc, "error_description"), c.description);
    EXPECT_EQ(Param(loc, "iss"), Issuer());
  }
  // Never a redirect to a URI the client did not register, whatever else
  // the request holds.
  for (const std::string& extra : {ok, std::string("&response_type=token&prompt=none")}) {
    // The second query also has a wrong response type and no state. Neither may be reported by
    // redirect, so the URI has to be checked before them.
    const http::Recorder w = authorize(portal_, "https://evil.test/cb", extra);
    EXPECT_EQ(w.status(), 400);
    EXPECT_FALSE(w.headers().Has("Location"));
  }
}

TEST_F(ProviderTest, LoginRefusesStaleOrForeignRequests) {
  Browser b;
  // Without a stored request there is no client to report to, so the browser goes to the
  // instance's own error page.
  EXPECT_EQ(Login(b, "unknown").headers().Get("Location"), "/login-error?error=login_expired");
  const std::string id = Authorize(b);
  Browser other;
  // The request exists, but its client must not hear from a browser that did not start it, so this
  // too ends at the error page.
  EXPECT_EQ(Login(other, id).headers().Get("Location"), "/login-error?error=login_browser");
  EXPECT_FALSE(other.binding.empty());  // the login path binds a fresh browser
  // Denied by the console or the upstream callback.
  const std::string denied(Login(b, id, "&error=access_denied").headers().Get("Location"));
  EXPECT_THAT(denied, ::testing::StartsWith("https://app.test/cb?"));
  EXPECT_EQ(Param(denied, "error"), "access_denied");
  EXPECT_EQ(Param(denied, "error_description"), "the user may not use this application");
  EXPECT_EQ(Param(denied, "state"), "st");
  // Valid through the millisecond of its expiry, then gone.
  now_ms_ += 600'000;
  // The clock moves only by hand, and the request was made ten minutes (600'000 ms) earlier. This
  // also shows that the denial above left the request stored: a deleted one would answer
  // login_expired, like the unknown id.
  EXPECT_NE(Login(b, id).headers().Get("Location"), "/login-error?error=login_expired");
  // One millisecond past the limit is enough to make the request unusable.
  now_ms_ += 1;
  EXPECT_EQ(Login(b, id).headers().Get("Location"), "/login-error?error=login_expired");
}

TEST_F(ProviderTest, SilentSignInFromADeviceOfTheOrganisation) {
  Browser b;
  // The organisation and the device id that the request's context carries; Serve adds them through
  // WithDevice.
  const oidcop::Device device{org_, laptop_};
  const std::string id = Authorize(b);
  // The browser has no web session, so only the device can have completed the request.
  const http::Recorder w = Login(b, id, "", &device);
  ASSERT_EQ(w.status(), 303);
  EXPECT_EQ(w.headers().Get("Location"), CallbackOf(id));
  const core::OIDCAuthRequest done = Must(svc_->OIDCProvider().GetOIDCAuthRequest(ctx_, org_, id));
  // The user comes from the laptop's owner; the request itself named nobody.
  EXPECT_EQ(done.UserID, alice_);
  EXPECT_EQ(done.DeviceID, laptop_);
  EXPECT_EQ(done.Kind, "silent");
  EXPECT_EQ(done.ACR, "kestramar:device");
  EXPECT_THAT(done.AMR, ElementsAre("kestramar_device"));
  // Completed already: straight to the callback.
  EXPECT_EQ(Login(b, id).headers().Get("Location"), CallbackOf(id));

  // A device of another organisation is not asked; a refusal is logged at
  // debug level and the decision goes on (prompt none: login_required).
  const oidcop::Device foreign{"other-org", laptop_};
  // With prompt=none no page may be shown, so a silent sign-in that does not happen becomes
  // visible as login_required at the client.
  const std::string id2 = Authorize(b, "&prompt=none");
  EXPECT_EQ(Param(std::string(Login(b, id2, "", &foreign).headers().Get("Location")), "error"), "login_required");
  // The organisation is right, so this device is asked about, but its id belongs to no device;
  // that gives the reason device_unknown looked for in the log.
  const oidcop::Device unknown{org_, "no-such-device"};
  EXPECT_EQ(Param(std::string(Login(b, id2, "", &unknown).headers().Get("Location")), "error"), "login_required");
  bool logged = false;
  for (const auto& line : log_->Lines()) {
    // All three fragments must be on one line; spread over several lines they would prove nothing
    // about this refusal.
    logged = logged || (line.find("no silent login") != std::string::npos &&
                        line.find("reason=device_unknown") != std::string::npos &&
                        line.find("level=DEBUG") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  // The snapshot failing is a server error at the client.
  snapshot_fails_ = true;
  // Uses the laptop, whose sign-in needs the snapshot. A failing policy read must not pass for a
  // plain refusal, which would give login_required here.
  EXPECT_EQ(Param(std::string(Login(b, id2, "", &device).headers().Get("Location")), "error"), "server_error");
}

// Each trigger of a fresh sign-in passes over both the device and the web
// session; with local accounts the console's sign-in page comes next.
TEST_F(ProviderTest, FreshSignInBypassesDeviceAndSession) {
  MakeUser(org_);  // a local account
  // This device and the session below would each be enough to sign in, as other tests show. The
  // extra local account gives the organisation a sign-in method; without one the answer would be
  // an error at the client.
  const oidcop::Device device{org_, laptop_};
  struct Case {
    const char* name;
    std::string extra;
    bool client_flag;
  };
  // The first three cases ask through the authorization request, the last through the client's
  // setting, which is saved anew in each round.
  for (const Case& c : {Case{"prompt login", "&prompt=login", false}, Case{"max_age 0", "&max_age=0", false},
                        Case{"ACR value", "&acr_values=kestramar%3Ainteractive", false},
                        Case{"client flag", "", true}}) {
    SCOPED_TRACE(c.name);
    // Starts from the saved settings, so the redirect URI, the subject and silent login stay and
    // only the flag differs.
    core::OIDCClientInput in = portal_.Input;
    in.RequireFreshInteractive = c.client_flag;
    Must(svc_->OIDCProvider().SaveOIDCClient(ctx_, Owner(org_), portal_.ID, std::move(in)));
    Browser b;
    const std::string id = Authorize(b, c.extra);
    b.session = WebSession(alice_);
    EXPECT_EQ(Login(b, id, "", &device).headers().Get("Location"),
              "/o/acme/login?authRequest=" + core::queryEscape(id));
    // Being sent to the sign-in page must leave the request open, since the sign-in there is what
    // completes it.
    EXPECT_FALSE(Must(svc_->OIDCProvider().GetOIDCAuthRequest(ctx_, org_, id)).Done());
  }
  EXPECT_EQ(Sessions(), 0);
}

TEST_F(ProviderTest, SignInMethodsDecideWhereTheBrowserGoes) {
  Browser b;
  // No local accounts, no passkeys, no enabled provider.
  std::string id = Authorize(b);
  // Alice belongs to the disabled provider and does not count as a local account, so no way to
  // sign in is left and the client gets the error.
  const std::string none(Login(b, id).headers().Get("Location"));
  EXPECT_EQ(Param(none, "error"), "server_error");
  EXPECT_EQ(Param(none, "error_description"), "the identity provider is not available");
  // One enabled provider: straight to it.
  auto op = std::make_shared<oidc::testing::FakeProvider>("ES256");
  // The provider refers to the same service object, so it uses the replaced manager without being
  // built again.
  svc_->IdP = std::make_unique<core::idp::Manager>([] { return std::string(kBootstrapURL); }, op);
  core::IdpInput in;
  in.Name = "Upstream";
  in.Preset = "generic";
  in.Issuer = oidc::testing::FakeProvider::kIssuer;
  in.ClientID = oidc::testing::FakeProvider::kClientID;
  in.ClientSecret = "secret";
  in.Scopes = {"openid", "email"};
  in.RolesClaimPath = "groups";
  in.RolesClaimFormat = "string_array";
  in.Enabled = true;
  Must(svc_->CreateIdp(ctx_, Owner(org_), std::move(in)));
  id = Authorize(b, "&login_hint=alice%40corp.test");
  const std::string upstream(Login(b, id).headers().Get("Location"));
  EXPECT_THAT(upstream, ::testing::StartsWith(std::string(oidc::testing::FakeProvider::kIssuer)));
  EXPECT_EQ(Param(upstream, "login_hint"), "alice@corp.test");
  // Two: the console's page.
  Exec("UPDATE idps SET enabled = 1 WHERE id = ?1", {idp_});
  id = Authorize(b);
  // With two enabled providers the choice is the user's, so the console's page takes over and gets
  // the request's id to return to.
  EXPECT_EQ(Login(b, id).headers().Get("Location"), "/o/acme/login?authRequest=" + core::queryEscape(id));
}

TEST(RequestClient, TokenRequestsOnly) {
  struct Case {
    std::string method, path, authorization, body, want;
  };
  // The id is escaped before it is joined to the secret: the split at ":" gives "my%3Aclient",
  // which decodes to "my:client". Unescaped, the id would end at "my".
  const std::string basic = "Basic " + base::Base64Encode("my%3Aclient:secret");
  // In order: Basic wins over the form; without it the first client_id counts, decoded; a
  // malformed Basic header gives nothing and does not fall back to the form; another method or
  // endpoint gives nothing.
  for (const Case& c : std::vector<Case>{
           {"POST", "/o/acme/oauth/token", basic, "client_id=other", "my:client"},
           {"POST", "/o/acme/oauth/token", "", "grant_type=x&client_id=c%201&client_id=c2", "c 1"},
           {"POST", "/o/acme/oauth/token", "Basic !!", "client_id=c", ""},
           {"GET", "/o/acme/oauth/token", basic, "", ""},
           {"POST", "/o/acme/oauth/revoke", basic, "client_id=c", ""},
       }) {
    http::Headers h;
    if (!c.authorization.empty()) h.Add("Authorization", c.authorization);
    http::Request r(c.method, c.path, h);
    // The form is passed on its own, as the function takes it; the request here has no body.
    EXPECT_EQ(requestClient(r, c.body), c.want) << c.method << " " << c.path << " " << c.authorization;
  }
}

}  // namespace
}  // namespace kestramar::oidcop
