// Superadmin passkeys: registration in "enroll" and "full", sign-in in
// "mfa" with the counter kept, the pending state across begins, the
// failure table and the last-factor guard of a removal. Responses come
// from the software authenticator of platform/webauthn.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/admin_sessions_testing.h"
#include "platform/base/encoding.h"
#include "platform/webauthn/testing/authenticator.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using webauthn::testing::Authenticator;
using webauthn::testing::ChallengeOf;

// The options JSON spells credential ids in this form, so a test can search its text for
// B64(key_.ID).
std::string B64(std::string_view raw) { return base::Base64Encode(raw, base::Base64::kUrlRaw); }

// The authenticator answers for this relying party. Its id and origin have to agree with those the
// service under test verifies against, or the successful registrations and logins below would
// fail.
const webauthn::RelyingParty kRP{"access.example.test", "Kestramar", "https://access.example.test"};

class AdminPasskeyTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the key would be made on a half-built fixture.
    if (HasFatalFailure()) return;
    key_ = Must(Authenticator::New(webauthn::kES256));
  }
  // Registers `key` in the session's stage.
  Result<AdminSessionInfo> Register(const authn::Principal& p, const Authenticator& key,
                                    const std::string& name = "Laptop") {
    // The challenge has to come from this very begin: finish checks the response against the
    // pending state that begin left on the session. A failure of any step is returned to the
    // caller, not asserted here.
    KM_ASSIGN_OR_RETURN(const std::string options, svc_->AdminPasskeyRegisterBegin(ctx_, p));
    KM_ASSIGN_OR_RETURN(const std::string challenge, ChallengeOf(options));
    KM_ASSIGN_OR_RETURN(const std::string body, key.Create(kRP, challenge));
    return svc_->AdminPasskeyRegisterFinish(ctx_, p, name, body);
  }
  // An assertion by `key` for the options of a login begin.
  std::string Assert(const Authenticator& key, const std::string& options) {
    return Must(key.Get(kRP, Must(ChallengeOf(options)), ""));
  }
  // "sign count|last used" of the account's passkey rows, oldest first.
  std::vector<std::string> UseOf(const std::string& admin) {
    // The count is read out of the stored credential JSON, not from a column of its own, so a
    // changed value shows that the login wrote the credential back. A row with no last use ends in
    // a bare "|".
    return db::testing::Rows(db_->Writer(),
                             "SELECT json_extract(credential, '$.signCount'), coalesce(last_used_at, '') "
                             "FROM superadmin_passkeys WHERE superadmin_id = ?1 ORDER BY created_at",
                             {admin});
  }
  // Tests set its Counter before an assertion to choose the sign count that the login reports.
  Authenticator key_;
};

// Follows one account through both ways to "full": enrolling its first factor, then proving that
// factor in a later session.
TEST_F(AdminPasskeyTest, RegistrationInEnrollPromotesAndThePasskeySignsInLater) {
  const std::string admin = MakeAdmin("root");
  const AdminSignIn s = SessionOf(admin, kAdminStageEnroll);
  const std::string options = Must(svc_->AdminPasskeyRegisterBegin(ctx_, s.p));
  EXPECT_THAT(options, HasSubstr(R"("residentKey":"preferred")"));
  EXPECT_THAT(options, HasSubstr(R"("userVerification":"preferred")"));
  const AdminSessionInfo info = Must(
      svc_->AdminPasskeyRegisterFinish(ctx_, s.p, "Work key", Must(key_.Create(kRP, Must(ChallengeOf(options))))));
  EXPECT_EQ(info.Stage, "full");
  EXPECT_EQ(info.Methods, (std::vector<std::string>{"passkey"}));
  ASSERT_EQ(info.Passkeys.size(), 1u);
  const sqlcgen::SuperadminPasskey row = info.Passkeys[0];
  EXPECT_EQ(row.Name, "Work key");
  EXPECT_EQ(row.CredentialID, key_.ID);
  // Promotion changes the session row and issues no new token, so the token from before the
  // registration now resolves as "full".
  EXPECT_EQ(Must(svc_->ResolveAdminSession(ctx_, s.token, kIP)).AdminStage, "full");
  // The order matters: the passkey is recorded first, then the sign-in that promoteAdminSession
  // writes. The method "passkey_enroll" tells this apart from proving an existing passkey, which
  // is recorded as "passkey" further down.
  EXPECT_THAT(AdminAudit(), ElementsAre(AuditIs({.action = "superadmin.passkey.add",
                                                 .actor = AdminActor(admin, "root"),
                                                 .target_type = "passkey",
                                                 .target_id = row.ID,
                                                 .details = R"({"name":"Work key"})"}),
                                        AuditIs({.action = "superadmin.login",
                                                 .target_id = admin,
                                                 .details = R"({"method":"passkey_enroll"})"})));

  // The next sign-in proves it; the counter and last use are stored.
  now_ms_ += 5'000;
  key_.Counter = 7;
  const AdminSignIn next = SessionOf(admin, kAdminStageMFA);
  const std::string login = Must(svc_->AdminPasskeyLoginBegin(ctx_, next.p));
  EXPECT_THAT(login, HasSubstr(B64(key_.ID)));
  // Unlike the registration options, which ask for "preferred", the login options leave the member
  // out altogether.
  EXPECT_THAT(login, Not(HasSubstr("userVerification")));
  EXPECT_EQ(Must(svc_->AdminPasskeyLoginFinish(ctx_, next.p, Assert(key_, login))).Stage, "full");
  EXPECT_THAT(UseOf(admin), ElementsAre("7|" + std::to_string(now_ms_.load())));
  EXPECT_EQ(AdminAudit().back().details, R"({"method":"passkey"})");
  // The promotion clears the column, and loadPending reads an empty column as a default state, so
  // the finished ceremony leaves nothing behind.
  EXPECT_EQ(Must(svc_->loadPending(ctx_, next.p.SessionID)), pendingState{});
}

