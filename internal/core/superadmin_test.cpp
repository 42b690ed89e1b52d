// Superadmin setup with the one-time token, the password sign-in with its
// limits, and the accounts (creation, deletion with the last-factor guard,
// password change).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/core/admin_sessions_testing.h"
#include "internal/core/limiter.h"
#include "internal/core/service_options.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SetupTest : public AdminTest {
 protected:
  Result<AdminSessionResult> RunSetup(Service& svc, const std::string& token, const std::string& password,
                                      const std::string& username = "root") {
    return svc.Setup(ctx_, token, username, password, kIP, kUA);
  }
};

TEST_F(SetupTest, TheTokenCreatesTheFirstAccountInStageEnroll) {
  const std::string token = Must(svc_->PrepareSetupToken(ctx_));
  ASSERT_TRUE(token.starts_with("kmr_setup_")) << token;

  const Error invalid{403, "invalid_setup_token", "invalid setup token", ""};
  EXPECT_EQ(ErrorOf(RunSetup(*svc_, token + "x", kPassword)), invalid);
  // Counted in bytes: 11 ASCII bytes are too few, four three-byte
  // characters are enough.
  EXPECT_EQ(ErrorOf(RunSetup(*svc_, token, "elevenbytes")),
            (Error{400, "weak_password", "password must have at least 12 characters", "password"}));
  const AdminSessionResult r = Must(RunSetup(*svc_, token + "\n", "\u20ac\u20ac\u20ac\u20ac"));

  EXPECT_TRUE(r.Token.starts_with("kmr_adm_")) << r.Token;
  EXPECT_EQ(r.Info.Stage, "enroll");
  EXPECT_EQ(r.Info.Superadmin.Username, "root");
  EXPECT_THAT(r.Info.Methods, IsEmpty());
  const authn::Principal p = Must(svc_->ResolveAdminSession(ctx_, r.Token, kIP));
  EXPECT_EQ(p.AdminStage, "enroll");
  EXPECT_THAT(SessionRow(p.SessionID), ElementsAre(Row("enroll", now_ms_, now_ms_, now_ms_ + 600'000)));
  EXPECT_TRUE(Must(CheckPassword("\u20ac\u20ac\u20ac\u20ac", r.Info.Superadmin.PasswordHash)));
  EXPECT_EQ(r.Info.Superadmin.WebAuthnUserID->size(), 64u);
  EXPECT_EQ(Count("SELECT count(*) FROM instance_secrets WHERE name = 'setup_token'"), 0);
  EXPECT_THAT(AdminAudit(),
              ElementsAre(AuditIs({.action = "instance.setup",
                                   .actor = AdminActor(r.Info.Superadmin.ID, "root"),
                                   .target_type = "superadmin",
                                   .target_id = r.Info.Superadmin.ID})));

  // Done: answered before the token is looked at, even a wrong one.
  EXPECT_FALSE(Must(svc_->SetupRequired(ctx_)));
  const Error done{409, "setup_done", "setup has already been completed", ""};
  EXPECT_EQ(ErrorOf(RunSetup(*svc_, token, kPassword, "second")), done);
  EXPECT_EQ(ErrorOf(RunSetup(*svc_, "wrong", kPassword, "second")), done);
  EXPECT_EQ(Must(svc_->PrepareSetupToken(ctx_)), "");
}

TEST_F(SetupTest, AStartReplacesTheTokenAndNoTokenIsRefused) {
  EXPECT_EQ(ErrorOf(RunSetup(*svc_, "kmr_setup_anything", kPassword)).Code, "invalid_setup_token");
  const std::string first = Must(svc_->PrepareSetupToken(ctx_));
  // The service built again on the same database, as at the next start.
  ServiceOptions options;
  options.clock = limit_clock_;
  options.password_cost = kTestPasswordCost;
  auto again = New(store(), base::Logger(log_, base::LogLevel::kDebug), kBootstrapURL, options);
  const std::string second = Must(again->PrepareSetupToken(ctx_));
  EXPECT_NE(first, second);
  EXPECT_EQ(ErrorOf(RunSetup(*again, first, kPassword)).Code, "invalid_setup_token");
  EXPECT_EQ(Must(RunSetup(*again, second, kPassword)).Info.Stage, "enroll");
}

TEST_F(SetupTest, OfTwoConcurrentSetupsExactlyOneSucceeds) {
  const std::string token = Must(svc_->PrepareSetupToken(ctx_));
  std::latch start(2);
  Result<AdminSessionResult> results[2] = {base::Fail("not run"), base::Fail("not run")};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      results[i] = RunSetup(*svc_, token, kPassword, "root" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  for (const auto& r : results) {
    if (!r) {
      EXPECT_EQ(ErrorOf(r).Code, "setup_done");
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM superadmins"), 1);
}

class AdminLoginTest : public AdminTest {
 protected:
  Result<AdminSessionResult> Login(const std::string& username, const std::string& password = kPassword,
                                   const std::string& ip = kIP) {
    return svc_->AdminLogin(ctx_, username, password, ip, kUA);
  }
  const Error invalid_{401, "invalid_credentials", "invalid username or password", ""};
};

TEST_F(AdminLoginTest, TheStageFollowsTheFactorsAndTheNameIgnoresCase) {
  const std::string plain = MakeAdmin("plain");
  const std::string with_totp = MakeAdmin("coded", /*totp=*/true);
  MakeAdmin("keyed", false, /*passkeys=*/1);
  struct Case {
    std::string username;
    std::string stage;
    std::vector<std::string> methods;
  };
  for (const Case& c : {Case{"plain", "enroll", {}}, Case{"CODED", "mfa", {"totp"}},
                        Case{"keyed", "mfa", {"passkey"}}}) {
    SCOPED_TRACE(c.username);
    const AdminSessionResult r = Must(Login(c.username));
    EXPECT_EQ(r.Info.Stage, c.stage);
    EXPECT_EQ(r.Info.Methods, c.methods);
    const authn::Principal p = Must(svc_->ResolveAdminSession(ctx_, r.Token, kIP));
    EXPECT_THAT(SessionRow(p.SessionID), ElementsAre(Row(c.stage, now_ms_, now_ms_, now_ms_ + 600'000)));
  }
  EXPECT_EQ(SessionsOf(plain), 1);
  EXPECT_EQ(SessionsOf(with_totp), 1);
  // The sign-in is recorded when the session reaches "full", not here.
  EXPECT_THAT(AdminAudit(), IsEmpty());
}

TEST_F(AdminLoginTest, AnUnknownNameCostsOneCheckAndAWrongPasswordIsAuditedAnonymously) {
  const std::string id = MakeAdmin("root");
  std::int64_t before = PasswordChecks();
  EXPECT_EQ(ErrorOf(Login("nobody")), invalid_);
  EXPECT_EQ(PasswordChecks() - before, 1);
  EXPECT_THAT(AdminAudit(), IsEmpty());

  EXPECT_EQ(ErrorOf(Login("root", "not the password")), invalid_);
  EXPECT_THAT(AdminAudit(), ElementsAre(AuditIs({.action = "superadmin.login.failed",
                                                           .actor = audit::Actor{"anonymous", "", "", kIP, ""},
                                                           .target_type = "superadmin",
                                                           .target_id = id})));
  EXPECT_EQ(SessionsOf(id), 0);
}

TEST_F(AdminLoginTest, TheEleventhAttemptIsRefusedSuccessesCountedAndTheAddressSpared) {
  MakeAdmin("root");
  Must(Login("root"));                                   // a success counts
  EXPECT_EQ(ErrorOf(Login("ROOT", "wrong password")), invalid_);  // the same budget
  limiter& admin = ServiceLimiters().adminLimiter;
  const std::string combined = adminLoginKey(kIP, "root");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(admin.allow(combined, limit_clock_->Now()));

  const std::int64_t before = PasswordChecks();
  EXPECT_EQ(ErrorOf(Login("Root")),
            (Error{429, "rate_limited", "too many login attempts, try again later", ""}));
  EXPECT_EQ(PasswordChecks(), before);
  // The address key holds the two attempts that passed the combined key
  // and not the refused one: eight more fit, the ninth does not.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(admin.allow(adminAddrKey(kIP), limit_clock_->Now())) << i;
  EXPECT_FALSE(admin.allow(adminAddrKey(kIP), limit_clock_->Now()));
  // Another name from that address is refused by the address alone.
  EXPECT_EQ(ErrorOf(Login("someone")).Code, "rate_limited");
  // Once the window has passed, the name is admitted again.
  limit_clock_->Advance(std::chrono::seconds(301));
  EXPECT_EQ(Must(Login("root")).Info.Stage, "enroll");
}

class AccountsTest : public AdminTest {};

TEST_F(AccountsTest, CreationChecksTheNameAndThePassword) {
  const std::string me = MakeAdmin("root", true);
  const authn::Principal p = SessionOf(me, kAdminStageFull).p;
  const sqlcgen::Superadmin made = Must(svc_->CreateSuperadmin(ctx_, p, "Operator", kPassword));
  EXPECT_EQ(made.Username, "Operator");
  EXPECT_FALSE(made.TOTPEnabledAt);
  EXPECT_EQ(made.CreatedAt, now_ms_);
  EXPECT_TRUE(Must(CheckPassword(kPassword, made.PasswordHash)));
  EXPECT_EQ(ErrorOf(svc_->CreateSuperadmin(ctx_, p, "OPERATOR", kPassword)),
            (Error{409, "username_taken", "username already exists", ""}));
  EXPECT_EQ(ErrorOf(svc_->CreateSuperadmin(ctx_, p, "third", "short")).Field, "password");
  EXPECT_THAT(AdminAudit(),
              ElementsAre(AuditIs({.action = "superadmin.create",
                                   .actor = AdminActor(me, "root"),
                                   .target_type = "superadmin",
                                   .target_id = made.ID,
                                   .details = R"({"username":"Operator"})"})));
}

TEST_F(AccountsTest, TheLastAccountWithASecondFactorStays) {
  const std::string guarded = MakeAdmin("guarded", true);
  const std::string bare = MakeAdmin("bare");
  MakeAdmin("bare2");
  const authn::Principal by_bare = SessionOf(bare, kAdminStageFull).p;

  const Error last{409, "last_superadmin", "at least one superadmin with a second factor must remain", ""};
  EXPECT_EQ(ErrorOf(svc_->DeleteSuperadmin(ctx_, by_bare, guarded)), last);
  EXPECT_EQ(Count("SELECT count(*) FROM superadmins WHERE id = ?1", {guarded}), 1);
  EXPECT_EQ(ErrorOf(svc_->DeleteSuperadmin(ctx_, by_bare, "missing")).Code, "not_found");

  // Self-deletion while the guard holds: the sessions and passkeys go too.
  AddPasskey(bare);
  SessionOf(bare, kAdminStageMFA);
  Must(svc_->DeleteSuperadmin(ctx_, by_bare, bare));
  EXPECT_EQ(Count("SELECT count(*) FROM superadmins WHERE id = ?1", {bare}), 0);
  EXPECT_EQ(SessionsOf(bare), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM superadmin_passkeys WHERE superadmin_id = ?1", {bare}), 0);
  EXPECT_THAT(AdminAudit(),
              ElementsAre(AuditIs({.action = "superadmin.delete",
                                   .actor = AdminActor(bare, "bare"),
                                   .target_id = bare,
                                   .details = R"({"username":"bare"})"})));
}

TEST_F(AccountsTest, APasswordChangeEndsEveryOtherSession) {
  const std::string me = MakeAdmin("root", true);
  const AdminSignIn mine = SessionOf(me, kAdminStageFull);
  const AdminSignIn other = SessionOf(me, kAdminStageFull);
  const AdminSignIn someone = SessionOf(MakeAdmin("someone"), kAdminStageEnroll);

  EXPECT_EQ(ErrorOf(svc_->AdminChangePassword(ctx_, mine.p, "wrong password", "a new password")),
            (Error{401, "invalid_credentials", "current password is wrong", ""}));
  EXPECT_EQ(ErrorOf(svc_->AdminChangePassword(ctx_, mine.p, kPassword, "elevenbytes")),
            (Error{400, "weak_password", "password must have at least 12 characters", "newPassword"}));
  EXPECT_EQ(SessionsOf(me), 2);

  Must(svc_->AdminChangePassword(ctx_, mine.p, kPassword, "a new password"));
  EXPECT_TRUE(Must(svc_->ResolveAdminSession(ctx_, mine.token, kIP)).SessionID == mine.p.SessionID);
  EXPECT_FALSE(svc_->ResolveAdminSession(ctx_, other.token, kIP));
  EXPECT_TRUE(svc_->ResolveAdminSession(ctx_, someone.token, kIP));
  const std::string hash = db::testing::Rows(db_->Writer(), "SELECT password_hash FROM superadmins WHERE id = ?1",
                                             {me})[0];
  EXPECT_TRUE(Must(CheckPassword("a new password", hash)));
  EXPECT_THAT(AdminAuditActions(), ElementsAre("superadmin.password.change"));
}

}  // namespace
}  // namespace kestramar::core::testing
