// The upstream sign-in against an in-memory provider: the start, the
// completion's refusals in their order, and what the sign-in does to users.

#include "internal/core/login_upstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/core/idp_client.h"
#include "internal/core/idp_config.h"
#include "internal/core/idps.h"
#include "internal/core/jit_users.h"
#include "internal/core/login_testing.h"
#include "internal/core/return_to.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/credentials.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "platform/oidc/testing/fake_provider.h"

namespace kestramar::core {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using oidc::testing::FakeProvider;
using testing::Must;

// The value of `key` in the query of `url` (values here need no decoding).
std::string QueryValue(const std::string& url, const std::string& key) {
  // The "=" belongs to the needle, and each comparison starts right after a "?" or "&". Looking
  // for "state" therefore does not match "xstate=1" or "state2=1".
  const std::string needle = key + "=";
  for (std::size_t at = url.find('?'); at != std::string::npos; at = url.find('&', at + 1)) {
    if (url.compare(at + 1, needle.size(), needle) == 0) {
      const std::size_t from = at + 1 + needle.size();
      // For the last value find returns npos, and npos - from still exceeds what is left, so
      // substr runs to the end. In "?nonce=N&state=S" the nonce stops at the "&" and the state at
      // the end.
      return url.substr(from, url.find('&', from) - from);
    }
  }
  return "";
}

// What the provider says about the person signing in.
struct Person {
  // The defaults describe a person whose verified address has mixed case: the tests find it
  // lower-cased in the user row and as given in the audit entry of the creation.
  std::string sub = "alice";
  std::string email = "Alice@Corp.test";
  bool verified = true;
  std::string name = "Alice";
  std::vector<std::string> groups = {"eng"};
  std::string refresh = "rt-1";
  std::int64_t auth_time_s = 0;  // 0: none
};

// Runs whole sign-ins through the service with only the provider faked. A test installs the
// provider's answer with Answer, starts with Start or Begin, which remember the nonce, and calls
// back with Complete. Answer may come before the start, because the nonce is read when the token
// request arrives. Setup leaves one enabled provider in the organisation "zulu", so a start
// without a provider id picks it.
class UpstreamTest : public testing::SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    op_ = std::make_shared<FakeProvider>("ES256");  // a key made fast
    // The provider is shared between the manager and the fixture, which lets a test replace the
    // token answer after the service has been set up.
    svc_->IdP = std::make_unique<idp::Manager>([] { return std::string(kBootstrapURL); }, op_);
    idp_ = MakeProvider(zulu_.ID, "Corp");
  }

  // A provider of `org` at the in-memory issuer, made by an owner.
  std::string MakeProvider(const std::string& org, const std::string& name, bool enabled = true,
                           std::vector<core::RoleMapping> mappings = {}, std::string issuer = FakeProvider::kIssuer) {
    // The claim path and format make the "groups" array of Answer's ID token the source of the
    // values that role mappings are matched against.
    IdpInput in;
    in.Name = name;
    in.Preset = "generic";
    in.Issuer = std::move(issuer);
    in.ClientID = FakeProvider::kClientID;
    in.ClientSecret = "secret";
    in.Scopes = {"openid", "email"};
    in.RolesClaimPath = "groups";
    in.RolesClaimFormat = "string_array";
    in.Enabled = enabled;
    in.RoleMappings = std::move(mappings);
    return Must(svc_->CreateIdp(ctx_, Owner(org), std::move(in))).Idp.ID;
  }
  sqlcgen::Idp IdpRow(const std::string& org, const std::string& id) { return Must(svc_->GetIdp(ctx_, org, id)).Idp; }

  // The token endpoint answers for `p`, with the nonce of the last start.
  void Answer(const Person& p) {
    // The person is copied, so a temporary may be passed, while nonce_ is read through `this` at
    // each request. One Answer thus serves several starts in a row, provided each is completed
    // before the next begins.
    op_->token = [this, p](const oidc::Request&) -> base::Result<oidc::Response> {
      json::array groups;
      for (const auto& g : p.groups) groups.emplace_back(g);
      json::object claims{{"sub", p.sub},     {"email", p.email}, {"email_verified", p.verified},
                          {"name", p.name},   {"groups", groups}, {"nonce", nonce_},
                          {"amr", json::array{"pwd", "mfa"}}};
      // Zero leaves the claim out altogether, which makes the session fall back to the
      // transaction's time.
      if (p.auth_time_s) claims["auth_time"] = p.auth_time_s;
      json::object body{{"access_token", "at"}, {"token_type", "Bearer"}, {"id_token", op_->IDToken(claims)}};
      // An empty value omits the field, as a provider without refresh tokens would.
      if (!p.refresh.empty()) body["refresh_token"] = p.refresh;
      return FakeProvider::JSON(200, body);
    };
  }
  // A start through StartLogin in the browser `binding`; its state.
  std::string Start(const std::string& slug = "zulu", const std::string& idp = "",
                    const std::string& return_to = "", const std::string& binding = kBinding) {
    // Each start overwrites nonce_, so with two starts open the provider would answer both with
    // the second one's nonce.
    const std::string url = Must(svc_->StartLogin(Browser(binding), slug, idp, "", return_to));
    nonce_ = QueryValue(url, "nonce");
    return QueryValue(url, "state");
  }
  // A start of another purpose.
  std::string Begin(std::string_view purpose, const std::string& idp, const std::string& invitation = "",
                    const std::string& ref = "") {
    // Goes past StartLogin and its choice of provider, so it can set an invitation or a reference
    // and can start with a disabled provider.
    const std::string url = Must(svc_->beginUpstreamRef(Browser(), purpose, "", invitation, zulu_, IdpRow(zulu_.ID, idp),
                                                        ref, "", false));
    nonce_ = QueryValue(url, "nonce");
    return QueryValue(url, "state");
  }
  base::Result<LoginResult> Complete(const std::string& state, const std::string& binding = kBinding,
                                     const std::string& provider_error = "") {
    // The code is a fixed text: the token answers installed here do not look at the request.
    return svc_->CompleteLogin(ctx_, state, "code-1", provider_error, binding, kIP, kUA);
  }
  // The LoginError of a failed completion, or a test failure.
  static LoginError Refusal(const base::Result<LoginResult>& r) {
    // ADD_FAILURE does not end the test, so an empty LoginError is returned and the caller's
    // comparison fails as well.
    if (r) {
      ADD_FAILURE() << "expected a refusal";
      return {};
    }
    // A null result separates an ordinary failure from an expected refusal.
    const LoginError* e = AsLoginError(r.error());
    if (!e) {
      ADD_FAILURE() << "not a LoginError: " << r.error().message();
      return {};
    }
    EXPECT_EQ(r.error().message(), "login failed: " + e->Code);
    return *e;
  }
  // Shows whether a start left a row and whether a completion took it.
  std::int64_t States() { return Count("SELECT count(*) FROM login_states"); }
  std::string LogText() const {
    std::string out;
    for (const auto& l : log_->Lines()) out += l + "\n";
    return out;
  }
  std::string Invitation(const std::string& org, const std::string& role, std::int64_t expires_ms = 0) {
    const std::string id = "inv-" + std::to_string(++seq_);
    // Written directly, as the tests name the invitation by its id and have no use for a token.
    // Without an expiry it lasts 86,400,000 ms, one day, from the test clock; the role is the one
    // the sign-in should grant.
    Exec("INSERT INTO invitations (id, org_id, email, org_role, token_hash, expires_at, invited_by_type, "
         "invited_by_id, created_at) VALUES (?1, ?2, 'invited@corp.test', ?3, X'00', ?4, 'user', 'owner-1', 1)",
         {id, org, role, expires_ms ? expires_ms : now_ms_.load() + 86'400'000});
    return id;
  }
  sqlcgen::User UserBySubject(const std::string& org, const std::string& sub) {
    // Finds a user the way a returning sign-in is identified, by issuer and subject, and fails the
    // test if there is none.
    return Must(store().Org(org).GetUserByIssuerSubject(ctx_, {.OrgID = org, .Issuer = FakeProvider::kIssuer, .Subject = sub}));
  }

  std::shared_ptr<FakeProvider> op_;
  std::string idp_;
  std::string nonce_;
};

