// The reuse of a web session for an authorization request of the
// organisation's provider (silent sign-in at an application).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/login_testing.h"
#include "internal/core/web_sessions.h"

namespace kestramar::core::testing {
namespace {

using ::testing::IsEmpty;

class ReuseWebSessionTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    if (HasFatalFailure()) return;
    user_ = MakeLocalUser(zulu_.ID, "ada@example.test", "unused password");
    request_ = SeedAuthRequest(zulu_.ID);
  }
  Result<WebSessionReuse> Reuse(const std::string& token, std::optional<std::int64_t> max_age = std::nullopt) {
    return svc_->ReuseWebSession(ctx_, zulu_.ID, request_, token, max_age);
  }
  std::string SessionRow(const std::string& id) {
    return db::testing::Rows(db_->Writer(),
                             "SELECT last_seen_at, expires_at, coalesce(revoked_at, '') FROM user_sessions "
                             "WHERE id = ?1",
                             {id})[0];
  }
  std::string user_, request_;
};

TEST_F(ReuseWebSessionTest, UnusableSessionsAreNotReusedWithoutFailure) {
  const std::string other_org_user = MakeLocalUser(alpha_.ID, "bob@example.test", "unused password");
  const SeededToken revoked = SeedWebSession(zulu_.ID, user_);
  Exec("UPDATE user_sessions SET revoked_at = 1 WHERE id = ?1", {revoked.id});
  const SeededToken wrong = SeedWebSession(zulu_.ID, user_);
  const std::string suspended = MakeLocalUser(zulu_.ID, "eve@example.test", "unused password");
  const SeededToken of_suspended = SeedWebSession(zulu_.ID, suspended);
  SetUserStatus(zulu_.ID, suspended, "suspended");
  struct Case {
    std::string name, token;
  };
  for (const Case& c : {
           Case{"empty", ""},
           Case{"malformed", "kmr_ses_nonsense"},
           Case{"another kind", SeedAccessToken(zulu_.ID, user_).token},
           Case{"another organisation", SeedWebSession(alpha_.ID, other_org_user).token},
           Case{"revoked", revoked.token},
           Case{"expired", SeedWebSession(zulu_.ID, user_, {.expires_ms = now_ms_ - 1}).token},
           Case{"support", SeedSupportSession(zulu_.ID, SeedSupportAccess(zulu_.ID, SeedSuperadmin("root"))).token},
           Case{"wrong secret", wrong.token.substr(0, wrong.token.size() - 4) + "aaaa"},
           Case{"suspended user", of_suspended.token},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Must(Reuse(c.token)), WebSessionReuse{});
  }
  EXPECT_THAT(oidc_->Calls(), IsEmpty());
  EXPECT_THAT(AuditRows(zulu_.ID, "oidc."), IsEmpty());
}

TEST_F(ReuseWebSessionTest, AReusedSessionCompletesTheRequestAndStaysAsItWas) {
  const SeededToken session = SeedWebSession(zulu_.ID, user_);
  const std::int64_t auth = now_ms_.load();
  now_ms_ += 5'000;
  const std::string before = SessionRow(session.id);
  EXPECT_EQ(Must(Reuse(session.token)), (WebSessionReuse{.Reused = true}));
  EXPECT_EQ(SessionRow(session.id), before);
  const auto calls = oidc_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].auth_ms, auth);
  EXPECT_EQ(calls[0].now_ms, now_ms_.load());
  EXPECT_EQ(calls[1].ref, request_);
  EXPECT_EQ(calls[1].amr, std::vector<std::string>{"pwd"});
  EXPECT_EQ(calls[1].auth_ms, auth);
  EXPECT_EQ(calls[1].actor, (audit::Actor{"user", user_, "ada@example.test", "", ""}));
}

TEST_F(ReuseWebSessionTest, AMaximumAgeOfZeroAcceptsOnlyTheSameMillisecond) {
  const SeededToken session = SeedWebSession(zulu_.ID, user_);
  EXPECT_TRUE(Must(Reuse(session.token, 0)).Reused);
  now_ms_ += 1;
  EXPECT_EQ(Must(Reuse(session.token, 0)), WebSessionReuse{});
  EXPECT_TRUE(Must(Reuse(session.token, 1)).Reused);
}

TEST_F(ReuseWebSessionTest, ADeniedUserIsAuditedAndTheCompletionsFailureReturned) {
  const SeededToken session = SeedWebSession(zulu_.ID, user_);
  oidc_->allowed = false;
  EXPECT_EQ(Must(Reuse(session.token)), (WebSessionReuse{.Denied = true}));
  EXPECT_THAT(AuditRows(zulu_.ID, "oidc."),
              ::testing::ElementsAre("oidc.login.denied|user|" + user_ + "|oidc_client|" + TestOIDCClient(zulu_.ID) +
                                     "|{\"reason\":\"not_allowed\"}"));

  oidc_->allowed = true;
  oidc_->completion = base::Fail(ErrConflict("login_done", "the authorization request is already complete"));
  EXPECT_EQ(ErrorOf(Reuse(session.token)).Code, "login_done");
  // A request that is gone is no failure: an interactive sign-in follows.
  Exec("DELETE FROM oidc_auth_requests WHERE id = ?1", {request_});
  EXPECT_EQ(Must(Reuse(session.token)), WebSessionReuse{});
}

}  // namespace
}  // namespace kestramar::core::testing
