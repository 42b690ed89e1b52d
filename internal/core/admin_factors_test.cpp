// Superadmin TOTP: verification in stage "mfa" with its limit and replay
// guard, enrolment in "enroll" and "full", the stage rules of the factor
// operations and the last-factor guard. Codes come from oathtool at fixed
// instants.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/admin_sessions_testing.h"
#include "internal/core/limiter.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::int64_t kAt = 1'700'000'010;  // the first second of step 56,666,667
// kAt is a multiple of 30, so kAt + 30 * n falls exactly n steps away from kStep.
constexpr std::int64_t kStep = kAt / 30;

// Fixes the clock at kAt, so that codes computed for chosen instants land in known steps and the
// stored times can be compared exactly.
class AdminTOTPTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    now_ms_ = kAt * 1000;
  }
  // `at_s` chooses the instant of the code and not the time of the check, which stays at now_ms_.
  // A code from a neighbouring step is thus had without moving the clock.
  Result<AdminSessionInfo> Verify(const authn::Principal& p, std::int64_t at_s) {
    return svc_->AdminVerifyTOTP(ctx_, p, Code(kSecret, at_s));
  }
  std::int64_t LastStep(const std::string& admin) {
    return Count("SELECT totp_last_step FROM superadmins WHERE id = ?1", {admin});
  }
  // Whether the session's pending state is null, and its stage.
  std::vector<std::string> StageAndPending(const std::string& session) {
    // Each row comes back as one text with its columns joined by a bar: "mfa|1" is stage "mfa"
    // with a null pending state.
    return db::testing::Rows(db_->Writer(),
                             "SELECT stage, pending_state IS NULL FROM superadmin_sessions WHERE id = ?1",
                             {session});
  }
  const Error reused_{401, "code_reused", "this code was already used", ""};
  const Error invalid_{401, "invalid_code", "invalid code", ""};
};

TEST_F(AdminTOTPTest, VerificationPromotesTheSessionAndRecordsTheSignIn) {
  const std::string admin = MakeAdmin("root", true);
  const AdminSignIn s = SessionOf(admin, kAdminStageMFA);
  const AdminSessionInfo info = Must(Verify(s.p, kAt));
  EXPECT_EQ(info.Stage, "full");
  EXPECT_EQ(info.Methods, (std::vector<std::string>{"totp"}));
  // Resolving the token again shows that the promotion was stored and is not just in the returned
  // info.
  EXPECT_EQ(Must(svc_->ResolveAdminSession(ctx_, s.token, kIP)).AdminStage, "full");
  // The last value is the session's new end, eight hours or 28,800,000 ms after the promotion.
  EXPECT_THAT(SessionRow(s.p.SessionID), ElementsAre(Row("full", now_ms_, now_ms_, now_ms_ + 8 * 3'600'000)));
  EXPECT_EQ(Count("SELECT last_login_at FROM superadmins WHERE id = ?1", {admin}), now_ms_.load());
  EXPECT_EQ(LastStep(admin), kStep);
  EXPECT_THAT(AdminAudit(), ElementsAre(AuditIs({.action = "superadmin.login",
                                                 .actor = AdminActor(admin, "root"),
                                                 .target_type = "superadmin",
                                                 .target_id = admin,
                                                 .details = R"({"method":"totp"})"})));
}

TEST_F(AdminTOTPTest, NeighbouringStepsPassOnceEachAndOlderStepsNoMore) {
  const std::string admin = MakeAdmin("root", true);
  struct Case {
    int offset_steps;
    std::optional<Error> want;  // none: promoted
  };
  // In this order: two steps away fails; the previous, current and next
  // step each work once; then the current and previous codes are used up.
  for (const Case& c : {Case{-2, invalid_}, Case{2, invalid_}, Case{-1, std::nullopt}, Case{-1, reused_},
                        Case{0, std::nullopt}, Case{1, std::nullopt}, Case{0, reused_}, Case{-1, reused_}}) {
    SCOPED_TRACE(c.offset_steps);
    // Each case needs a session of its own, because a promoted one would be refused for its stage.
    // The account stays the same, so the stored step carries over from case to case, and the eight
    // attempts stay within the limit of ten.
    const AdminSignIn s = SessionOf(admin, kAdminStageMFA);
    // The accepted offsets -1, 0 and 1 raise the stored step to kStep - 1, kStep and kStep + 1.
    // After that, offsets 0 and -1 lie below it and count as reused.
    auto r = Verify(s.p, kAt + 30 * c.offset_steps);
    if (!c.want) {
      EXPECT_EQ(Must(r).Stage, "full");
    } else {
      EXPECT_EQ(ErrorOf(r), *c.want);
      // A refused code leaves the session where it was, so the user can try another.
      EXPECT_THAT(StageAndPending(s.p.SessionID), ElementsAre("mfa|1"));
    }
  }
  // The highest accepted step stays; the refused codes after it do not lower it.
  EXPECT_EQ(LastStep(admin), kStep + 1);
}

