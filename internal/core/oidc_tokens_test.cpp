// Codes, tokens and claims of the organisation's provider on a real
// database and the manual clock: single use, refresh rotation with reuse
// detection, client revocation, logout, clean-up and the user's claims.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/core/browser.h"
#include "internal/core/core.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/oidcflow.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/secrets/tokens.h"

namespace kestramar::core {
namespace {

using ::testing::ElementsAre;
using testing::Must;

// Gives each test one organisation with a user and two clients, so that a client's own tokens can
// be told from another's. Time stands still unless a test moves now_ms_, which is why expiries can
// be checked to the millisecond. Count and Exec reach the tables directly for what the provider's
// methods do not show.
class OIDCTokensTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base set-up returns only from that function; without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    alice_ = MakeUser(org_);
    client_ = TestOIDCClient(org_);
    other_ = "oc-other";
    // The value of other_ fills both id and client_id, so it can be passed wherever a client's row
    // id is expected.
    Exec("INSERT INTO oidc_clients (id, org_id, name, client_id, type, id_token_ttl_s, access_token_ttl_s, "
         "refresh_token_ttl_s, created_at, updated_at) VALUES (?1, ?2, 'other', ?1, 'public', 300, 300, 3600, 1, 1)",
         {other_, org_});
  }
  // A request of `client` completed by `user`, with the code "code-<n>";
  // the request id.
  std::string Completed(const std::string& user, const std::string& client = "") {
    OIDCRequest r;
    // An empty argument stands for client_, so most tests name no client.
    r.ClientID = client.empty() ? client_ : client;
    r.State = "s";
    r.Scopes = {"openid"};
    // The context needs a browser, because CreateOIDCAuthRequest answers no_browser without one.
    const std::string id =
        Must(svc_->OIDCProvider().CreateOIDCAuthRequest(WithBrowser(ctx_, "b"), org_, r.ClientID, r)).ID;
    // Completion creates the session and links it to the request. No code is saved at this point;
    // tests that look a request up by code call SaveOIDCAuthCode themselves.
    Must(svc_->OIDCProvider().CompleteOIDCAuthRequest(
        ctx_, org_, id,
        OIDCLogin{user, "", "interactive", "kestramar:interactive", {"pwd"}, base::FromUnixMillis(7)},
        audit::Actor{"user", user, "", "", ""}));
    return id;
  }
  // Redeems the code of a completed request with a refresh token.
  OIDCTokens Grant(const std::string& request_id) {
    // The session id comes from the request, which the grant then deletes, so a second Grant with
    // the same id would fail at this read.
    const OIDCAuthRequest r = Must(svc_->OIDCProvider().GetOIDCAuthRequest(ctx_, org_, request_id));
    return Must(svc_->OIDCProvider().IssueOIDCTokens(ctx_, org_, r.SessionID, r.ID, "", {"openid"}, true));
  }
  // Runs validation and issue in turn, passing on the stored session and scopes. A refusal from
  // either step comes back in the same form, so a test need not know which one refused.
  base::Result<OIDCTokens> Refresh(const std::string& text) {
    auto ref = svc_->OIDCProvider().OIDCRefreshToken(ctx_, org_, text);
    if (!ref) return base::Fail(ref.error());
    return svc_->OIDCProvider().IssueOIDCTokens(ctx_, org_, ref->Session.ID, "", text, ref->Scopes, true);
  }
  // Works only while the request row exists, so call it before Grant, which deletes that row.
  std::string SessionOf(const std::string& request_id) {
    return Must(svc_->OIDCProvider().GetOIDCAuthRequest(ctx_, org_, request_id)).SessionID;
  }
  // Gives the stored reason, or "active" when the session is not revoked. Expiry plays no part.
  std::string Revoked(const std::string& session) {
    const auto s = Must(svc_->OIDCProvider().OIDCSession(ctx_, org_, session));
    return s.RevokedAt ? s.RevokeReason : "active";
  }
  template <class T>
  static bool InvalidGrant(const base::Result<T>& r) {
    // Asks for this exact error, so a database failure or a 404 does not pass for a refusal.
    return !r && r.error().Is(errInvalidGrant);
  }
  std::string org_, alice_, client_, other_;
};

