// TOTP: the code check against oathtool at fixed instants, the sign-in
// step with its limit and replay guard, and the enrolment during sign-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/core/login_testing.h"

namespace kestramar::core::testing {
namespace {

// Divides by 30 without a remainder, so moving by 30 seconds always lands on the first second of
// another step.
constexpr std::int64_t kAt = 1'700'000'010;  // the first second of step 56,666,667

// Compares the returned step number and not just success, because the replay guard relies on it: a
// code of the step before must yield 56,666,666, not the current 56,666,667.
TEST(CheckTOTPTest, TheNeighbouringStepsPassAndNoFurther) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  const base::TimePoint now = base::FromUnixMillis(kAt * 1000);
  const std::int64_t step = kAt / 30;
  struct Case {
    int offset_steps;
    std::optional<std::int64_t> want;
  };
  for (const Case& c : {Case{0, step}, Case{-1, step - 1}, Case{1, step + 1}, Case{-2, std::nullopt},
                        Case{2, std::nullopt}}) {
    SCOPED_TRACE(c.offset_steps);
    // Only the instant of the code moves; `now` stays at kAt, so the offset is the distance
    // between the two.
    const std::string code = Code(secret, kAt + 30 * c.offset_steps);
    EXPECT_EQ(checkTOTP(secret, code, now), c.want);
  }
  const std::string right = Code(secret, kAt);
  // Wrong in shape: empty, seven digits, five digits, and six characters with a letter among them.
  for (const std::string& bad : {std::string(""), right + "0", right.substr(1), std::string("12345a")}) {
    EXPECT_EQ(checkTOTP(secret, bad, now), std::nullopt) << bad;
  }
  // The code is right for the other secret, but "!" is no base32 character, so decoding fails and
  // nothing is compared.
  EXPECT_EQ(checkTOTP("not base32!", right, now), std::nullopt);
}

// Signs one local user in through the test browser: Password() opens the ceremony, and TOTP()
// answers its second-factor stage.
class TOTPTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would work on an unfinished fixture.
    if (HasFatalFailure()) return;
    // The tests compute their codes from kAt, so the fixture's time has to stand at the same
    // instant.
    now_ms_ = kAt * 1000;
    user_ = MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");
  }
  // Signs in with the password up to the next stage.
  std::string Password() {
    return Must(svc_->LoginPassword(Browser(), kIP, kUA,
                                    {.Email = "ada@example.test", .Password = "correct horse battery"}))
        .Step;
  }
  Result<LoginStep> TOTP(const std::string& code) { return svc_->LoginTOTP(Browser(), code, kIP, kUA); }
  std::string user_;
};

TEST_F(TOTPTest, ACodeWorksOnceAndAnOlderOneNotAfterANewerOne) {
  EnableTOTPFor(zulu_.ID, user_);
  EXPECT_EQ(Password(), "second_factor");
  const LoginStep step = Must(TOTP(Code(kSecret, kAt)));
  EXPECT_EQ(step.Step, "done");
  EXPECT_EQ(WebSessionsOf(zulu_.ID, user_).size(), 1u);
  EXPECT_NE(WebSessionsOf(zulu_.ID, user_)[0].find("[\"pwd\",\"otp\",\"mfa\"]"), std::string::npos);
  // The accepted step, 56,666,667, is what the refusals below are measured against.
  EXPECT_EQ(Count("SELECT totp_last_step FROM users WHERE id = ?1", {user_}), kAt / 30);

  const Error reused{401, "code_reused", "this code was already used", ""};
  // The code of kAt - 30 still lies within the steps checkTOTP tries. It is the stored, newer step
  // that refuses it, hence "code_reused" and not "invalid_code".
  for (const std::int64_t at : {kAt, kAt - 30}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Password(), "second_factor");
    EXPECT_EQ(ErrorOf(TOTP(Code(kSecret, at))), reused);
  }
  // Neither refusal counted: five wrong codes still fit.
  EXPECT_FALSE(ServiceLimiters().factorLimiter.full(factorKey(user_), limit_clock_->Now()));
}

TEST_F(TOTPTest, TheSixthWrongCodeIsRefusedEvenWhenRight) {
  EnableTOTPFor(zulu_.ID, user_);
  EXPECT_EQ(Password(), "second_factor");
  const std::string right = Code(kSecret, kAt);
  // Keeps the wrong code different from the current one, whatever kSecret yields.
  const std::string wrong = right == "000000" ? "111111" : "000000";
  // One password sign-in serves all five tries: a wrong code leaves the ceremony at its
  // second-factor stage.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ErrorOf(TOTP(wrong)), (Error{401, "invalid_code", "invalid code", ""}));
  EXPECT_EQ(ErrorOf(TOTP(right)).Code, "rate_limited");
  // Enrolment shares the limit.
  EXPECT_EQ(ErrorOf(svc_->enableTOTP(ctx_, zulu_.ID, user_, kSecret, right, {})).Code, "rate_limited");
}