// Walks through the choice of provider and the refusals, then reads one stored row to check what
// the start keeps.
TEST_F(UpstreamTest, StartPicksTheProviderOrRefuses) {
  const std::string two = MakeOrg("two").ID;
  MakeProvider(two, "A");
  MakeProvider(two, "B");
  // "alpha" has nothing but a disabled provider, which is the case for "no_idp".
  MakeProvider(alpha_.ID, "Off", false);
  // "gamma" has one disabled and one enabled provider. Naming the disabled one must ask for a
  // choice and not fall back to the enabled one.
  const std::string disabled = MakeProvider(gamma_.ID, "Off", false);
  MakeProvider(gamma_.ID, "On");
  const std::string suspended = MakeOrg("frozen").ID;
  MakeProvider(suspended, "X");
  // Suspended after the provider was made, so the organisation's status is the one thing in the
  // way.
  Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {suspended});
  struct Case {
    std::string name, slug, idp;
    int status;  // 0: a URL
    std::string code;
    bool browser = true;
  };
  const std::vector<Case> cases = {
      {"the only enabled provider", "zulu", "", 0, ""},
      {"two and no choice", "two", "", 400, "choose_idp"},
      {"none enabled", "alpha", "", 400, "no_idp"},
      {"a disabled one named, another enabled", "gamma", disabled, 400, "choose_idp"},
      {"suspended organisation", "frozen", "", 403, "org_suspended"},
      {"unknown slug", "nope", "", 404, "not_found"},
      {"no browser", "zulu", "", 400, "no_browser", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = States();
    // The bare ctx_ stands for a request without a browser binding; it gets past the provider
    // choice and is stopped in beginUpstreamRef.
    auto r = svc_->StartLogin(c.browser ? Browser() : ctx_, c.slug, c.idp, "a@corp.test", "/x");
    if (c.status == 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->starts_with("https://op.test/")) << *r;
      EXPECT_EQ(QueryValue(*r, "state").size(), 52u);
      EXPECT_EQ(States(), before + 1);
      continue;
    }
    const Error e = ErrorOf(r);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Code, c.code);
    // A refusal must come before the write, so the number of rows stays the same.
    EXPECT_EQ(States(), before);
  }
  // The field tells a client which input to ask for.
  EXPECT_EQ(ErrorOf(svc_->StartLogin(Browser(), "two", "", "", "")).Field, "idpId");

  // The state row holds digests and the start's values, never the state.
  const std::string state = Start("zulu", "", "//evil.example");
  sqlcgen::LoginState row;
  // Taking the row is also how it is read here; it is gone afterwards.
  Must(store().Write(ctx_, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(row, tx.Auth().TakeLoginState(ctx_, stateID(state)));
    return base::Ok();
  }));
  EXPECT_EQ(row.ReturnTo, "") << "SafeReturnTo";
  EXPECT_EQ(row.Purpose, "login");
  EXPECT_EQ(row.BrowserHash, browserHash(kBinding));
  // 600 seconds in the row's milliseconds.
  EXPECT_EQ(row.ExpiresAt, row.CreatedAt + 600'000);
  EXPECT_EQ(row.CodeVerifier.size(), 64u);
  EXPECT_EQ(row.Nonce.size(), 32u);
  // 64 hex digits are the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(stateID(state).size(), 64u);
  // The same text under the browser label must give another digest, so the two kinds of hash
  // cannot stand in for each other.
  EXPECT_NE(stateID(state), labelledHash(kBrowserHashLabel, state));
}