TEST_F(OIDCTokensTest, CodeIsIssuedAfterCompletionAndRedeemedOnce) {
  OIDCRequest r;
  r.ClientID = client_;
  r.State = "s";
  const std::string pending =
      Must(svc_->OIDCProvider().CreateOIDCAuthRequest(WithBrowser(ctx_, "b"), org_, client_, r)).ID;
  // A request nobody has completed accepts no code, and the lookup that follows shows that none
  // was stored.
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().SaveOIDCAuthCode(ctx_, org_, pending, "c0")).Code, "not_found");
  EXPECT_TRUE(InvalidGrant(svc_->OIDCProvider().OIDCAuthRequestByCode(ctx_, org_, "c0")));

  const std::string id = Completed(alice_);
  Must(svc_->OIDCProvider().SaveOIDCAuthCode(ctx_, org_, id, "c1"));
  // One request takes one code: the second is turned away, the first goes on working and the
  // second finds nothing.
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().SaveOIDCAuthCode(ctx_, org_, id, "c2")).Code, "not_found");
  EXPECT_EQ(Must(svc_->OIDCProvider().OIDCAuthRequestByCode(ctx_, org_, "c1")).ID, id);
  EXPECT_TRUE(InvalidGrant(svc_->OIDCProvider().OIDCAuthRequestByCode(ctx_, org_, "c2")));

  // Moves the clock off the completion time, so that the renewed session below cannot be mistaken
  // for the state it was created in.
  now_ms_ += 60'000;
  const OIDCTokens t = Grant(id);
  // The text form is a prefix with the kind, the id as 32 hex digits and a secret of 52
  // characters.
  EXPECT_TRUE(std::regex_match(t.RefreshToken, std::regex("kmr_ort_[0-9a-f]{32}_[a-z2-7]{52}"))) << t.RefreshToken;
  EXPECT_EQ(base::UnixMillis(t.AccessTokenExpiry), now_ms_ + 300'000);
  // The grant renewed the session to now plus the refresh lifetime.
  EXPECT_EQ(Count("SELECT count(*) FROM oidc_sessions WHERE renewed_at = ?1 AND expires_at = ?2",
                  {now_ms_.load(), now_ms_ + 3'600'000}),
            1);
  // Redeemed: the request row is gone with its code.
  EXPECT_TRUE(InvalidGrant(svc_->OIDCProvider().OIDCAuthRequestByCode(ctx_, org_, "c1")));
  EXPECT_THAT(AuditRecords(org_).back(),
              testing::AuditIs({.action = "oidc.token.issue",
                                .actor = audit::Actor{"user", alice_, "", "", ""},
                                .target_type = "oidc_session",
                                .details = R"({"client":"test client","grant":"authorization_code","refresh":true})"}));
}

// The clock has not moved since the request was made, so adding its lifetime of 600,000 ms lands
// exactly on ExpiresAt, where the code still passes. One millisecond more and it is refused.
TEST_F(OIDCTokensTest, CodeExpiresAfterItsRequestsLastMillisecond) {
  const std::string id = Completed(alice_);
  Must(svc_->OIDCProvider().SaveOIDCAuthCode(ctx_, org_, id, "c"));
  now_ms_ += 600'000;
  EXPECT_TRUE(svc_->OIDCProvider().OIDCAuthRequestByCode(ctx_, org_, "c"));
  now_ms_ += 1;
  EXPECT_TRUE(InvalidGrant(svc_->OIDCProvider().OIDCAuthRequestByCode(ctx_, org_, "c")));
}