// In "full" a registration adds a factor without being a sign-in: the stage stays, and the audit
// trail gets no "superadmin.login".
TEST_F(AdminPasskeyTest, RegistrationInFullExcludesEveryPasskeyAndKeepsTheStage) {
  const std::string admin = MakeAdmin("root", true);
  const AdminSignIn s = SessionOf(admin, kAdminStageFull);
  Must(Register(s.p, key_));
  const Authenticator second = Must(Authenticator::New(webauthn::kEdDSA));
  // A TOTP enrolment under way survives the registration's begin.
  const TOTPEnrollment totp = Must(svc_->AdminTOTPEnrollBegin(ctx_, s.p));
  const std::string options = Must(svc_->AdminPasskeyRegisterBegin(ctx_, s.p));
  // The match runs from the opening bracket of the list, so it also pins key_ as its first entry.
  EXPECT_THAT(options, HasSubstr(R"("excludeCredentials":[{"type":"public-key","id":")" +
                                 B64(key_.ID)));
  const pendingState pending = Must(svc_->loadPending(ctx_, s.p.SessionID));
  // The registration's begin adds its session data to the state it finds. A login begin replaces
  // the state, as the next test shows.
  EXPECT_EQ(pending.TOTPSecret, totp.Secret);
  EXPECT_TRUE(pending.WebAuthn);

  const AdminSessionInfo info = Must(svc_->AdminPasskeyRegisterFinish(
      ctx_, s.p, "Phone", Must(second.Create(kRP, Must(ChallengeOf(options))))));
  EXPECT_EQ(info.Stage, "full");
  EXPECT_EQ(info.Methods, (std::vector<std::string>{"totp", "passkey"}));
  EXPECT_EQ(info.Passkeys.size(), 2u);
  // No promotion happens in this stage, so the finish itself has to clear the state. The
  // unconfirmed TOTP secret goes with it.
  EXPECT_EQ(Must(svc_->loadPending(ctx_, s.p.SessionID)), pendingState{});
  EXPECT_THAT(AdminAuditActions(), ElementsAre("superadmin.passkey.add", "superadmin.passkey.add"));
  // The same authenticator again is refused by the database too.
  const std::string again = Must(svc_->AdminPasskeyRegisterBegin(ctx_, s.p));
  // The software authenticator is handed the relying party and the challenge but not the exclude
  // list, so it answers again and the duplicate gets as far as finish.
  EXPECT_EQ(ErrorOf(svc_->AdminPasskeyRegisterFinish(ctx_, s.p, "Again",
                                                     Must(second.Create(kRP, Must(ChallengeOf(again)))))),
            (Error{409, "passkey_exists", "this passkey is already registered", ""}));
}