// The row is committed before the authorization URL is asked for, so a failing provider leaves it
// behind.
TEST_F(UpstreamTest, UnreachableProviderKeepsTheStateUntilItExpires) {
  const std::string elsewhere = MakeOrg("far").ID;
  // An issuer the fake provider does not serve, which makes AuthURL fail.
  MakeProvider(elsewhere, "Far", true, {}, "https://unreachable.test");
  const Error e = ErrorOf(svc_->StartLogin(Browser(), "far", "", "", ""));
  EXPECT_EQ(e.Code, "idp_unreachable");
  EXPECT_THAT(e.Message, HasSubstr("the identity provider could not be reached: "));
  EXPECT_EQ(States(), 1);
  // The row expires at its start plus 600,000 ms; one more millisecond puts it in the past.
  now_ms_ += 600'001;
  Start();
  // One old row removed and one new row added leave one; without the purge there would be two.
  EXPECT_EQ(States(), 1) << "the next start purged the expired one";
}

// Follows one successful sign-in through all it leaves behind: the user with the mapped role, the
// encrypted refresh token, the session, the audit entries and the spent state.
TEST_F(UpstreamTest, CompletionCreatesTheUserAndTheSession) {
  core::RoleMapping admins{"eng", "admin"};
  // Gives the provider from SetUp a mapping from the group "eng" to "admin"; the default person is
  // in that group.
  Must(svc_->UpdateIdp(ctx_, Owner(zulu_.ID), idp_, [&] {
    IdpInput in;
    in.Name = "Corp";
    in.Preset = "generic";
    in.Issuer = FakeProvider::kIssuer;
    in.ClientID = FakeProvider::kClientID;
    in.RolesClaimPath = "groups";
    in.RolesClaimFormat = "string_array";
    in.Enabled = true;
    in.RoleMappings = {admins};
    return in;
  }()));
  // An hour ahead of the test clock. The completion must replace it with the transaction's time,
  // as the session row below shows.
  Answer({.auth_time_s = now_ms_ / 1000 + 3600});  // in the future
  const std::string state = Start("zulu", "", "/o/zulu/devices");
  auto r = Complete(state);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->OrgSlug, "zulu");
  EXPECT_EQ(r->ReturnTo, "/o/zulu/devices");
  EXPECT_TRUE(r->OIDCRequestID.empty());
  const sqlcgen::User user = UserBySubject(zulu_.ID, "alice");
  EXPECT_EQ(r->UserID, user.ID);
  EXPECT_EQ(user.Email, "alice@corp.test");
  // A new user gets the mapped role at once and does not have to sign in a second time.
  EXPECT_EQ(user.OrgRole, "admin") << "the mapped role in the same sign-in";
  EXPECT_EQ(user.OrgRoleSource, "idp");
  // The token opens only with the binding made from this user's id, so the row must have been
  // sealed for this user.
  EXPECT_EQ(Must(store().Box.Open(*user.RefreshTokenEnc, userRefreshTokenBinding(user.ID))), "rt-1");
  // The returned token must work as a session, not merely be non-empty.
  const auto principal = Must(svc_->ResolveOrgSession(ctx_, r->SessionToken, kIP));
  EXPECT_EQ(principal.UserID, user.ID);
  // The session's auth time is the transaction's, not the future one.
  EXPECT_THAT(WebSessionsOf(zulu_.ID, user.ID),
              ElementsAre(fmt::format("{}|{}|{}|{}|{}|{}|[\"pwd\",\"mfa\"]|", kIP, kUA, now_ms_.load(),
                                      now_ms_.load(), now_ms_.load() + 43'200'000, now_ms_.load())));
  // The order matters: the system creates the user and syncs the role before the user's own login
  // is recorded.
  EXPECT_THAT(AuditRows(zulu_.ID, "user."),
              ElementsAre(HasSubstr("user.create|system||user|" + user.ID + R"(|{"email":"Alice@Corp.test","source":"jit"})"),
                          HasSubstr("user.role.sync|system||user|" + user.ID),
                          "user.login|user|" + user.ID + "|user|" + user.ID +
                              R"(|{"amr":["pwd","mfa"],"idp":"Corp","jit_created":true})"));
  // The successful callback has taken the row.
  EXPECT_EQ(States(), 0);
}