TEST_F(AdminTOTPTest, TheEleventhAttemptIsRefusedEvenWhenRight) {
  const std::string admin = MakeAdmin("root", true);
  const AdminSignIn s = SessionOf(admin, kAdminStageMFA);
  const std::string right = Code(kSecret, kAt);
  // Makes sure that the wrong code differs from the right one, even should that happen to be
  // 000000.
  const std::string wrong = right == "000000" ? "111111" : "000000";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ErrorOf(svc_->AdminVerifyTOTP(ctx_, s.p, wrong)), invalid_) << i;
  // The code is right and unused, so only the limit can be what refuses it.
  EXPECT_EQ(ErrorOf(svc_->AdminVerifyTOTP(ctx_, s.p, right)), (Error{429, "rate_limited", "too many attempts", ""}));
  // An account without TOTP answers like a wrong code.
  const AdminSignIn bare = SessionOf(MakeAdmin("bare", false, 1), kAdminStageMFA);
  // Another account has its own count of attempts, so the answer is 401 and not 429.
  EXPECT_EQ(ErrorOf(svc_->AdminVerifyTOTP(ctx_, bare.p, right)), invalid_);
}

TEST_F(AdminTOTPTest, EnrolmentInStageEnrollPromotesAndItsCodeCannotSignIn) {
  const std::string admin = MakeAdmin("root");
  const AdminSignIn s = SessionOf(admin, kAdminStageEnroll);
  EXPECT_EQ(ErrorOf(svc_->AdminTOTPEnrollConfirm(ctx_, s.p, "123456")),
            (Error{400, "no_enrollment", "start the TOTP enrollment first", ""}));

  // A passkey ceremony under way survives the begin.
  Must(store().Write(ctx_, [&](store::Tx& tx) {
    // Any text will do as ceremony data, since this test only looks at whether it is kept.
    return svc_->savePending(ctx_, tx, s.p.SessionID, {.TOTPSecret = "", .WebAuthn = R"({"challenge":"c"})"});
  }));
  const TOTPEnrollment e = Must(svc_->AdminTOTPEnrollBegin(ctx_, s.p));
  // Base32 carries five bits a character, so 32 characters make a 160-bit key.
  EXPECT_EQ(e.Secret.size(), 32u);
  EXPECT_THAT(e.URL, HasSubstr("otpauth://totp/Kestramar%20access.example.test:root?secret=" + e.Secret));
  EXPECT_EQ(Must(svc_->loadPending(ctx_, s.p.SessionID)),
            (pendingState{.TOTPSecret = e.Secret, .WebAuthn = R"({"challenge":"c"})"}));

  const std::string code = Code(e.Secret, kAt);
  // The failed confirm must not use up the pending key: the right code passes right after it.
  EXPECT_EQ(ErrorOf(svc_->AdminTOTPEnrollConfirm(ctx_, s.p, code == "000000" ? "111111" : "000000")),
            (Error{400, "invalid_code", "invalid code", "code"}));
  const AdminSessionInfo info = Must(svc_->AdminTOTPEnrollConfirm(ctx_, s.p, code));
  EXPECT_EQ(info.Stage, "full");
  EXPECT_EQ(info.Methods, (std::vector<std::string>{"totp"}));
  // Promotion leaves the pending state null, so the key and the ceremony data are both gone from
  // the session.
  EXPECT_THAT(StageAndPending(s.p.SessionID), ElementsAre("full|1"));
  // Opening the stored secret shows that sealing and opening use the same binding.
  EXPECT_EQ(Must(svc_->totpSecret(info.Superadmin)), e.Secret);
  EXPECT_EQ(info.Superadmin.TOTPEnabledAt, now_ms_.load());
  EXPECT_THAT(AdminAudit(), ElementsAre(AuditIs({.action = "superadmin.totp.enable", .target_id = admin}),
                                        AuditIs({.action = "superadmin.login",
                                                 .actor = AdminActor(admin, "root"),
                                                 .details = R"({"method":"totp_enroll"})"})));

  // The confirming code is used up for sign-in.
  const AdminSignIn next = SessionOf(admin, kAdminStageMFA);
  EXPECT_EQ(ErrorOf(svc_->AdminVerifyTOTP(ctx_, next.p, code)), reused_);
}