// The second redemption finds the session live but deletes no request row, and so stops before a
// token is stored; equal row counts before and after show it. The session stays active, as only a
// reused refresh token ends it.
TEST_F(OIDCTokensTest, SecondRedemptionOfACodeChangesNothing) {
  const std::string id = Completed(alice_);
  const std::string session = SessionOf(id);
  Grant(id);
  const std::int64_t access = Count("SELECT count(*) FROM oidc_access_tokens");
  const std::int64_t refresh = Count("SELECT count(*) FROM oidc_refresh_tokens");
  EXPECT_TRUE(
      InvalidGrant(svc_->OIDCProvider().IssueOIDCTokens(ctx_, org_, session, id, "", {"openid"}, true)));
  EXPECT_EQ(Count("SELECT count(*) FROM oidc_access_tokens"), access);
  EXPECT_EQ(Count("SELECT count(*) FROM oidc_refresh_tokens"), refresh);
  EXPECT_EQ(Revoked(session), "active");
}

// Rotation: the successor works; the old token presented again ends the
// session, its successor and its access tokens.
TEST_F(OIDCTokensTest, ReusedRefreshTokenRevokesTheSession) {
  const std::string id = Completed(alice_);
  const std::string session = SessionOf(id);
  const OIDCTokens first = Grant(id);
  // Gives the refresh a time of its own, so that the count on renewed_at below can match only the
  // renewal made by the refresh.
  now_ms_ += 1'000;
  const OIDCTokens second = Must(Refresh(first.RefreshToken));
  EXPECT_NE(second.RefreshToken, first.RefreshToken);
  EXPECT_TRUE(svc_->OIDCProvider().OIDCAccessToken(ctx_, org_, second.AccessTokenID));
  EXPECT_EQ(Count("SELECT count(*) FROM oidc_sessions WHERE renewed_at = ?1", {now_ms_.load()}), 1);

  // A wrong secret with a valid id is refused and leaves the session be.
  auto wrong = Must(secrets::ParseToken(second.RefreshToken, "ort"));
  // Swaps the first character for a different one, whatever it was, so the text keeps its form and
  // differs from the real token in the secret alone.
  wrong.secret[0] = wrong.secret[0] == 'a' ? 'b' : 'a';
  EXPECT_TRUE(InvalidGrant(Refresh(wrong.Text())));
  EXPECT_EQ(Revoked(session), "active");

  // The first token is already marked used, so this stops in OIDCRefreshToken, which ends the
  // session; the issue step is not reached.
  EXPECT_TRUE(InvalidGrant(Refresh(first.RefreshToken)));
  EXPECT_EQ(Revoked(session), "refresh_reuse");
  // The successor was never used itself and is refused because its session has ended.
  EXPECT_TRUE(InvalidGrant(Refresh(second.RefreshToken)));
  // Both access tokens are at most a second old and far from expiry, so the refusal comes from the
  // revocation.
  EXPECT_TRUE(InvalidGrant(svc_->OIDCProvider().OIDCAccessToken(ctx_, org_, first.AccessTokenID)));
  EXPECT_TRUE(InvalidGrant(svc_->OIDCProvider().OIDCAccessToken(ctx_, org_, second.AccessTokenID)));
  // The revocation is the last record, so the refused attempts after it added no token issue to
  // the log.
  EXPECT_THAT(AuditRecords(org_).back(), testing::AuditIs({.action = "oidc_session.revoke",
                                                           .actor = audit::SystemActor(),
                                                           .target_id = session}));
}

// Two refreshes with one token that both pass validation: one wins, the
// loser finds the token used and ends the session, winner's tokens too.
TEST_F(OIDCTokensTest, ConcurrentRefreshesWithOneTokenEndTheSession) {
  // The two refreshes are played out one after the other, with both validations placed before
  // either issue, as they could fall in parallel requests.
  const std::string id = Completed(alice_);
  const std::string session = SessionOf(id);
  const std::string text = Grant(id).RefreshToken;
  // Validation does not mark the token used, so the same text passes twice.
  const OIDCRefresh a = Must(svc_->OIDCProvider().OIDCRefreshToken(ctx_, org_, text));
  const OIDCRefresh b = Must(svc_->OIDCProvider().OIDCRefreshToken(ctx_, org_, text));
  const OIDCTokens won =
      Must(svc_->OIDCProvider().IssueOIDCTokens(ctx_, org_, a.Session.ID, "", text, a.Scopes, true));
  // The loser's update changes no row, its transaction rolls back, and IssueOIDCTokens itself
  // starts the reuse check. This is the path that validation alone cannot cover.
  EXPECT_TRUE(
      InvalidGrant(svc_->OIDCProvider().IssueOIDCTokens(ctx_, org_, b.Session.ID, "", text, b.Scopes, true)));
  EXPECT_EQ(Revoked(session), "refresh_reuse");
  EXPECT_TRUE(InvalidGrant(Refresh(won.RefreshToken)));
  EXPECT_TRUE(InvalidGrant(svc_->OIDCProvider().OIDCAccessToken(ctx_, org_, won.AccessTokenID)));
}