// Each case starts normally and then breaks one thing, since StartLogin would already refuse a
// suspended organisation. The slug is expected only for refusals that come after the browser
// check.
TEST_F(UpstreamTest, CompletionRefusalsInTheirOrder) {
  Answer({});
  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // returns the state to call back with
    std::string binding = kBinding;
    std::string provider_error;
    std::string code;
    std::string slug;
  };
  // Sets the status both ways: the cases suspend the organisation and the loop makes it active
  // again.
  auto suspend = [&](const std::string& status) { Exec("UPDATE orgs SET status = ?1 WHERE id = ?2", {status, zulu_.ID}); };
  const std::vector<Case> cases = {
      {"unknown state", [] { return std::string("nope"); }, kBinding, "", "login_expired", ""},
      {"another browser", [&] { return Start(); }, "other-browser", "", "login_browser", ""},
      {"no cookie", [&] { return Start(); }, "", "", "login_browser", ""},
      {"expired", [&] {
         const std::string s = Start();
         now_ms_ += 600'001;
         return s;
       }, kBinding, "", "login_expired", ""},
      {"provider error on a suspended organisation", [&] {
         // Two reasons to refuse hold at once here; the expected code shows that the provider's
         // error is looked at first.
         const std::string s = Start();
         suspend("suspended");
         return s;
       }, kBinding, "access_denied", "upstream_denied", "zulu"},
      {"suspended organisation", [&] {
         const std::string s = Start();
         suspend("suspended");
         return s;
       }, kBinding, "", "org_suspended", "zulu"},
      {"provider gone", [&] {
         const std::string s = Start();
         // The state would go with the provider; keep it to see the check.
         Exec("PRAGMA foreign_keys = OFF");
         // Foreign keys are off for this one statement, and the case must stay last: it removes
         // the provider that the other cases start with.
         Exec("DELETE FROM idps WHERE id = ?1", {idp_});
         Exec("PRAGMA foreign_keys = ON");
         return s;
       }, kBinding, "", "idp_missing", "zulu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arranged before the completion, because it may move the clock or change rows that the
    // completion reads.
    const std::string state = c.arrange();
    const LoginError e = Refusal(Complete(state, c.binding, c.provider_error));
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.OrgSlug, c.slug);
    // A failed callback has used up its state as well, including the one that came from the wrong
    // browser.
    EXPECT_EQ(Count("SELECT count(*) FROM login_states WHERE id = ?1", {stateID(state)}), 0) << "burnt";
    // Without this the next case could not start.
    suspend("active");
  }
  EXPECT_THAT(LogText(), HasSubstr("login callback from another browser"));
  // The log names the organisation by id here, as the refusal happens before its slug is loaded.
  EXPECT_THAT(LogText(), HasSubstr("org=" + zulu_.ID));
}