TEST_F(AdminPasskeyTest, TheLoginBeginDropsATOTPEnrolmentAndUnreadableRowsGiveNoCredential) {
  const std::string admin = MakeAdmin("root");
  Must(Register(SessionOf(admin, kAdminStageEnroll).p, key_));
  AddPasskey(admin, R"({"not":"a credential"})");
  const AdminSignIn s = SessionOf(admin, kAdminStageMFA);
  // Writes the state directly, since what matters here is a leftover secret on an "mfa" session,
  // however it came there.
  Must(store().Write(ctx_, [&](store::Tx& tx) {
    return svc_->savePending(ctx_, tx, s.p.SessionID, {.TOTPSecret = "PENDING", .WebAuthn = std::nullopt});
  }));
  const std::string options = Must(svc_->AdminPasskeyLoginBegin(ctx_, s.p));
  key_.Counter = 2;
  const pendingState pending = Must(svc_->loadPending(ctx_, s.p.SessionID));
  // The login begin stores a fresh state holding its own session data alone, so the leftover
  // secret is gone.
  EXPECT_EQ(pending.TOTPSecret, "");
  ASSERT_TRUE(pending.WebAuthn);
  // Only the decoded credential is offered.
  EXPECT_EQ(Must(webauthn::DecodeSession(*pending.WebAuthn)).AllowedCredentials,
            std::vector<std::string>{key_.ID});
  EXPECT_EQ(Must(svc_->AdminPasskeyLoginFinish(ctx_, s.p, Assert(key_, options))).Stage, "full");

  // An account whose only row does not decode has nothing to offer.
  const std::string broken = MakeAdmin("broken");
  AddPasskey(broken, R"({"not":"a credential"})");
  // The answer depends on credentials that decode, not on rows: one unreadable row counts as no
  // passkey here, whereas the removal guard does count it.
  EXPECT_EQ(ErrorOf(svc_->AdminPasskeyLoginBegin(ctx_, SessionOf(broken, kAdminStageMFA).p)),
            (Error{400, "no_passkey", "no passkey registered", ""}));
}

// Walks the refusals in the order the service checks them: stage, then a started ceremony, then
// the response itself. The closing checks show that the stage, the passkeys and the audit trail
// are as before.
TEST_F(AdminPasskeyTest, RefusedStepsAnswerByTheTableAndWriteNothing) {
  const std::string admin = MakeAdmin("root");
  Must(Register(SessionOf(admin, kAdminStageEnroll).p, key_));
  // Taken after the setup registration, which writes audit records of its own.
  const std::size_t audited = AdminAudit().size();
  const Authenticator stranger = Must(Authenticator::New(webauthn::kES256));
  const Error no_pending{403, "wrong_stage", "no second factor pending", ""};
  const Error first{403, "wrong_stage", "complete the second factor first", ""};

  const authn::Principal mfa = SessionOf(admin, kAdminStageMFA).p;
  const authn::Principal full = SessionOf(admin, kAdminStageFull).p;
  const authn::Principal enroll = SessionOf(admin, kAdminStageEnroll).p;
  EXPECT_EQ(ErrorOf(svc_->AdminPasskeyLoginBegin(ctx_, full)), no_pending);
  // The body "{}" and the id "pk" below are never judged, because the stage is checked first.
  EXPECT_EQ(ErrorOf(svc_->AdminPasskeyLoginFinish(ctx_, enroll, "{}")), no_pending);
  EXPECT_EQ(ErrorOf(svc_->AdminPasskeyRegisterBegin(ctx_, mfa)), first);
  EXPECT_EQ(ErrorOf(svc_->AdminPasskeyRegisterFinish(ctx_, mfa, "x", "{}")), first);
  EXPECT_EQ(ErrorOf(svc_->AdminPasskeyDelete(ctx_, mfa, "pk")), first);
  // "enroll" may register a passkey but not remove one; removal needs "full".
  EXPECT_EQ(ErrorOf(svc_->AdminPasskeyDelete(ctx_, enroll, "pk")), first);

  // Finishes without their begin.
  EXPECT_EQ(ErrorOf(svc_->AdminPasskeyLoginFinish(ctx_, mfa, "{}")),
            (Error{400, "no_ceremony", "start the passkey login first", ""}));
  EXPECT_EQ(ErrorOf(svc_->AdminPasskeyRegisterFinish(ctx_, full, "x", "{}")),
            (Error{400, "no_ceremony", "start the passkey registration first", ""}));

  // Assertions: unparsable, by an unknown key, for another challenge.
  const std::string login = Must(svc_->AdminPasskeyLoginBegin(ctx_, mfa));
  struct Case {
    std::string name, body, message;
  };
  // The stranger signs the right challenge with a credential the account does not have; key_ is
  // the right credential signing a challenge that was never issued. Both get the same message, so
  // the answer does not tell which check failed.
  for (const Case& c : {Case{"garbage", "{", "invalid passkey response"},
                        Case{"unknown key", Must(stranger.Get(kRP, Must(ChallengeOf(login)), "")),
                             "passkey verification failed"},
                        Case{"other challenge", Must(key_.Get(kRP, std::string(32, 'x'), "")),
                             "passkey verification failed"}}) {
    EXPECT_EQ(ErrorOf(svc_->AdminPasskeyLoginFinish(ctx_, mfa, c.body)), (Error{401, "invalid_passkey", c.message, ""}))
        << c.name;
  }
  // Registrations: unparsable, for another challenge.
  const std::string reg = Must(svc_->AdminPasskeyRegisterBegin(ctx_, full));
  // A refused registration answers 400, where a refused assertion answers 401.
  for (const Case& c : {Case{"garbage", "{", "invalid registration response"},
                        Case{"other challenge", Must(stranger.Create(kRP, std::string(32, 'x'))),
                             "passkey verification failed"}}) {
    EXPECT_EQ(ErrorOf(svc_->AdminPasskeyRegisterFinish(ctx_, full, "x", c.body)),
              (Error{400, "invalid_passkey", c.message, ""}))
        << c.name;
  }
  // The row text begins with the stage, so its first four characters show that no refused
  // assertion promoted the session.
  EXPECT_EQ(SessionRow(mfa.SessionID).at(0).substr(0, 4), "mfa|");
  EXPECT_EQ(Count("SELECT count(*) FROM superadmin_passkeys WHERE superadmin_id = ?1", {admin}), 1);
  EXPECT_EQ(AdminAudit().size(), audited);
}

