// The account page: who may read and change sign-in methods, the password
// change with its limit and the sessions it ends, TOTP and passkeys through
// the session's self ceremony, and the last-factor guard of organisations
// that require a second factor. Codes come from oathtool, passkey responses
// from the software authenticator of platform/webauthn.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/account_security.h"
#include "internal/core/login_testing.h"
#include "internal/core/passkeys.h"
#include "platform/webauthn/testing/authenticator.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using webauthn::testing::Authenticator;
using webauthn::testing::ChallengeOf;

const webauthn::RelyingParty kAccountRP{"access.example.test", "Kestramar", "https://access.example.test"};
constexpr const char* kPassword = "correct horse battery";

class AccountSecurityTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    if (HasFatalFailure()) return;
    ada_ = MakeLocalUser(zulu_.ID, "ada@example.test", kPassword);
    session_ = WebSession(zulu_.ID, ada_);
    me_ = Self(ada_, session_);
  }
  authn::Principal Self(const std::string& user, const std::string& session) const {
    authn::Principal p = User(zulu_.ID, user);
    p.SessionID = session;
    return p;
  }
  // Registers `key` through the account page.
  Result<sqlcgen::UserPasskey> AddPasskey(const authn::Principal& p, const Authenticator& key) {
    KM_ASSIGN_OR_RETURN(const std::string options, svc_->MyPasskeyBegin(ctx_, p));
    KM_ASSIGN_OR_RETURN(const std::string challenge, ChallengeOf(options));
    KM_ASSIGN_OR_RETURN(const std::string body, key.Create(kAccountRP, challenge));
    return svc_->MyPasskeyFinish(ctx_, p, "Laptop", body);
  }
  std::string PasskeyRow(const std::string& user) {
    const std::string id = "upk-" + std::to_string(++seq_);
    Exec("INSERT INTO user_passkeys (id, org_id, user_id, name, credential_id, credential, created_at) "
         "VALUES (?1, ?2, ?3, 'key', ?4, '{}', 1)",
         {id, zulu_.ID, user, db::ToBlobValue(id)});
    return id;
  }
  bool TOTPOn(const std::string& user) {
    return Count("SELECT totp_enabled_at IS NOT NULL FROM users WHERE id = ?1", {user}) == 1;
  }

  std::string ada_, session_;
  authn::Principal me_;
};

TEST_F(AccountSecurityTest, OnlyUsersReadAndOnlyBrowserSessionsChange) {
  authn::Principal token = User(zulu_.ID, ada_);
  token.AccessTokenID = "pat-1";
  const Error user_only{403, "user_only", "only users have sign-in methods", ""};
  const Error needs_session{403, "user_session_required", "this needs a browser session", ""};
  struct Case {
    std::string name;
    authn::Principal p;
    std::optional<Error> read;
    Error change;
  };
  for (const Case& c : {Case{"access token", token, std::nullopt, needs_session},
                        Case{"support", Support(zulu_.ID), user_only, user_only},
                        Case{"service account", ServiceAccount(zulu_.ID), user_only, user_only}}) {
    SCOPED_TRACE(c.name);
    if (c.read) {
      EXPECT_EQ(ErrorOf(svc_->MySecurity(ctx_, c.p)), *c.read);
    } else {
      EXPECT_EQ(Must(svc_->MySecurity(ctx_, c.p)).User.ID, ada_);
    }
    EXPECT_EQ(ErrorOf(svc_->ChangeMyPassword(ctx_, c.p, kPassword, "a new long password")), c.change);
    EXPECT_EQ(ErrorOf(svc_->MyTOTPBegin(ctx_, c.p)), c.change);
    EXPECT_EQ(ErrorOf(svc_->MyTOTPDisable(ctx_, c.p)), c.change);
    EXPECT_EQ(ErrorOf(svc_->MyPasskeyBegin(ctx_, c.p)), c.change);
    EXPECT_EQ(ErrorOf(svc_->MyPasskeyDelete(ctx_, c.p, "none")), c.change);
  }
  EXPECT_EQ(CeremonyRows(), 0);
  EXPECT_TRUE(AuditRows(zulu_.ID, "user.").empty());
}