// Pins both ends of a state's life: the last moment at which it is accepted and the second use
// that is not.
TEST_F(UpstreamTest, StateIsSingleUseAndValidInItsLastMillisecond) {
  Answer({});
  const std::string state = Start();
  // Exactly the expiry. The completion refuses only when the expiry is less than the current time,
  // so equal values pass.
  now_ms_ += 600'000;
  ASSERT_TRUE(Complete(state));
  // The first completion removed the row, so the second gets the code of an unknown state, without
  // a slug.
  const LoginError again = Refusal(Complete(state));
  EXPECT_EQ(again, (LoginError{"login_expired", ""}));
}

// Covers the failures around the exchange, then takes the same disabled provider through an
// invitation.
TEST_F(UpstreamTest, ExchangeFailureAndDisabledProvider) {
  // Replaces the token answer with an error; the detail belongs in the log and the caller sees
  // only "upstream_failed".
  op_->token = [](const oidc::Request&) -> base::Result<oidc::Response> {
    return FakeProvider::JSON(400, {{"error", "invalid_grant"}});
  };
  EXPECT_EQ(Refusal(Complete(Start())), (LoginError{"upstream_failed", "zulu"}));
  const std::string text = LogText();
  EXPECT_THAT(text, HasSubstr("upstream code exchange failed"));
  EXPECT_THAT(text, HasSubstr("org=zulu"));
  EXPECT_THAT(text, HasSubstr("idp=" + idp_));

  Answer({});
  const std::string state = Start();
  // Disabled after the start, because StartLogin would no longer offer it.
  Exec("UPDATE idps SET enabled = 0 WHERE id = ?1", {idp_});
  const int exchanges = op_->Count("/token");
  EXPECT_EQ(Refusal(Complete(state)), (LoginError{"idp_disabled", "zulu"}));
  // One more token request proves that the exchange ran before the provider was refused.
  EXPECT_EQ(op_->Count("/token"), exchanges + 1) << "decided after the exchange";

  // The same provider serves an invitation, which enables it when it was
  // set up for that invitation.
  const std::string inv = Invitation(zulu_.ID, "admin");
  // Ties the still disabled provider to this invitation, the condition under which
  // completeUpstream enables it.
  Exec("UPDATE idps SET bootstrap_invitation_id = ?1 WHERE id = ?2", {inv, idp_});
  // Cleared so that the event found below comes from this sign-in and not from the setup.
  events_.Clear();
  // The purpose is what gets a disabled provider past the check that refused the login above.
  auto r = Complete(Begin(kPurposeInvitation, idp_, inv));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(IdpRow(zulu_.ID, idp_).Enabled, 1);
  // Enabling the provider also ends its tie to the invitation.
  EXPECT_EQ(IdpRow(zulu_.ID, idp_).BootstrapInvitationID, std::nullopt);
  EXPECT_THAT(events_.Kinds(), ::testing::Contains(events::kOrgIdp));
  const sqlcgen::User user = UserBySubject(zulu_.ID, "alice");
  EXPECT_EQ(user.OrgRole, "admin");
  // A role from an invitation is marked as local, unlike one that comes from a mapping.
  EXPECT_EQ(user.OrgRoleSource, "local");
  EXPECT_THAT(AuditRows(zulu_.ID, "invitation."),
              ElementsAre("invitation.accept|user|" + user.ID + "|invitation|" + inv +
                          R"(|{"invited_email":"invited@corp.test","login_email":"alice@corp.test","role":"admin"})"));
  // Used once: a second sign-in with it is refused.
  EXPECT_EQ(Refusal(Complete(Begin(kPurposeInvitation, idp_, inv))), (LoginError{"invitation_invalid", "zulu"}));
}

