// Password-reset links, factor resets, the rule of who may reset whom, and
// the ending of all of a user's sessions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/login_testing.h"
#include "internal/core/resets.h"

#include <functional>

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;

// Each test runs on a fixture of its own, so the changes one test makes to the user or the
// organisation never reach another.
class ResetTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // A fatal failure in the base set-up only returns from that function. Without this check the
    // user would be made on a half-built fixture.
    if (HasFatalFailure()) return;
    user_ = MakeLocalUser(zulu_.ID, "ada@example.test", "old password 12");
  }
  // The token of a new reset link for `user` made by an owner.
  std::string ResetToken(const std::string& user) {
    const CreatedPasswordReset made = Must(svc_->CreatePasswordReset(ctx_, Owner(zulu_.ID), user));
    // "/reset/" has 7 characters, so the cut begins right after it: ".../reset/kmr_pwr_x" gives
    // "kmr_pwr_x".
    return made.URL.substr(made.URL.find("/reset/") + 7);
  }
  // "web|entry|oidc" sessions of the user still open, and its devices.
  std::string OpenSessions(const std::string& user) {
    // Three counts in one string let a single comparison cover all kinds: "2|1|1" is two web, one
    // entry and one OIDC session. Revoked rows are left out by the revoked_at condition, so a
    // session may end without its row being deleted.
    return std::to_string(Count("SELECT count(*) FROM user_sessions WHERE user_id = ?1 AND revoked_at IS NULL", {user})) +
           "|" +
           std::to_string(Count("SELECT count(*) FROM entry_sessions WHERE user_id = ?1 AND revoked_at IS NULL", {user})) +
           "|" + std::to_string(Count("SELECT count(*) FROM oidc_sessions WHERE user_id = ?1 AND revoked_at IS NULL", {user}));
  }
  std::string user_;
};

TEST_F(ResetTest, ALinkIsMadeForADayAndOnlyTheLatestWorks) {
  const CreatedPasswordReset made = Must(svc_->CreatePasswordReset(ctx_, Admin(zulu_.ID), user_));
  EXPECT_THAT(made.URL, ::testing::StartsWith("https://access.example.test/reset/kmr_pwr_"));
  // 24 h * 3600 s * 1000 ms = 86,400,000 ms, the value of kPasswordResetTTL. The equality is
  // exact, so the service has to take its time from the clock that now_ms_ shows.
  EXPECT_EQ(ms(made.ExpiresAt), now_ms_ + 86'400'000);
  // ElementsAre with one element also demands that the table holds exactly one row.
  EXPECT_THAT(db::testing::Rows(db_->Writer(), "SELECT created_by_type, created_by_id FROM password_resets"),
              ElementsAre("user|admin-1"));
  const std::string first = made.URL.substr(made.URL.find("/reset/") + 7);
  const std::string second = ResetToken(user_);
  // The first link is neither expired nor used here; making the second one alone ended it.
  EXPECT_EQ(ErrorOf(svc_->PasswordResetInfo(ctx_, first)).Code, "not_found");
  const PasswordResetView view = Must(svc_->PasswordResetInfo(ctx_, second));
  EXPECT_EQ(view.User.ID, user_);
  EXPECT_EQ(view.Org.Slug, "zulu");
  EXPECT_EQ(ms(view.ExpiresAt), now_ms_ + 86'400'000);
  // Both creations stay in the audit log, in order, although the first link no longer works.
  // StartsWith leaves the rest of each row open.
  EXPECT_THAT(AuditRows(zulu_.ID, "user.password_reset"),
              ElementsAre(::testing::StartsWith("user.password_reset.create|user|admin-1|user|" + user_),
                          ::testing::StartsWith("user.password_reset.create|user|owner-1|user|" + user_)));

  // A support caller is recorded as its superadmin, a service account as itself.
  Must(svc_->CreatePasswordReset(ctx_, Support(zulu_.ID), user_));
  // Still a single row after a third link: the new one takes the place of the user's earlier one
  // instead of joining it.
  EXPECT_THAT(db::testing::Rows(db_->Writer(), "SELECT created_by_type, created_by_id FROM password_resets"),
              ElementsAre("superadmin|superadmin-1"));
  Must(svc_->CreatePasswordReset(ctx_, ServiceAccount(zulu_.ID), user_));
  EXPECT_THAT(db::testing::Rows(db_->Writer(), "SELECT created_by_type, created_by_id FROM password_resets"),
              ElementsAre("service_account|sa-1"));
}