TEST_F(AccountSecurityTest, TheReadShowsMethodsAndTheRequirement) {
  RequireSecondFactor(zulu_.ID);
  PasskeyRow(ada_);
  const AccountSecurity mine = Must(svc_->MySecurity(ctx_, me_));
  EXPECT_EQ(mine.IdpName, "");
  EXPECT_EQ(mine.Passkeys.size(), 1u);
  EXPECT_TRUE(mine.PasskeysAllowed);
  EXPECT_TRUE(mine.SecondFactorRequired);

  InsertIdp(zulu_.ID, "idp-a");
  const std::string upstream = MakeIdpUser(zulu_.ID, "idp-a", {});
  const AccountSecurity theirs = Must(svc_->MySecurity(ctx_, Self(upstream, "")));
  EXPECT_EQ(theirs.IdpName, "idp-a");
  EXPECT_FALSE(theirs.PasskeysAllowed);
  EXPECT_FALSE(theirs.SecondFactorRequired);
  EXPECT_EQ(ErrorOf(svc_->MySecurity(ctx_, Self("nobody", ""))).Code, "not_found");
}

TEST_F(AccountSecurityTest, APasswordChangeEndsOtherWebSessionsOnly) {
  const std::string other = WebSession(zulu_.ID, ada_);
  const std::string entry = EntrySession(zulu_.ID, ada_);
  const std::string oidc = InsertOIDCSession(zulu_.ID, ada_);
  EXPECT_EQ(ErrorOf(svc_->ChangeMyPassword(ctx_, me_, kPassword, "short")),
            (Error{400, "weak_password", "the password needs at least 12 characters", "newPassword"}));
  Must(svc_->ChangeMyPassword(ctx_, me_, kPassword, "a new long password"));

  const sqlcgen::User row = Must(store().Org(zulu_.ID).GetUser(ctx_, ada_));
  EXPECT_TRUE(Must(secrets::CheckPassword("a new long password", row.PasswordHash.value_or(""))));
  EXPECT_EQ(row.UpdatedAt, now_ms_.load());
  EXPECT_EQ(Count("SELECT count(*) FROM user_sessions WHERE id = ?1 AND revoked_at IS NULL", {session_}), 1);
  EXPECT_EQ(Count("SELECT revoked_at FROM user_sessions WHERE id = ?1", {other}), now_ms_.load());
  EXPECT_EQ(Count("SELECT count(*) FROM entry_sessions WHERE id = ?1 AND revoked_at IS NULL", {entry}), 1);
  EXPECT_EQ(OIDCSessionState(zulu_.ID, oidc).substr(0, 1), "0");
  EXPECT_THAT(AuditRows(zulu_.ID, "user.password"),
              ElementsAre("user.password.change|user|" + ada_ + "|user|" + ada_ + "|{}"));

  InsertIdp(zulu_.ID, "idp-a");
  const std::string upstream = MakeIdpUser(zulu_.ID, "idp-a", {});
  EXPECT_EQ(ErrorOf(svc_->ChangeMyPassword(ctx_, Self(upstream, "s"), "x", "a new long password")),
            (Error{400, "not_local", "your password is managed by your identity provider", ""}));
}

TEST_F(AccountSecurityTest, TheSixthWrongPasswordIsRefusedEvenWhenRight) {
  const Error wrong{401, "invalid_credentials", "the current password is wrong", ""};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ErrorOf(svc_->ChangeMyPassword(ctx_, me_, "wrong", "a new long password")), wrong);
  EXPECT_EQ(ErrorOf(svc_->ChangeMyPassword(ctx_, me_, kPassword, "a new long password")),
            (Error{429, "rate_limited", "too many attempts", ""}));
  EXPECT_TRUE(Must(secrets::CheckPassword(kPassword, Must(store().Org(zulu_.ID).GetUser(ctx_, ada_)).PasswordHash.value_or(""))));
}