// Shows the two writes of a refused account: the sign-in's changes vanish, while the entry about
// the denial stays.
TEST_F(UpstreamTest, InactiveAccountIsRefusedAndLeavesATrace) {
  Answer({.sub = "scim-linked"});
  // A suspended SCIM placeholder with the verified e-mail: linked in this
  // attempt, then refused, and the link rolled back with the rest.
  const std::string placeholder = MakeIdpUser(zulu_.ID, idp_, {});
  // The address equals the person's lower-cased one, so the sign-in takes this placeholder over
  // before its status is checked.
  Exec("UPDATE users SET subject = 'scim:1', email = 'alice@corp.test', status = 'suspended' WHERE id = ?1",
       {placeholder});
  EXPECT_EQ(Refusal(Complete(Start())), (LoginError{"account_suspended", "zulu"}));
  // The subject is back to the placeholder's, so the link made in the attempt was undone.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = ?1 AND subject = 'scim:1'", {placeholder}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM user_sessions"), 0);
  // Just one entry, with the placeholder as both actor and target, written after the rollback.
  EXPECT_THAT(AuditRows(zulu_.ID, "user.login"),
              ElementsAre("user.login.denied|user|" + placeholder + "|user|" + placeholder +
                          R"(|{"status":"suspended"})"));
}

