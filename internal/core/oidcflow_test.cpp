// Authorization requests of the organisation's provider: storing, expiry,
// completion once, who may use a client interactively, the upstream
// hand-off, and the one code.

#include "internal/core/oidcflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/core/browser.h"
#include "internal/core/core.h"
#include "internal/core/login_upstream.h"
#include "internal/core/oidc_clients.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/resources.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using ::testing::ElementsAre;
using testing::Must;

// Exercises authorization requests against a real store: each test starts with a new organisation,
// one user and one client, then creates, completes, expires or hands off requests through the
// provider of svc_. Create and Complete wrap the two ends of a request's life, so a test passes
// the id from the one to the other. Time stands still unless a test moves now_ms_, which makes the
// expiry edges exact to the millisecond. Results are checked both through the provider's answers
// and by counting rows with plain SQL, since a refused call must also leave the right rows behind.
class OIDCFlowTest : public testing::DomainTest {
 protected:
  // A fatal assertion inside the base's SetUp only returns from that function, so the check stops
  // this one from building on a half-made fixture. The client comes last because it needs the
  // organisation's id.
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    alice_ = MakeUser(org_);
    client_ = TestOIDCClient(org_);
  }
  base::Context Browser(const std::string& binding = "b-1") const { return WithBrowser(ctx_, binding); }
  std::string Create(const base::Context& ctx) {
    OIDCRequest r;
    r.ClientID = client_;
    r.State = "s";
    r.Scopes = {"openid"};
    return Must(svc_->OIDCProvider().CreateOIDCAuthRequest(ctx, org_, client_, r)).ID;
  }
  // The authentication time is a fixed 1,000 ms after the Unix epoch, independent of now_ms_. The
  // "pwd" method is what CompletesOnce later finds on the request and in the audit row.
  static OIDCLogin Interactive(const std::string& user) {
    return OIDCLogin{user, "", "interactive", "kestramar:interactive", {"pwd"}, base::FromUnixMillis(1'000)};
  }
  // Runs on ctx_, which carries no browser binding, so completing does not depend on the browser
  // that started the request. The status is returned unopened because callers also examine
  // refusals.
  base::Status Complete(const std::string& id, const std::string& user) {
    return svc_->OIDCProvider().CompleteOIDCAuthRequest(ctx_, org_, id, Interactive(user),
                                                        audit::Actor{"user", user, "", "", ""});
  }
  std::int64_t Sessions() { return Count("SELECT count(*) FROM oidc_sessions"); }
  std::string org_, alice_, client_;
};

TEST_F(OIDCFlowTest, RequestsAreBoundToTheBrowserAndLiveTenMinutes) {
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().CreateOIDCAuthRequest(ctx_, org_, client_, {})).Code, "no_browser");
  const std::string id = Create(Browser());
  const OIDCAuthRequest r = Must(svc_->OIDCProvider().GetOIDCAuthRequest(ctx_, org_, id));
  EXPECT_EQ(r.Browser, browserHash("b-1"));
  EXPECT_TRUE(r.FromBrowser(Browser()));
  EXPECT_FALSE(r.FromBrowser(Browser("b-2")));
  EXPECT_FALSE(r.FromBrowser(ctx_));
  EXPECT_EQ(Count("SELECT expires_at - created_at FROM oidc_auth_requests"), 600'000);
  // The expiry instant itself still counts as alive: a request created at T is readable at T +
  // 600,000 ms and gone at T + 600,001 ms.
  now_ms_ += 600'000;
  EXPECT_TRUE(svc_->OIDCProvider().GetOIDCAuthRequest(ctx_, org_, id));
  now_ms_ += 1;
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().GetOIDCAuthRequest(ctx_, org_, id)).Message,
            "authorization request not found");
  // Completing an expired request gives the same not_found as reading it, although its row is
  // still stored until the next Create.
  EXPECT_EQ(ErrorOf(Complete(id, alice_)).Code, "not_found");
  // The next request of the organisation purges the expired one.
  Create(Browser());
  EXPECT_EQ(Count("SELECT count(*) FROM oidc_auth_requests"), 1);
}