TEST_F(ResetTest, AResetEndsEverySessionOfTheUserAndLeavesDevicesAlone) {
  // This session's token is kept so that the test can present it after the reset, and not only
  // count rows.
  const SeededToken in_use = SeedWebSession(zulu_.ID, user_);
  SeedWebSession(zulu_.ID, user_);
  EntrySession(zulu_.ID, user_);
  const std::string oidc = InsertOIDCSession(zulu_.ID, user_);
  const std::string device = MakeDevice(zulu_.ID, DeviceSpec::Person().OwnedBy(user_));
  // A second user of the same organisation is the control: ending sessions by organisation instead
  // of by user would show up here.
  const std::string other = MakeLocalUser(zulu_.ID, "bob@example.test", "old password 12");
  SeedWebSession(zulu_.ID, other);
  // The starting counts are asserted first, since "0|0|0" after the reset proves nothing unless
  // there were sessions to end.
  ASSERT_EQ(OpenSessions(user_), "2|1|1");

  const std::string token = ResetToken(user_);
  // "short" has 5 of the 12 characters needed. The same token succeeds in the next call, so a
  // refused password does not use up the link.
  EXPECT_EQ(ErrorOf(svc_->ResetPassword(ctx_, token, "short", kIP)).Code, "weak_password");
  Must(svc_->ResetPassword(ctx_, token, "new password 12", kIP));
  EXPECT_EQ(OpenSessions(user_), "0|0|0");
  EXPECT_EQ(OIDCSessionState(zulu_.ID, oidc), "1|password_reset|1|1");
  EXPECT_EQ(OpenSessions(other), "1|0|0");
  // The device keeps its node key, so a password reset does not cut its owner's machines off.
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND node_key IS NOT NULL", {device}), 1);
  EXPECT_FALSE(svc_->ResolveOrgSession(ctx_, in_use.token, kIP));
  // The user is both actor and target here, because whoever holds the link acts as the user; the
  // administrator appears only in the row for making the link.
  EXPECT_THAT(AuditRows(zulu_.ID, "user.password.reset"),
              ElementsAre("user.password.reset|user|" + user_ + "|user|" + user_ + "|{}"));
  // The new password signs in, the old does not; the link is used up.
  EXPECT_EQ(Must(svc_->LoginPassword(Browser(), kIP, kUA, {.Email = "ada@example.test", .Password = "new password 12"}))
                .Step,
            "done");
  // The password is long enough, so the refusal can only come from the used token.
  EXPECT_EQ(ErrorOf(svc_->ResetPassword(ctx_, token, "newer password 12", kIP)).Code, "not_found");
}