// For this purpose the outcome belongs to the application's request: the completion returns its id
// and makes no web session.
TEST_F(UpstreamTest, OIDCPurposeHandsOverWithoutASession) {
  Answer({});
  // A user the application does not admit is still a successful completion, told apart by
  // OIDCDenied and not by a failure.
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "allowed" : "denied");
    oidc_->allowed = allowed;
    auto r = Complete(Begin(kPurposeOIDC, idp_, "", "areq-1"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->OIDCRequestID, "areq-1");
    EXPECT_EQ(r->OIDCDenied, !allowed);
    EXPECT_TRUE(r->SessionToken.empty());
  }
  EXPECT_EQ(Count("SELECT count(*) FROM user_sessions"), 0);
  const auto calls = oidc_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "upstream");
  EXPECT_EQ(calls[0].ref, "areq-1");
  EXPECT_EQ(calls[0].amr, (std::vector<std::string>{"pwd", "mfa"}));
  EXPECT_EQ(calls[0].actor.IP, kIP);
  // A refusal from the OIDC side must reach the caller as it is, with its code and slug intact.
  oidc_->completion = base::Fail(LoginError{"login_expired", "zulu"}.ToFailure());
  EXPECT_EQ(Refusal(Complete(Begin(kPurposeOIDC, idp_, "", "areq-2"))), (LoginError{"login_expired", "zulu"}));
}

// upsertLoginUser inside a write of its own.
class JITUserTest : public UpstreamTest {
 protected:
  // Uses the fixture's provider when a test does not care which one it is.
  LoginUser Upsert(const idp::Identity& id) { return Upsert(id, idp_); }
  LoginUser Upsert(const idp::Identity& id, const std::string& idp, const sqlcgen::Invitation* inv = nullptr) {
    LoginUser out;
    Must(store().Write(ctx_, [&](store::Tx& tx) -> Status {
      // The provider is read anew for each call, and the result is copied out so that it can be
      // checked after the commit.
      KM_ASSIGN_OR_RETURN(out, upsertLoginUser(ctx_, tx, zulu_.ID, id, inv, IdpRow(zulu_.ID, idp)));
      return base::Ok();
    }));
    return out;
  }
  // Builds the identity directly, with no token exchange. The issuer matches the fixture's
  // provider, and the value "eng" is what role and team mappings can match.
  static idp::Identity Id(const std::string& sub, const std::string& email = "bob@corp.test", bool verified = true) {
    idp::Identity id;
    id.Issuer = FakeProvider::kIssuer;
    id.Subject = sub;
    id.Email = email;
    id.EmailVerified = verified;
    id.Name = "Bob";
    id.Values = {"eng"};
    id.RefreshToken = "rt";
    return id;
  }
  std::int64_t Users() { return Count("SELECT count(*) FROM users WHERE org_id = ?1", {zulu_.ID}); }
};