// Racing completions: one session and one success; the loser's 409 takes
// its session row with it.
TEST_F(OIDCFlowTest, CompletesOnce) {
  const std::string id = Create(Browser());
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed. The inner block ends by joining both jthreads, which makes the reads below it
  // race-free.
  std::vector<base::Status> results(2, base::Ok());
  {
    std::jthread a([&] { results[0] = Complete(id, alice_); });
    std::jthread b([&] { results[1] = Complete(id, alice_); });
  }
  // Exactly one must succeed, but which one is left open because the scheduling decides it.
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  const base::Status& lost = results[0] ? results[1] : results[0];
  EXPECT_EQ(ErrorOf(lost), (Error{409, "login_done", "the authorization request is already complete", ""}));
  EXPECT_EQ(Sessions(), 1);
  const OIDCAuthRequest r = Must(svc_->OIDCProvider().GetOIDCAuthRequest(ctx_, org_, id));
  EXPECT_EQ(r.UserID, alice_);
  EXPECT_EQ(r.Kind, "interactive");
  EXPECT_THAT(r.AMR, ElementsAre("pwd"));
  // The subquery relies on there being a single request in the table, so this check has to come
  // before the further Create at the end of the test. The session lasts 3,600,000 ms, one hour.
  EXPECT_EQ(Count("SELECT count(*) FROM oidc_sessions WHERE id = (SELECT session_id FROM oidc_auth_requests) "
                  "AND expires_at - created_at = 3600000 AND device_id IS NULL"),
            1);
  EXPECT_THAT(AuditRows(org_, "oidc.login"),
              ElementsAre(::testing::AllOf(::testing::StartsWith("oidc.login|user|" + alice_ + "|oidc_session|"),
                                           ::testing::HasSubstr(R"("amr":["pwd"],"client":"test client")"))));
  // The code: once, and only for a completed request.
  EXPECT_TRUE(svc_->OIDCProvider().SaveOIDCAuthCode(ctx_, org_, id, "code-1"));
  // A different code is refused too: what counts is that the request already has one, not whether
  // the texts match.
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().SaveOIDCAuthCode(ctx_, org_, id, "code-2")).Code, "not_found");
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().SaveOIDCAuthCode(ctx_, org_, Create(Browser()), "code-3")).Code,
            "not_found");
}