TEST_F(ResetTest, EveryUnusableTokenIsTheSameNotFound) {
  // The whole error is compared, not just its code, so a case that differed in status or wording
  // would fail and could not be told apart by a caller either way.
  const Error want{404, "not_found", "reset link not found", ""};
  struct Case {
    std::string name;
    std::function<std::string()> token;  // prepares the case, gives its token
  };
  // The cases share one database and run in this order. "provider user" turns user_ into a user
  // who can no longer get a reset link, so the cases that need a link for user_ must stand before
  // it; "deleted user" makes its own user.
  const std::vector<Case> cases = {
      {"malformed", [] { return std::string("kmr_pwr_nonsense"); }},
      {"unknown", [&] { return secrets::NewToken("pwr").Text(); }},
      {"wrong secret",
       [&] {
         const std::string t = ResetToken(user_);
         // Only the last four characters change. The choice between "aaaa" and "bbbb" makes sure
         // that they do, even when the token already ends in "aaaa".
         return t.substr(0, t.size() - 4) + (t.ends_with("aaaa") ? "bbbb" : "aaaa");
       }},
      {"used",
       [&] {
         const std::string t = ResetToken(user_);
         Must(svc_->ResetPassword(ctx_, t, "new password 12", kIP));
         return t;
       }},
      {"expired",
       [&] {
         const std::string t = ResetToken(user_);
         // One millisecond in the past is enough to count as expired.
         Exec("UPDATE password_resets SET expires_at = ?1", {now_ms_ - 1});
         return t;
       }},
      {"organisation suspended",
       [&] {
         // An organisation of its own is suspended, so that zulu_ stays usable for the cases that
         // follow.
         const std::string org = MakeOrg("reset-sus").ID;
         const std::string u = MakeLocalUser(org, "x@example.test", "old password 12");
         const CreatedPasswordReset made = Must(svc_->CreatePasswordReset(ctx_, Owner(org), u));
         Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {org});
         return made.URL.substr(made.URL.find("/reset/") + 7);
       }},
      {"provider user",
       [&] {
         const std::string t = ResetToken(user_);
         InsertIdp(zulu_.ID, "idp-1");
         // The link was made while the user was still local, so this shows that the kind of user
         // is checked again when the link is used.
         Exec("UPDATE users SET password_hash = NULL, idp_id = 'idp-1', issuer = 'https://idp' WHERE id = ?1",
              {user_});
         return t;
       }},
      {"deleted user",
       [&] {
         const std::string u = MakeLocalUser(zulu_.ID, "gone@example.test", "old password 12");
         const std::string t = ResetToken(u);
         SetUserStatus(zulu_.ID, u, "deleted");
         return t;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = c.token();
    // The view is asked for before the reset, with the same token, so both entry points must
    // refuse it alike.
    const Error info = ErrorOf(svc_->PasswordResetInfo(ctx_, token));
    EXPECT_EQ(info, want);
    EXPECT_EQ(ErrorOf(svc_->ResetPassword(ctx_, token, "newest password 12", kIP)), want);
  }
}

TEST_F(ResetTest, WhoMayResetWhom) {
  struct Case {
    std::string caller;  // a role, or "support"
    std::string target;
    std::string code;  // empty: allowed
  };
  // An owner as target is judged first: an auditor gets owner_required there, but
  // role_not_assignable for an admin. Equal rank is enough for an admin, while an auditor may not
  // even reset a plain user.
  const std::vector<Case> cases = {
      {"owner", "owner", ""},         {"owner", "admin", ""},
      {"owner", "user", ""},          {"admin", "owner", "owner_required"},
      {"admin", "admin", ""},         {"admin", "auditor", ""},
      {"admin", "user", ""},          {"auditor", "owner", "owner_required"},
      {"auditor", "admin", "role_not_assignable"}, {"auditor", "user", "role_not_assignable"},
      {"user", "user", "role_not_assignable"},     {"", "auditor", "role_not_assignable"},
      {"support", "owner", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller + " resets " + c.target);
    // The target exists only in memory with nothing but its role set, as the guard is called
    // directly and needs no stored user.
    sqlcgen::User target;
    target.OrgRole = c.target;
    const authn::Principal caller = c.caller == "support" ? Support(zulu_.ID) : OrgPrincipal(zulu_.ID, c.caller, "c");
    const Status got = guardAccountReset(caller, target);
    if (c.code.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      EXPECT_EQ(ErrorOf(got).Code, c.code);
    }
  }
  // The operations apply it before anything else is written.
  const std::string owner = MakeLocalUser(zulu_.ID, "own@example.test", "old password 12", "owner");
  EXPECT_EQ(ErrorOf(svc_->CreatePasswordReset(ctx_, Admin(zulu_.ID), owner)).Code, "owner_required");
  EXPECT_EQ(ErrorOf(svc_->ResetUserFactors(ctx_, Admin(zulu_.ID), owner)).Code, "owner_required");
  // No row shows that the refusal came before the link was written.
  EXPECT_EQ(Count("SELECT count(*) FROM password_resets"), 0);
}

TEST_F(ResetTest, AFactorResetRemovesTOTPAndPasskeysAndEndsTheSessions) {
  struct Case {
    std::string name;
    bool factors;
  };
  for (const Case& c : {Case{"with factors", true}, Case{"without factors", false}}) {
    SCOPED_TRACE(c.name);
    // The case name becomes part of the address, which gives each round its own user.
    const std::string user = MakeLocalUser(zulu_.ID, c.name + "@example.test", "old password 12");
    if (c.factors) {
      EnableTOTPFor(zulu_.ID, user);
      // A step other than 0 is set so that the 0 expected below shows a real change.
      Exec("UPDATE users SET totp_last_step = 7, webauthn_user_id = randomblob(64) WHERE id = ?1", {user});
      Exec("INSERT INTO user_passkeys (id, org_id, user_id, name, credential_id, credential, created_at) "
           "VALUES ('pk-' || ?2, ?1, ?2, 'key', randomblob(16), '{}', 1)",
           {zulu_.ID, user});
    }
    SeedWebSession(zulu_.ID, user);
    InsertOIDCSession(zulu_.ID, user);
    Must(svc_->ResetUserFactors(ctx_, Support(zulu_.ID), user));
    EXPECT_EQ(OpenSessions(user), "0|0|0");
    // TOTP is cleared completely, but the last column differs on purpose: webauthn_user_id
    // survives the reset when it was set (0) and stays null when it never was (1). Only the
    // passkeys themselves are removed.
    EXPECT_THAT(db::testing::Rows(db_->Writer(),
                                  "SELECT totp_secret_enc IS NULL, totp_enabled_at IS NULL, totp_last_step, "
                                  "webauthn_user_id IS NULL FROM users WHERE id = ?1",
                                  {user}),
                ElementsAre(c.factors ? "1|1|0|0" : "1|1|0|1"));
    EXPECT_EQ(Count("SELECT count(*) FROM user_passkeys WHERE user_id = ?1", {user}), 0);
    // Contains is used because in the second round the log also holds the first user's row.
    EXPECT_THAT(AuditRows(zulu_.ID, "user.factors.reset"), ::testing::Contains(::testing::HasSubstr(user)));
  }
  EXPECT_EQ(ErrorOf(svc_->ResetUserFactors(ctx_, Owner(zulu_.ID), "no-such-user")).Code, "not_found");
  InsertIdp(zulu_.ID, "idp-1");
  // A provider user has no local password to reset, yet may have its factors reset, so the two
  // operations part ways here.
  const std::string upstream = MakeUser(zulu_.ID, "user", "idp-1");
  EXPECT_EQ(ErrorOf(svc_->CreatePasswordReset(ctx_, Owner(zulu_.ID), upstream)),
            (Error{400, "not_local", "this user signs in at an identity provider", ""}));
  Must(svc_->ResetUserFactors(ctx_, Owner(zulu_.ID), upstream));  // provider users are reset alike
}

}  // namespace
}  // namespace kestramar::core::testing