// Decides when a first sign-in takes over a SCIM placeholder and when it makes a new user, then
// checks that a deleted user is found again and not replaced.
TEST_F(JITUserTest, FindsTakesOverOrCreates) {
  const std::string other = MakeProvider(zulu_.ID, "Other");
  auto placeholder = [&](const std::string& idp, const std::string& email) {
    const std::string id = MakeIdpUser(zulu_.ID, idp, {});
    // The row's own id serves as the external id too, so a later check can tell whether that value
    // survived.
    Exec("UPDATE users SET subject = ?1, email = ?2, scim_external_id = ?3 WHERE id = ?3",
         {"scim:" + id, email, id});
    return id;
  };
  struct Case {
    std::string name;
    std::string placeholder_idp;  // "" for none
    bool verified;
    bool takes_over;
  };
  // A takeover needs a verified address and the same provider. The second and third cases each
  // lack one of the two and must create a user.
  const std::vector<Case> cases = {
      {"verified e-mail, same provider", "same", true, true},
      {"unverified e-mail", "same", false, false},
      {"placeholder of another provider", "other", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "p" + std::to_string(++n) + "@corp.test";
    const std::string held = placeholder(c.placeholder_idp == "same" ? idp_ : other, email);
    const std::int64_t before = Users();
    const LoginUser u = Upsert(Id("sub-" + std::to_string(n), "P" + email.substr(1), c.verified), idp_);
    EXPECT_EQ(u.User.ID == held, c.takes_over);
    EXPECT_EQ(u.Created, !c.takes_over);
    // Where nothing is taken over, the placeholder stays and a second user with the same address
    // joins it.
    EXPECT_EQ(Users(), before + (c.takes_over ? 0 : 1));
    if (c.takes_over) {
      EXPECT_EQ(u.User.ScimExternalID, held) << "SCIM data kept";
    }
  }

  // The same subject signs in before and after the deletion. The row comes back with its "deleted"
  // status, which completeUpstream then refuses.
  const LoginUser gone = Upsert(Id("bob"), idp_);
  SetUserStatus(zulu_.ID, gone.User.ID, "deleted");
  const std::int64_t before = Users();
  const LoginUser again = Upsert(Id("bob"), idp_);
  EXPECT_EQ(again.User.ID, gone.User.ID);
  EXPECT_EQ(again.User.Status, "deleted");
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(Users(), before) << "no new user for a deleted identity";
}

// An invitation may raise a role but not lower it, and a later sign-in clears values the provider
// no longer sends.
TEST_F(JITUserTest, InvitationRoleByRankAndBlankedValues) {
  const std::string owner = Upsert(Id("owner")).User.ID;
  const std::string auditor = Upsert(Id("auditor")).User.ID;
  // Set directly to give one user a role above the invitation's "admin" and another a role below
  // it.
  Exec("UPDATE users SET org_role = 'owner' WHERE id = ?1", {owner});
  Exec("UPDATE users SET org_role = 'auditor' WHERE id = ?1", {auditor});
  const auto inv = Must(store().Org(zulu_.ID).GetInvitation(ctx_, Invitation(zulu_.ID, "admin")));
  struct Case {
    std::string sub, want;
  };
  // The owner keeps "owner", the auditor rises to "admin" and the new user starts as "admin". The
  // source becomes local in each case, also where the role stays.
  for (const Case& c : {Case{"owner", "owner"}, Case{"auditor", "admin"}, Case{"new", "admin"}}) {
    SCOPED_TRACE(c.sub);
    const LoginUser u = Upsert(Id(c.sub), idp_, &inv);
    EXPECT_EQ(u.User.OrgRole, c.want);
    EXPECT_EQ(u.User.OrgRoleSource, "local");
  }

  // The same subject without an address or a refresh token: both stored values must go, not keep
  // their earlier contents.
  idp::Identity bare = Id("owner", "");
  bare.RefreshToken.clear();
  const LoginUser blank = Upsert(bare, idp_);
  EXPECT_EQ(blank.User.Email, "");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = ?1 AND refresh_token_enc IS NULL", {blank.User.ID}), 1);
}

// A repeated sign-in with the same values must leave the team memberships alone, in the statements
// run as well as in the outcome.
TEST_F(JITUserTest, UnchangedValuesWriteNoMemberships) {
  const auto team = MakeTeam(zulu_.ID, "eng");
  // Ties the value "eng" to the team, so the first sign-in below creates one membership.
  IdpTeamRole(zulu_.ID, team.id, "engineers", idp_, "eng");
  const LoginUser first = Upsert(Id("carol"), idp_);
  EXPECT_EQ(MembershipsOf(zulu_.ID, first.User.ID).size(), 1u);
  // The first sign-in has written its events and entries by now; clearing the one and counting the
  // other leaves only what the second adds.
  events_.Clear();
  const std::size_t audits = AuditRows(zulu_.ID, "user.teams.sync").size();
  // The SQL itself is captured, because deleting and re-inserting the same membership would leave
  // the table looking unchanged.
  const auto statements = StatementsOf([&] { Upsert(Id("carol"), idp_); });
  // Without this an empty capture would let the loop pass without checking anything.
  ASSERT_FALSE(statements.empty());
  for (const auto& s : statements) {
    EXPECT_THAT(s, ::testing::Not(HasSubstr("INSERT INTO team_memberships")));
    EXPECT_THAT(s, ::testing::Not(HasSubstr("DELETE FROM team_memberships")));
  }
  EXPECT_TRUE(events_.Kinds().empty());
  EXPECT_EQ(AuditRows(zulu_.ID, "user.teams.sync").size(), audits);
}

}  // namespace
}  // namespace kestramar::core