TEST_F(AdminPasskeyTest, RemovalKeepsALastFactor) {
  const Error last{409, "last_factor", "set up TOTP or another passkey before removing the last passkey", ""};
  struct Case {
    std::string name;
    bool totp;
    int passkeys;  // rows that do not decode: they count all the same
    bool unknown_id;
    std::optional<Error> want;
  };
  // The guard looks at what would remain. With TOTP on, one passkey may go; with TOTP off, one of
  // two may go, but not the only one. The last case has both faults, an unknown id and a sole
  // passkey, and answers "last_factor" because the guard runs before the lookup.
  for (const Case& c : {Case{"only passkey, TOTP on", true, 1, false, std::nullopt},
                        Case{"only passkey, TOTP off", false, 1, false, last},
                        Case{"one of two, TOTP off", false, 2, false, std::nullopt},
                        Case{"unknown id", false, 2, true, *AsError(ErrNotFound("passkey"))},
                        Case{"unknown id, guard first", false, 1, true, last}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own account, so its passkey count starts at zero.
    const std::string admin = MakeAdmin("admin " + c.name, c.totp);
    std::string id;
    // id ends up as the row added last, so with two passkeys the newer one is removed.
    for (int i = 0; i < c.passkeys; ++i) id = AddPasskey(admin);
    const authn::Principal p = SessionOf(admin, kAdminStageFull).p;
    const std::size_t audited = AdminAudit().size();
    const Status got = svc_->AdminPasskeyDelete(ctx_, p, c.unknown_id ? "pk-none" : id);
    const auto left = Count("SELECT count(*) FROM superadmin_passkeys WHERE superadmin_id = ?1", {admin});
    // A case without an expected error is one where the removal goes through.
    if (!c.want) {
      Must(got);
      EXPECT_EQ(left, c.passkeys - 1);
      EXPECT_THAT(AdminAudit().back(), AuditIs({.action = "superadmin.passkey.delete",
                                                .actor = AdminActor(admin, p.Name),
                                                .target_type = "passkey",
                                                .target_id = id}));
    } else {
      EXPECT_EQ(ErrorOf(got), *c.want);
      EXPECT_EQ(left, c.passkeys);
      EXPECT_EQ(AdminAudit().size(), audited);
    }
  }
}

}  // namespace
}  // namespace kestramar::core::testing