TEST_F(OIDCTokensTest, TokensAreRefusedAfterExpiryOrWithAnEndedSession) {
  const std::string id = Completed(alice_);
  const OIDCTokens t = Grant(id);
  // Lands exactly on the access token's expiry, where it is still accepted; the extra millisecond
  // below tips it over.
  now_ms_ += 300'000;
  EXPECT_TRUE(svc_->OIDCProvider().OIDCAccessToken(ctx_, org_, t.AccessTokenID));
  now_ms_ += 1;
  EXPECT_TRUE(InvalidGrant(svc_->OIDCProvider().OIDCAccessToken(ctx_, org_, t.AccessTokenID)));
  // No text, a text cut short and a token of another kind: none of them names a refresh token, and
  // they get the same refusal as an expired one.
  for (const char* text : {"", "kmr_ort_x", "kmr_pat_00000000000000000000000000000000_aaaa"}) {
    EXPECT_TRUE(InvalidGrant(svc_->OIDCProvider().OIDCRefreshToken(ctx_, org_, text))) << text;
  }
  now_ms_ += 3'600'000;  // past the session's and the refresh token's expiry
  // The clock now stands 3,900,001 ms after the grant, while the grant had set both expiries to
  // 3,600,000 ms after it.
  EXPECT_TRUE(InvalidGrant(svc_->OIDCProvider().OIDCRefreshToken(ctx_, org_, t.RefreshToken)));
}

TEST_F(OIDCTokensTest, ClientRevocationTouchesOnlyItsOwnTokens) {
  const std::string id = Completed(alice_);
  const std::string session = SessionOf(id);
  const OIDCTokens t = Grant(id);
  // Another client, and texts that name nothing: no error, no change.
  for (const std::string& token :
       {t.AccessTokenID, t.RefreshToken,
        Must(svc_->OIDCProvider().OIDCRefreshToken(ctx_, org_, t.RefreshToken)).TokenID}) {
    // Must shows that the call reports success although other_ owns none of the three forms:
    // access token id, refresh token text and refresh token id.
    Must(svc_->OIDCProvider().RevokeOIDCClientToken(ctx_, org_, other_, token));
  }
  // Empty, meaningless, and well formed but with an unknown id: these succeed as well, and the
  // checks below show that nothing was revoked.
  for (const std::string& token : {std::string(), std::string("nothing"), "kmr_ort_00000000000000000000000000000000_" + std::string(52, 'a')}) {
    Must(svc_->OIDCProvider().RevokeOIDCClientToken(ctx_, org_, client_, token));
  }
  EXPECT_TRUE(svc_->OIDCProvider().OIDCAccessToken(ctx_, org_, t.AccessTokenID));
  EXPECT_EQ(Revoked(session), "active");

  // The access token goes first. Revoking the refresh token ends the session, after which it could
  // no longer be seen whether the access token had been revoked by itself.
  Must(svc_->OIDCProvider().RevokeOIDCClientToken(ctx_, org_, client_, t.AccessTokenID));
  EXPECT_TRUE(InvalidGrant(svc_->OIDCProvider().OIDCAccessToken(ctx_, org_, t.AccessTokenID)));
  EXPECT_EQ(Revoked(session), "active");
  Must(svc_->OIDCProvider().RevokeOIDCClientToken(ctx_, org_, client_, t.RefreshToken));
  EXPECT_EQ(Revoked(session), "client_revoked");
  EXPECT_THAT(AuditRecords(org_).back(), testing::AuditIs({.action = "oidc_session.revoke",
                                                           .actor = audit::Actor{"user", alice_, "", "", ""}}));
}