TEST_F(AccountSecurityTest, TOTPGoesThroughTheSessionsOwnCeremony) {
  const Error none{400, "no_enrollment", "start the TOTP setup first", ""};
  EXPECT_EQ(ErrorOf(svc_->MyTOTPConfirm(ctx_, me_, "123456")), none);
  const TOTPEnrollment e = Must(svc_->MyTOTPBegin(ctx_, me_));
  EXPECT_THAT(e.URL, ::testing::HasSubstr("ada%40example.test"));
  const std::string code = Code(e.Secret, NowS());
  // The same session id under another user is not this ceremony.
  const std::string bob = MakeLocalUser(zulu_.ID, "bob@example.test", kPassword);
  EXPECT_EQ(ErrorOf(svc_->MyTOTPConfirm(ctx_, Self(bob, session_), code)), none);
  Must(svc_->MyTOTPConfirm(ctx_, me_, code));
  EXPECT_TRUE(TOTPOn(ada_));
  EXPECT_FALSE(TOTPOn(bob));

  // A passkey registration begun afterwards replaces the pending key.
  Must(svc_->MyTOTPBegin(ctx_, me_));
  Must(svc_->MyPasskeyBegin(ctx_, me_));
  EXPECT_EQ(ErrorOf(svc_->MyTOTPConfirm(ctx_, me_, code)), none);

  Must(svc_->MyTOTPDisable(ctx_, me_));
  EXPECT_FALSE(TOTPOn(ada_));
  EXPECT_EQ(Count("SELECT totp_last_step FROM users WHERE id = ?1", {ada_}), 0);
  EXPECT_THAT(AuditRows(zulu_.ID, "user.totp"),
              ElementsAre("user.totp.enable|user|" + ada_ + "|user|" + ada_ + "|{}",
                          "user.totp.disable|user|" + ada_ + "|user|" + ada_ + "|{}"));
}

TEST_F(AccountSecurityTest, ARequiredSecondFactorKeepsTheLastOne) {
  RequireSecondFactor(zulu_.ID);
  EnableTOTPFor(zulu_.ID, ada_);
  const Error last{409, "last_factor", "your organization requires a second factor; add another one first", ""};
  EXPECT_EQ(ErrorOf(svc_->MyTOTPDisable(ctx_, me_)), last);
  EXPECT_TRUE(TOTPOn(ada_));

  const Authenticator key = Must(Authenticator::New(webauthn::kES256));
  const sqlcgen::UserPasskey added = Must(AddPasskey(me_, key));
  EXPECT_EQ(CeremonyRows(), 0);
  EXPECT_EQ(ErrorOf(svc_->MyPasskeyFinish(ctx_, me_, "Again", "{}")),
            (Error{400, "no_ceremony", "start the passkey registration first", ""}));
  Must(svc_->MyTOTPDisable(ctx_, me_));
  // One passkey and no TOTP: the guard answers before the id is looked at.
  EXPECT_EQ(ErrorOf(svc_->MyPasskeyDelete(ctx_, me_, "unknown")), last);
  EXPECT_EQ(ErrorOf(svc_->MyPasskeyDelete(ctx_, me_, added.ID)), last);

  // Without the requirement the same account may go down to nothing.
  Exec("UPDATE org_settings SET require_second_factor = 0 WHERE org_id = ?1", {zulu_.ID});
  EXPECT_EQ(ErrorOf(svc_->MyPasskeyDelete(ctx_, me_, "unknown")), *AsError(ErrNotFound("passkey")));
  Must(svc_->MyPasskeyDelete(ctx_, me_, added.ID));
  EXPECT_THAT(AuditRows(zulu_.ID, "user.passkey.delete"),
              ElementsAre("user.passkey.delete|user|" + ada_ + "|user|" + ada_ + "|{}"));

  // A provider's user may always remove the last passkey.
  RequireSecondFactor(zulu_.ID);
  InsertIdp(zulu_.ID, "idp-a");
  const std::string upstream = MakeIdpUser(zulu_.ID, "idp-a", {});
  Must(svc_->MyPasskeyDelete(ctx_, Self(upstream, "s"), PasskeyRow(upstream)));
}

}  // namespace
}  // namespace kestramar::core::testing
