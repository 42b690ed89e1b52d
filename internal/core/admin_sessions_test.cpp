// Superadmin sessions on the store's manual clock: the lifetimes of the
// stages, the sliding of "full", the 24-hour bound, the refusals of tokens,
// sign-out, and the sealed pending state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/admin_sessions_testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The clock and the row times count in milliseconds.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;

class AdminSessionTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // Stops here if the base fixture failed, since MakeAdmin needs it complete.
    if (HasFatalFailure()) return;
    admin_ = MakeAdmin("root", /*totp=*/true);
  }
  // The failure text of resolving `token` now, or "ok".
  std::string Resolve(const std::string& token) {
    // Resolving is itself a use of the session, so calling this on a "full" one may move its
    // last-seen time and expiry.
    auto r = svc_->ResolveAdminSession(ctx_, token, kIP);
    return r ? "ok" : r.error().message();
  }
  std::string admin_;
};

TEST_F(AdminSessionTest, PartialStagesEndAtTenMinutesUntouched) {
  for (std::string_view stage : {kAdminStageMFA, kAdminStageEnroll}) {
    SCOPED_TRACE(stage);
    // Read anew for each stage, because the previous round has moved the clock.
    const std::int64_t t0 = now_ms_;
    const AdminSignIn s = SessionOf(admin_, stage);
    // The arguments after the stage are the times of creation, last use and expiry. The row is
    // compared with this again after two uses, to show that neither extended it.
    const std::string row = Row(stage, t0, t0, t0 + 10 * kMinute);
    now_ms_ = t0 + 5 * kMinute;
    EXPECT_EQ(Resolve(s.token), "ok");
    now_ms_ = t0 + 10 * kMinute;  // expiring exactly now is still alive
    EXPECT_EQ(Resolve(s.token), "ok");
    EXPECT_THAT(SessionRow(s.p.SessionID), ElementsAre(row));
    now_ms_ = t0 + 10 * kMinute + 1;
    EXPECT_EQ(Resolve(s.token), "session expired");
  }
}

// Takes the two limits apart: the sliding expiry first, then the age bound that sliding cannot
// move.
TEST_F(AdminSessionTest, FullSlidesAfterAMinuteAndEndsTwentyFourHoursAfterCreation) {
  const std::int64_t t0 = now_ms_;
  const AdminSignIn s = SessionOf(admin_, kAdminStageFull);
  EXPECT_THAT(SessionRow(s.p.SessionID), ElementsAre(Row("full", t0, t0, t0 + 8 * kHour)));
  now_ms_ = t0 + kMinute;  // not more than a minute: no touch
  EXPECT_EQ(Resolve(s.token), "ok");
  EXPECT_THAT(SessionRow(s.p.SessionID), ElementsAre(Row("full", t0, t0, t0 + 8 * kHour)));
  // One millisecond past the minute is enough for a touch, and the new expiry counts from this
  // use, not from the old expiry.
  now_ms_ = t0 + kMinute + 1;
  EXPECT_EQ(Resolve(s.token), "ok");
  EXPECT_THAT(SessionRow(s.p.SessionID), ElementsAre(Row("full", t0, now_ms_, now_ms_ + 8 * kHour)));

  // Used every five minutes, it lives to the 24th hour and no longer,
  // although its expiry lies hours ahead.
  for (std::int64_t at = t0 + 5 * kMinute; at <= t0 + 24 * kHour; at += 5 * kMinute) {
    now_ms_ = at;
    ASSERT_EQ(Resolve(s.token), "ok") << (at - t0) / kMinute << " min";
  }
  now_ms_ = t0 + 24 * kHour + 1;
  EXPECT_EQ(Resolve(s.token), "session expired");
  // The last touch, at hour 24, put the expiry at hour 32, so it was the age that ended the
  // session.
  EXPECT_GT(Count("SELECT expires_at FROM superadmin_sessions WHERE id = ?1", {s.p.SessionID}), now_ms_.load());
}

TEST_F(AdminSessionTest, AnUnusedFullSessionEndsAfterEightHours) {
  const std::int64_t t0 = now_ms_;
  const AdminSignIn s = SessionOf(admin_, kAdminStageFull);
  now_ms_ = t0 + 8 * kHour + 1;
  EXPECT_EQ(Resolve(s.token), "session expired");
  // The refused use left the row as it was: an expired session is turned away before the touch and
  // cannot revive itself.
  EXPECT_THAT(SessionRow(s.p.SessionID), ElementsAre(Row("full", t0, t0, t0 + 8 * kHour)));
}

