/*
 * Sets up a fresh organisation, its clients and a provider for each test, then drives the
 * provider's handler the way a browser would. SetUp makes the rows in the order they refer to each
 * other: the user needs the identity provider, and the laptop and the clients need the user.
 * Requests from Get, Authorize and Login all pass through Serve, which sends the cookies of the
 * given Browser and stores the binding cookie that comes back. The provider asks the fixture for
 * its policy state through a callback, so a test can change the flags between two requests.
 */
#pragma once
// The fixture of the provider's tests with the real service: an
// organisation "acme" with an upstream identity provider, the user alice
// with a laptop, a confidential client "Portal" and a public one "SPA";
// a browser (its cookies) that goes through the provider's Handler.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/core/core.h"
#include "internal/core/oidc_clients.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/testing.h"
#include "internal/oidcop/provider.h"
#include "internal/policy/builder.h"
#include "internal/store/scopes.h"
#include "platform/http/testing/recorder.h"
#include "platform/oidc/provider.h"

namespace kestramar::oidcop {
namespace {

using core::testing::Must;

// The decoded query of a URL.
oidc::Fields QueryOf(std::string_view url) {
  const std::size_t q = url.find('?');
  return q == std::string_view::npos ? oidc::Fields{} : Must(oidc::ParseForm(url.substr(q + 1)));
}
std::string Param(std::string_view url, std::string_view name) {
  // A missing parameter and an empty one both read as "".
  return oidc::FieldValue(QueryOf(url), name).value_or("");
}

// A browser: the binding and session cookies it holds.
struct Browser {
  // Empty until a response sets the cookie; a Browser left empty acts as a stranger to earlier
  // requests.
  std::string binding;
  // Set by the tests from WebSession; Serve sends it but does not take it from a response.
  std::string session;
};

class ProviderTest : public core::testing::DomainTest {
 protected:
  // Starts with "&" so that it can be appended to a query that already has parameters.
  static constexpr const char* kPKCE = "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                                       "&code_challenge_method=S256";

  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this check the lines
    // below would run on a half-made service.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    // Left disabled: SignInMethodsDecideWhereTheBrowserGoes starts without an enabled provider and
    // switches this one on by SQL.
    idp_ = InsertIdp(org_, "corp", false);
    alice_ = MakeUser(org_, "user", idp_);
    laptop_ = MakeDevice(org_, core::testing::DeviceSpec{}.OwnedBy(alice_));
    portal_ = MakeClient("Portal", "confidential", "https://app.test/cb");
    spa_ = MakeClient("SPA", "public", "https://spa.test/cb");
    // The callback holds `this` and runs at each policy read, so the provider must not be used
    // after the fixture is gone.
    p_ = Must(New(ctx_, *svc_, [this](const base::Context&, const std::string&) { return Snapshot(); },
                            base::Logger(log_, base::LogLevel::kDebug)));
  }

  // `in` is only a base: name, type, redirect URI, silent login and subjects are overwritten here.
  // The empty id makes a new client; passing an existing row id to SaveOIDCClient, as
  // FreshSignInBypassesDeviceAndSession does, changes that one.
  core::OIDCClientView MakeClient(const std::string& name, const std::string& type, const std::string& redirect,
                                  core::OIDCClientInput in = {}) {
    in.Name = name;
    in.Type = type;
    in.RedirectURIs = {redirect};
    in.SilentLogin = true;
    in.Subjects = {{"user", alice_}};
    auto [secret, view] = Must(svc_->OIDCProvider().SaveOIDCClient(ctx_, Owner(org_), "", std::move(in)));
    secrets_[view.ClientID] = secret;
    return view;
  }

  // Built from these rows at each call and not from the database: a device or user a test adds
  // there is absent here unless it is added to the rows too.
  base::Result<policy::Snapshot> Snapshot() {
    if (snapshot_fails_) return base::Fail("control server down");
    policy::OrgRows rows;
    rows.Org = {org_, "acme", "Org acme", true};
    rows.Users.push_back({alice_, alice_ + "@example.test", "", alice_active_in_snapshot_, {}});
    policy::Device d;
    d.ID = laptop_;
    d.OwnerUserID = alice_;
    d.Approved = true;
    controlproto::KeyBytes key{};
    key[0] = 1;
    d.NodeKey = controlproto::NodeKey::FromBytes(key);
    rows.Devices.push_back(d);
    return policy::Snapshot(policy::BuildSnapshot(std::move(rows)));
  }