TEST_F(TOTPTest, AUserWithoutAUsableSecretGetsInvalidCodeUncounted) {
  const std::string code = Code(kSecret, kAt);
  // TOTP off; then a secret sealed for another user, which does not open.
  for (const db::Value& sealed :
       {db::Value(), db::ToBlobValue(store().Box.Seal(kSecret, totpSealBinding("another-user")))}) {
    // A single parameter sets both columns: null turns TOTP off and clears the secret, while a
    // blob turns it on with that secret.
    Exec("UPDATE users SET totp_enabled_at = CASE WHEN ?1 IS NULL THEN NULL ELSE 1 END, totp_secret_enc = ?1 "
         "WHERE id = ?2",
         {sealed, user_});
    // Six tries are one more than the limit lets through, so if these refusals were counted, the
    // last would be "rate_limited".
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(ErrorOf(svc_->checkUserTOTP(ctx_, zulu_.ID, user_, code)).Code, "invalid_code");
    }
  }
  // No entry was made for the user at all, so full() does not create one by asking.
  EXPECT_EQ(ServiceLimiters().factorLimiter.keys(), 0u);
}

TEST_F(TOTPTest, TwoSignInsWithOneCodeLetExactlyOneThrough) {
  EnableTOTPFor(zulu_.ID, user_);
  const std::string code = Code(kSecret, kAt);
  // Holds both threads until each is ready, so that their checks overlap as far as possible. The
  // expected outcome is the same in whichever order they run.
  std::latch start(2);
  Status results[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      // Calls the check itself, without a browser ceremony, so the two threads compete for nothing
      // but the user's stored step.
      results[i] = svc_->checkUserTOTP(ctx_, zulu_.ID, user_, code);
    });
  }
  for (auto& t : threads) t.join();
  // Read after both joins, so the results need no lock.
  const int passed = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
  EXPECT_EQ(passed, 1);
  for (const Status& r : results) {
    if (!r) {
      // The loser must fail on the stored step; another error would mean that the write itself
      // broke down under the race.
      EXPECT_EQ(ErrorOf(r).Code, "code_reused");
    }
  }
}

TEST_F(TOTPTest, EnrolmentDuringSignInTurnsTOTPOnAndTheConfirmingCodeIsUsedUp) {
  RequireSecondFactor(zulu_.ID);
  EXPECT_EQ(Password(), "enroll");
  // The stage is checked before the code, so the answer is 403 and no attempt is counted.
  EXPECT_EQ(ErrorOf(TOTP(Code(kSecret, kAt))), (Error{403, "wrong_stage", "no second factor pending", ""}));
  // No secret is pending yet, so the code is not looked at.
  EXPECT_EQ(ErrorOf(svc_->LoginEnrollTOTPConfirm(Browser(), "123456", kIP, kUA)),
            (Error{400, "no_enrollment", "start the TOTP setup first", ""}));

  const TOTPEnrollment first = Must(svc_->LoginEnrollTOTPBegin(Browser()));
  const TOTPEnrollment e = Must(svc_->LoginEnrollTOTPBegin(Browser()));  // replaces the first
  ASSERT_NE(first.Secret, e.Secret);
  // 20 random bytes make exactly 32 characters, with no padding.
  EXPECT_THAT(e.Secret, ::testing::MatchesRegex("[A-Z2-7]{32}"));
  EXPECT_EQ(e.URL, "otpauth://totp/Kestramar%20access.example.test:ada%40example.test?secret=" + e.Secret +
                       "&issuer=Kestramar%20access.example.test&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(Must(svc_->loadCeremony(ctx_, CeremonyOf())).TOTPSecret, e.Secret);

  // A wrong code (here: one of the replaced secret) is refused on "code".
  const Error wrong = ErrorOf(svc_->LoginEnrollTOTPConfirm(Browser(), Code(first.Secret, kAt), kIP, kUA));
  // Unlike at sign-in, the error names the field "code", the last member here.
  EXPECT_EQ(wrong, (Error{400, "invalid_code", "invalid code", "code"}));
  // One row still without an enabling time: the refused code has left TOTP off.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = ?1 AND totp_enabled_at IS NULL", {user_}), 1);

  // oathtool takes the key's secret as it stands.
  const std::string code = Code(e.Secret, kAt);
  const LoginStep done = Must(svc_->LoginEnrollTOTPConfirm(Browser(), code, kIP, kUA));
  EXPECT_EQ(done.Step, "done");
  EXPECT_THAT(AuditRows(zulu_.ID, "user.totp"),
              ::testing::ElementsAre("user.totp.enable|user|" + user_ + "|user|" + user_ + "|{}"));
  EXPECT_THAT(AuditRows(zulu_.ID, "user.login"),
              ::testing::ElementsAre(::testing::HasSubstr("\"method\":\"totp_enroll\"")));

  // The secret opens under its own user's binding only.
  const db::Bytes sealed = Must(store().Org(zulu_.ID).GetUser(ctx_, user_)).TOTPSecretEnc;
  ASSERT_TRUE(sealed);
  // The record holds the secret of the second enrolment, the one that was confirmed.
  EXPECT_EQ(Must(store().Box.Open(*sealed, totpSealBinding(user_))), e.Secret);
  EXPECT_FALSE(store().Box.Open(*sealed, totpSealBinding("another-user")));

  // The next sign-in cannot reuse the confirming code; the next step's can.
  EXPECT_EQ(Password(), "second_factor");
  EXPECT_EQ(ErrorOf(TOTP(code)).Code, "code_reused");
  // Step 56,666,668 is one ahead of the unmoved clock, so checkTOTP takes it, and it is later than
  // the stored step, so the replay guard does too.
  EXPECT_EQ(Must(TOTP(Code(e.Secret, kAt + 30))).Step, "done");
}

}  // namespace
}  // namespace kestramar::core::testing