TEST_F(AdminTOTPTest, EnrolmentInStageFullReplacesTheKeyAndKeepsTheStage) {
  const std::string admin = MakeAdmin("root", true);
  const AdminSignIn s = SessionOf(admin, kAdminStageFull);
  const TOTPEnrollment e = Must(svc_->AdminTOTPEnrollBegin(ctx_, s.p));
  Must(svc_->AdminTOTPEnrollConfirm(ctx_, s.p, Code(e.Secret, kAt)));
  // The pending state is not null here but holds an empty state: without a promotion, the confirm
  // saves a default pendingState.
  EXPECT_THAT(StageAndPending(s.p.SessionID), ElementsAre("full|0"));
  EXPECT_EQ(Must(svc_->loadPending(ctx_, s.p.SessionID)), pendingState{});
  const sqlcgen::Superadmin row = Must(store().Instance().GetSuperadmin(ctx_, admin));
  EXPECT_EQ(Must(svc_->totpSecret(row)), e.Secret);
  // No superadmin.login entry, since a session already in "full" does not sign in again.
  EXPECT_THAT(AdminAuditActions(), ElementsAre("superadmin.totp.enable"));
}

TEST_F(AdminTOTPTest, EachOperationRefusesTheWrongStage) {
  const std::string admin = MakeAdmin("root", true);
  const Error no_pending{403, "wrong_stage", "no second factor pending", ""};
  const Error first{403, "wrong_stage", "complete the second factor first", ""};
  const authn::Principal mfa = SessionOf(admin, kAdminStageMFA).p;
  const std::string code = Code(kSecret, kAt);
  for (std::string_view stage : {kAdminStageEnroll, kAdminStageFull}) {
    // The code is valid at this instant, so the refusal can only come from the stage.
    EXPECT_EQ(ErrorOf(svc_->AdminVerifyTOTP(ctx_, SessionOf(admin, stage).p, code)), no_pending) << stage;
  }
  EXPECT_EQ(ErrorOf(svc_->AdminTOTPEnrollBegin(ctx_, mfa)), first);
  EXPECT_EQ(ErrorOf(svc_->AdminTOTPEnrollConfirm(ctx_, mfa, code)), first);
  EXPECT_EQ(ErrorOf(svc_->AdminTOTPDisable(ctx_, mfa)), first);
  // Enrolment is open to stage "enroll" but removal is not, so the disable is refused there with
  // the same error as in "mfa".
  EXPECT_EQ(ErrorOf(svc_->AdminTOTPDisable(ctx_, SessionOf(admin, kAdminStageEnroll).p)), first);
  // None of them wrote anything or used up a code.
  EXPECT_EQ(LastStep(admin), 0);
  EXPECT_THAT(AdminAudit(), ::testing::IsEmpty());
}

TEST_F(AdminTOTPTest, TOTPGoesOnlyWhileAPasskeyStays) {
  const std::string admin = MakeAdmin("root", true);
  const authn::Principal p = SessionOf(admin, kAdminStageFull).p;
  // TOTP is on and there is no passkey row, so disabling it would leave the account without a
  // factor.
  EXPECT_EQ(ErrorOf(svc_->AdminTOTPDisable(ctx_, p)),
            (Error{409, "last_factor", "register a passkey before disabling TOTP", ""}));
  // A passkey whose credential no longer decodes still counts.
  AddPasskey(admin, R"({"not":"a credential"})");
  Must(svc_->AdminTOTPDisable(ctx_, p));
  const sqlcgen::Superadmin row = Must(store().Instance().GetSuperadmin(ctx_, admin));
  EXPECT_FALSE(row.TOTPEnabledAt);
  // The query selects the IS NULL test itself, so 1 means that the sealed secret is gone, not just
  // switched off.
  EXPECT_EQ(Count("SELECT totp_secret_enc IS NULL FROM superadmins WHERE id = ?1", {admin}), 1);
  // The methods follow the passkey rows as well, so the undecodable one is still listed.
  EXPECT_EQ(Must(svc_->AdminSession(ctx_, p)).Methods, (std::vector<std::string>{"passkey"}));
  EXPECT_THAT(AdminAudit(), ElementsAre(AuditIs({.action = "superadmin.totp.disable",
                                                 .actor = AdminActor(admin, "root"),
                                                 .target_type = "superadmin",
                                                 .target_id = admin})));
}

}  // namespace
}  // namespace kestramar::core::testing