// Resolves with an address other than the one stored at sign-in: the principal carries the address
// of this request, while the row keeps the first one.
TEST_F(AdminSessionTest, TheTokenGivesThePrincipalAndBadTokensAreRefused) {
  const AdminSignIn s = SessionOf(admin_, kAdminStageMFA);
  const authn::Principal p = Must(svc_->ResolveAdminSession(ctx_, s.token, "203.0.113.9"));
  EXPECT_EQ(p.Kind, "superadmin");
  EXPECT_EQ(p.SuperadminID, admin_);
  EXPECT_EQ(p.AdminStage, "mfa");
  EXPECT_EQ(p.Name, "root");
  EXPECT_EQ(p.IP, "203.0.113.9");
  EXPECT_TRUE(p.OrgID.empty() && p.UserID.empty());
  EXPECT_THAT(db::testing::Rows(db_->Writer(), "SELECT ip, user_agent FROM superadmin_sessions WHERE id = ?1",
                                {p.SessionID}),
              ElementsAre(std::string(kIP) + "|" + kUA));

  const secrets::Token parsed = Must(secrets::ParseToken(s.token, "adm"));
  // Keeps the id but draws a new secret, so the row is found and it is the hash comparison that
  // refuses.
  const std::string other_secret = secrets::NewTokenWithID("adm", parsed.id).Text();
  EXPECT_THAT(Resolve("kmr_adm_short"), HasSubstr("malformed token"));
  // A well-formed token of another kind is refused while parsing, before any row is read.
  EXPECT_THAT(Resolve(secrets::NewToken("ses").Text()), HasSubstr("malformed token"));
  EXPECT_EQ(Resolve(other_secret), "session expired");
  EXPECT_NE(Resolve(secrets::NewToken("adm").Text()), "ok");  // no such session
}

TEST_F(AdminSessionTest, TheUserAgentIsCutAtACharacterBoundary) {
  // 301 bytes whose 300th byte is inside "é".
  const std::string ua = std::string(299, 'a') + "\xc3\xa9";
  AdminSessionResult r;
  // Calls newAdminSession directly, since SessionOf takes no user agent.
  Must(store().Write(ctx_, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(r, svc_->newAdminSession(ctx_, tx, admin_, kAdminStageMFA, kIP, ua));
    return base::Ok();
  }));
  const authn::Principal p = Must(svc_->ResolveAdminSession(ctx_, r.Token, kIP));
  EXPECT_THAT(db::testing::Rows(db_->Writer(), "SELECT user_agent FROM superadmin_sessions WHERE id = ?1",
                                {p.SessionID}),
              ElementsAre(std::string(299, 'a')));
}

TEST_F(AdminSessionTest, LogoutDeletesTheSession) {
  const AdminSignIn s = SessionOf(admin_, kAdminStageFull);
  Must(svc_->AdminLogout(ctx_, s.p));
  EXPECT_THAT(SessionRow(s.p.SessionID), IsEmpty());
  // The row is gone, so the token fails at the lookup and not as "session expired"; the test asks
  // only that it fails.
  EXPECT_NE(Resolve(s.token), "ok");
  EXPECT_THAT(AdminAudit(), ElementsAre(AuditIs({.action = "superadmin.logout",
                                                 .actor = AdminActor(admin_, "root"),
                                                 .target_type = "superadmin",
                                                 .target_id = admin_})));
}

// Checks the JSON form first, then the sealing on real session rows.
TEST_F(AdminSessionTest, ThePendingStateIsSealedToItsSession) {
  EXPECT_EQ(Must(pendingJSON({})), "{}");
  const pendingState full{.TOTPSecret = "SECRET", .WebAuthn = R"({"challenge":"abc","n":1})"};
  EXPECT_EQ(Must(pendingJSON(full)), R"({"totpSecret":"SECRET","webauthn":{"challenge":"abc","n":1}})");
  EXPECT_FALSE(pendingJSON({.TOTPSecret = "", .WebAuthn = "not json"}));
  EXPECT_FALSE(decodePending(R"({"totpSecret":1})"));

  const AdminSignIn a = SessionOf(admin_, kAdminStageMFA);
  const AdminSignIn b = SessionOf(admin_, kAdminStageMFA);
  // A new session has nothing stored, which reads as the default state.
  EXPECT_EQ(Must(svc_->loadPending(ctx_, a.p.SessionID)), pendingState{});
  Must(store().Write(ctx_, [&](store::Tx& tx) { return svc_->savePending(ctx_, tx, a.p.SessionID, full); }));
  // The comparison is on exact text. It holds because the sample is already in the compact form
  // that decodePending serializes to.
  EXPECT_EQ(Must(svc_->loadPending(ctx_, a.p.SessionID)), full);
  // Copied onto another session, the sealed state does not open.
  Exec("UPDATE superadmin_sessions SET pending_state = (SELECT pending_state FROM superadmin_sessions "
       "WHERE id = ?1) WHERE id = ?2",
       {a.p.SessionID, b.p.SessionID});
  // Session b's id gives another binding than the one the state was sealed with, so this is a
  // failure and not an empty state.
  EXPECT_FALSE(svc_->loadPending(ctx_, b.p.SessionID));
  EXPECT_EQ(ErrorOf(svc_->loadPending(ctx_, "missing")).Message, "session not found");
}

}  // namespace
}  // namespace kestramar::core::testing