// Each of the other two sessions differs from the first in one respect only, the client or the
// user, so a filter that ignored either would show. No code is redeemed, which keeps the request
// rows that SessionOf reads.
TEST_F(OIDCTokensTest, EndSessionRevokesOnlyThatUsersSessionsAtThatClient) {
  const std::string bob = MakeUser(org_);
  const std::string mine = SessionOf(Completed(alice_));
  const std::string elsewhere = SessionOf(Completed(alice_, other_));
  const std::string bobs = SessionOf(Completed(bob));
  Must(svc_->OIDCProvider().TerminateOIDCSessions(ctx_, org_, alice_, client_));
  EXPECT_EQ(Revoked(mine), "logout");
  EXPECT_EQ(Revoked(elsewhere), "active");
  EXPECT_EQ(Revoked(bobs), "active");
}

TEST_F(OIDCTokensTest, CleanupDeletesRowsExpiredMoreThanADayAgo) {
  const std::string old_session = InsertOIDCSession(org_, alice_);
  const std::string recent = InsertOIDCSession(org_, alice_);
  // A point 200 hours ahead at which one session is 25 hours past its expiry and the other 23, on
  // either side of the one-day limit.
  const std::int64_t t = now_ms_ + 200 * 3'600'000LL;
  Exec("UPDATE oidc_sessions SET expires_at = ?1 WHERE id = ?2", {t - 25 * 3'600'000LL, old_session});
  Exec("UPDATE oidc_sessions SET expires_at = ?1 WHERE id = ?2", {t - 23 * 3'600'000LL, recent});
  // Sets token expiries to the moment of the clean-up, so that they are not a day past and only
  // the sessions' own expiry differs.
  Exec("UPDATE oidc_refresh_tokens SET expires_at = ?1", {t});
  Exec("UPDATE oidc_access_tokens SET expires_at = ?1", {t});
  now_ms_ = t;
  Must(svc_->CleanupOIDC(ctx_, org_));
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().OIDCSession(ctx_, org_, old_session)).Message,
            "OIDC session not found");
  // This session has expired too, but OIDCSession does not look at expiry, so success shows that
  // the row is still there.
  EXPECT_TRUE(svc_->OIDCProvider().OIDCSession(ctx_, org_, recent));
}

TEST_F(OIDCTokensTest, UserClaimsGatherTeamsRolesAndUpstreamValues) {
  const std::string idp = InsertIdp(org_, "corp", false);
  // The upstream value dev has the same name as a team made below, so the claim must merge the
  // two.
  const std::string carol = MakeIdpUser(org_, idp, {"dev", "admins"}, "user", "local");
  MakeTeam(org_, "ops", {"lead"}, {{carol, "lead"}});
  // Membership without a role adds the bare team name and no second entry.
  MakeTeam(org_, "dev", {}, {{carol, ""}});
  const OIDCUserClaims c = Must(svc_->OIDCProvider().OIDCUser(ctx_, org_, carol));
  // ElementsAre checks the order as well, so this covers sorting, the single dev and the
  // "ops/lead" form at once.
  EXPECT_THAT(c.Groups, ElementsAre("admins", "dev", "ops", "ops/lead"));
  EXPECT_EQ(c.Email, carol + "@example.test");
  EXPECT_EQ(c.Name, "User " + carol);
  EXPECT_TRUE(c.Active);
  // Suspension does not hide the user: the claims still come back, with Active false.
  Exec("UPDATE users SET status = 'suspended' WHERE id = ?1", {carol});
  EXPECT_FALSE(Must(svc_->OIDCProvider().OIDCUser(ctx_, org_, carol)).Active);
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().OIDCUser(ctx_, org_, "nobody")).Message, "user not found");
}

}  // namespace
}  // namespace kestramar::core