// Who may use a client in an interactive sign-in: a linked app's access
// rules in force, else the client's own subjects.
TEST_F(OIDCFlowTest, UserAllowed) {
  // Read once, so that the rules' time limits and the instant passed to the check are the same
  // number.
  const std::int64_t now = now_ms_;
  const MadeTeam team = MakeTeam(org_, "eng", {"lead"}, {{alice_, "lead"}});
  ResourceInput in;
  in.Name = "web";
  in.HostDeviceID = MakeDevice(org_, testing::DeviceSpec::Person());
  in.Ports = {PortSpec{.Protocol = "tcp", .From = 443, .Mode = "https"}};
  const std::string app = MakeResource(org_, in).ID;
  const std::string linked = "oc-linked";
  Exec("INSERT INTO oidc_clients (id, org_id, name, client_id, type, id_token_ttl_s, access_token_ttl_s, "
       "refresh_token_ttl_s, created_at, updated_at) VALUES (?1, ?2, 'linked', ?1, 'public', 300, 300, 3600, 1, 1)",
       {linked, org_});
  // This link is what makes the app's access rules decide for the client "oc-linked"; client_
  // stays without one for the subject checks at the end.
  Exec("INSERT INTO oidc_client_resources (id, org_id, client_id, resource_id) VALUES ('l1', ?1, ?2, ?3)",
       {org_, linked, app});
  const std::string check = SeedDeviceCheck(org_, "disk");
  // Only the time of authentication varies between calls; the instant of the decision stays at
  // `now`.
  auto allowed = [&](const std::string& client, std::int64_t auth_ms) {
    const store::OrgQ q = store().Org(org_);
    return Must(svc_->OIDCProvider().oidcUserAllowed(
        ctx_, q, org_, client, alice_, base::FromUnixMillis(auth_ms), base::FromUnixMillis(now)));
  };
  struct Case {
    const char* name;
    RuleSpec rule;
    std::optional<std::int64_t> max_age_s;
    std::int64_t auth_ago_ms;
    bool want;
  };
  // The edges are half-open. A rule with valid_until equal to now has already ended, and with a
  // limit of 3600 s a sign-in 3,599,000 ms old passes while one of exactly 3,600,000 ms does not.
  const std::vector<Case> cases = {
      {"user rule", {.user = alice_}, {}, 0, true},
      {"team role rule", {.team_role = team.roles.at("lead")}, {}, 0, true},
      {"awaiting approval", {.user = alice_, .approval_required = true}, {}, 0, false},
      {"approved", {.user = alice_, .approval_required = true, .approved_by = "owner-1"}, {}, 0, true},
      {"not yet started", {.user = alice_, .valid_from = now + 1}, {}, 0, false},
      {"ended", {.user = alice_, .valid_until = now}, {}, 0, false},
      {"device check", {.user = alice_, .device_check = check}, {}, 0, false},
      {"session age 3600 s, 3599 s old", {.user = alice_}, 3600, 3'599'000, true},
      {"session age 3600 s, 3600 s old", {.user = alice_}, 3600, 3'600'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules left from an earlier case would still admit the user, for example the plain user rule
    // of the first, and the refusing cases could not be told apart.
    Exec("DELETE FROM access_rules WHERE org_id = ?1", {org_});
    const std::string rule = SeedRule(org_, app, c.rule);
    if (c.max_age_s) Exec("UPDATE access_rules SET max_session_age_s = ?1 WHERE id = ?2", {*c.max_age_s, rule});
    EXPECT_EQ(allowed(linked, now - c.auth_ago_ms), c.want);
  }
  // Without a link: the client's subjects; none admits nobody.
  EXPECT_FALSE(allowed(client_, now));
  Exec("INSERT INTO oidc_client_subjects (id, org_id, client_id, team_role_id) VALUES ('s1', ?1, ?2, ?3)",
       {org_, client_, team.roles.at("lead")});
  EXPECT_TRUE(allowed(client_, now));
}

TEST_F(OIDCFlowTest, UpstreamReturnCompletesOrDenies) {
  const sqlcgen::User alice = Must(store().Org(org_).GetUser(ctx_, alice_));
  // A denial is reported through `result` with a successful status, so the transaction commits and
  // keeps the audit row. Only a real sign-in error comes back as a failure.
  auto upstream = [&](const std::string& id, LoginResult& result) {
    return store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
      return svc_->OIDCProvider().completeOIDCUpstream(ctx_, tx, org_, id, result, alice, {"mfa"},
                                                       std::nullopt, "198.51.100.7");
    });
  };
  // No subjects: denied, audited, still pending.
  std::string id = Create(Browser());
  LoginResult denied{.OrgSlug = "acme"};
  Must(upstream(id, denied));
  EXPECT_TRUE(denied.OIDCDenied);
  EXPECT_FALSE(Must(svc_->OIDCProvider().GetOIDCAuthRequest(ctx_, org_, id)).Done());
  EXPECT_THAT(AuditRows(org_, "oidc.login.denied"),
              ElementsAre("oidc.login.denied|user|" + alice_ + "|oidc_client|" + client_ + R"(|{"reason":"not_allowed"})"));
  // Admits the user directly, so the same pending request that was just denied can now be
  // completed.
  Exec("INSERT INTO oidc_client_subjects (id, org_id, client_id, user_id) VALUES ('s1', ?1, ?2, ?3)",
       {org_, client_, alice_});
  LoginResult ok{.OrgSlug = "acme"};
  Must(upstream(id, ok));
  EXPECT_FALSE(ok.OIDCDenied);
  const OIDCAuthRequest done = Must(svc_->OIDCProvider().GetOIDCAuthRequest(ctx_, org_, id));
  EXPECT_EQ(done.ACR, "kestramar:interactive");
  EXPECT_THAT(done.AMR, ElementsAre("mfa"));
  EXPECT_EQ(base::UnixMillis(done.AuthTime), now_ms_.load());  // no upstream time: the transaction's
  // An expired request is a sign-in error with the slug.
  id = Create(Browser());
  now_ms_ += 600'001;
  LoginResult late{.OrgSlug = "acme"};
  const base::Status st = upstream(id, late);
  ASSERT_FALSE(st);
  ASSERT_NE(AsLoginError(st.error()), nullptr);
  EXPECT_EQ(*AsLoginError(st.error()), (LoginError{"login_expired", "acme"}));
}

// The steps build on each other: no provider first, then one that cannot be chosen, then two that
// leave the choice open. Every call is expected to fail, which is why `begin` unwraps the error.
TEST_F(OIDCFlowTest, UpstreamHandOffNeedsExactlyOneProvider) {
  const std::string id = Create(Browser());
  auto begin = [&](const std::string& idp) {
    return ErrorOf(svc_->OIDCProvider().BeginOIDCUpstream(Browser(), org_, id, idp, "", false));
  };
  const Error choose{400, "choose_idp", "choose an identity provider", "idpId"};
  EXPECT_EQ(begin(""), (Error{400, "no_idp", "this organization has no identity provider configured", ""}));
  InsertIdp(org_, "off", false);
  EXPECT_EQ(begin("off"), choose);
  InsertIdp(org_, "one");
  InsertIdp(org_, "two");
  EXPECT_EQ(begin(""), choose);
  EXPECT_EQ(begin("missing"), choose);
  // Names a provider that exists, so the not_found can only come from the request id.
  EXPECT_EQ(
      ErrorOf(svc_->OIDCProvider().BeginOIDCUpstream(Browser(), org_, "no-such-request", "one", "", false))
          .Code,
      "not_found");
  // Comes last because the suspended organisation answers as if it did not exist, even for a valid
  // request and provider, which would hide the other errors.
  Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {org_});
  EXPECT_EQ(begin("one"), (Error{404, "not_found", "org not found", ""}));
}

}  // namespace
}  // namespace kestramar::core