  // One request of `b` to `target` through Handler; the binding cookie it
  // sets is kept.
  http::Recorder Serve(Browser& b, const std::string& method, const std::string& target,
                       const std::string& body = "", const oidcop::Device* device = nullptr, const std::string& slug = "acme") {
    http::Headers h;
    std::string cookies;
    if (!b.binding.empty()) cookies = "__Host-kestramar_browser=" + b.binding;
    if (!b.session.empty()) cookies += (cookies.empty() ? "" : "; ") + std::string("__Host-kestramar_session=") + b.session;
    if (!cookies.empty()) h.Add("Cookie", cookies);
    http::Request r(method, target, h, body);
    r.SetBodyLimit(1 << 20);
    // No router runs in these tests, so the path value is set by hand; the slug inside `target`
    // does not set it.
    r.SetPathValue("slug", slug);
    if (device) r.SetContext(WithDevice(r.Context(), *device));
    http::Recorder w;
    http::ServeRecorded(p_->Handler(), r, w);
    const std::string set(w.headers().Get("Set-Cookie"));
    // The cookie's name and "=" take 25 characters, so the value runs from there to the first ";".
    if (set.starts_with("__Host-kestramar_browser=")) b.binding = set.substr(25, set.find(';') - 25);
    return w;
  }
  http::Recorder Get(Browser& b, const std::string& target, const oidcop::Device* device = nullptr) {
    return Serve(b, "GET", target, "", device);
  }

  // Starts an authorization at the portal (or `client`); the stored
  // request's id.
  std::string Authorize(Browser& b, const std::string& extra = "", const core::OIDCClientView* client = nullptr) {
    const core::OIDCClientView& c = client ? *client : portal_;
    const http::Recorder w = Get(b, "/o/acme/oauth/authorize?client_id=" + c.ClientID + "&redirect_uri=" +
                                        core::queryEscape(c.Input.RedirectURIs.front()) +
                                        "&response_type=code&scope=openid&state=st" + extra);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(w.status(), 302) << w.body();
    const std::string loc(w.headers().Get("Location"));
    EXPECT_THAT(loc, ::testing::StartsWith("/o/acme/oauth/login?id="));
    return Param(loc, "id");
  }
  // The id is escaped here; `extra` is appended as it is and must already be escaped and start
  // with "&".
  http::Recorder Login(Browser& b, const std::string& id, const std::string& extra = "",
                       const oidcop::Device* device = nullptr) {
    return Get(b, "/o/acme/oauth/login?id=" + core::queryEscape(id) + extra, device);
  }
  std::string WebSession(const std::string& user) {
    std::string token;
    Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
      // A failure returns from the lambda, which fails the write and then the test through Must.
      KM_ASSIGN_OR_RETURN(token, svc_->createUserSession(ctx_, tx, org_, user, "192.0.2.1", "ua", store().Now(),
                                                         {"pwd"}));
      return base::Ok();
    }));
    return token;
  }
  std::string CallbackOf(const std::string& id) { return p_->callbackURL("acme", id); }
  // Put together here and not with issuerOf, so that the tests compare two separate derivations.
  std::string Issuer() { return svc_->PublicURL() + "/o/acme"; }
  // Counts the sessions of the whole database, not of one organisation.
  std::int64_t Sessions() { return Count("SELECT count(*) FROM oidc_sessions"); }

  std::string org_, idp_, alice_, laptop_;
  core::OIDCClientView portal_, spa_;
  std::shared_ptr<const Provider> p_;
  bool snapshot_fails_ = false;
  bool alice_active_in_snapshot_ = true;
  // The secret of each confidential client, by public client id.
  std::map<std::string, std::string> secrets_;
};

}  // namespace
}  // namespace kestramar::oidcop
