// The end of every local sign-in: the web session, the user's sign-in
// times, the audit record, and the authorization request of the
// organisation's provider through the recording stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/login_testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class FinishLoginTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    if (HasFatalFailure()) return;
    user_ = MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");
  }
  Result<LoginStep> Password(const std::string& auth_request = "", const std::string& binding = kBinding) {
    return svc_->LoginPassword(Browser(binding), kIP, kUA,
                               {.Email = "ada@example.test", .Password = "correct horse battery",
                                .AuthRequest = auth_request});
  }
  std::string LoginTimes() {
    return db::testing::Rows(db_->Writer(),
                             "SELECT coalesce(last_login_at, ''), coalesce(last_interactive_login_at, ''), "
                             "last_interactive_amr FROM users WHERE id = ?1",
                             {user_})[0];
  }
  std::string user_;
};

TEST_F(FinishLoginTest, APasswordSignInWritesTheSessionTheUserAndTheAudit) {
  // A user agent of 301 bytes whose 300th byte is inside "é".
  const std::string agent = std::string(299, 'a') + "\xC3\xA9";
  const LoginStep step =
      Must(svc_->LoginPassword(Browser(), kIP, agent, {.Email = "ada@example.test", .Password = "correct horse battery"}));
  EXPECT_EQ(step.Step, "done");
  EXPECT_EQ(step.OrgSlug, "zulu");
  EXPECT_EQ(step.RedirectURL, "/o/zulu/");
  ASSERT_THAT(step.SessionToken, StartsWith("kmr_ses_"));
  const secrets::Token token = Must(secrets::ParseToken(step.SessionToken, "ses"));

  const std::int64_t now = now_ms_.load();
  const std::int64_t ttl = Count("SELECT session_ttl_s FROM org_settings WHERE org_id = ?1", {zulu_.ID});
  const std::string n = std::to_string(now);
  EXPECT_THAT(WebSessionsOf(zulu_.ID, user_),
              ElementsAre(std::string(kIP) + "|" + std::string(299, 'a') + "|" + n + "|" + n + "|" +
                          std::to_string(now + ttl * 1000) + "|" + n + "|[\"pwd\"]|"));
  EXPECT_EQ(Count("SELECT count(*) FROM user_sessions WHERE id = ?1 AND token_hash = ?2 AND support_access_id IS NULL",
                  {token.id, db::ToBlobValue(secrets::HashSecret(token.secret))}),
            1);
  EXPECT_EQ(LoginTimes(), n + "|" + n + "|[\"pwd\"]");
  EXPECT_THAT(AuditRecords(zulu_.ID),
              ::testing::Contains(AuditIs({.action = "user.login",
                                           .actor = audit::Actor{"user", user_, "ada@example.test", kIP, ""},
                                           .target_type = "user",
                                           .target_id = user_,
                                           .details = R"({"amr":["pwd"],"method":"password"})"})));
  EXPECT_THAT(oidc_->Calls(), IsEmpty());
  // The session is a working credential.
  EXPECT_EQ(Must(svc_->ResolveOrgSession(ctx_, step.SessionToken, kIP)).UserID, user_);
}

TEST_F(FinishLoginTest, AnAllowedRequestIsCompletedAndTheBrowserSentToTheCallback) {
  const std::string request = SeedAuthRequest(zulu_.ID);
  const LoginStep step = Must(Password(request));
  const std::string escaped = queryEscape(request);
  ASSERT_NE(escaped, request);
  EXPECT_EQ(step.RedirectURL, "/o/zulu/oauth/authorize/callback?id=" + escaped);
  const std::int64_t now = now_ms_.load();
  const auto calls = oidc_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "allowed");
  EXPECT_EQ(calls[0].ref, TestOIDCClient(zulu_.ID));
  EXPECT_EQ(calls[0].user_id, user_);
  EXPECT_EQ(calls[0].auth_ms, now);
  EXPECT_EQ(calls[0].now_ms, now);
  EXPECT_EQ(calls[1].op, "complete");
  EXPECT_EQ(calls[1].ref, request);
  EXPECT_EQ(calls[1].amr, std::vector<std::string>{"pwd"});
  EXPECT_EQ(calls[1].auth_ms, now);
  EXPECT_EQ(calls[1].actor, (audit::Actor{"user", user_, "ada@example.test", kIP, ""}));
  EXPECT_EQ(WebSessionsOf(zulu_.ID, user_).size(), 1u);
}

TEST_F(FinishLoginTest, ADeniedRequestKeepsTheSessionAndRefusesTheApplication) {
  oidc_->allowed = false;
  const std::string request = SeedAuthRequest(zulu_.ID);
  const LoginStep step = Must(Password(request));
  EXPECT_EQ(step.RedirectURL, "/o/zulu/oauth/login?id=" + queryEscape(request) + "&error=access_denied");
  EXPECT_FALSE(step.SessionToken.empty());
  EXPECT_EQ(WebSessionsOf(zulu_.ID, user_).size(), 1u);
  EXPECT_THAT(AuditRows(zulu_.ID, "oidc."),
              ElementsAre("oidc.login.denied|user|" + user_ + "|oidc_client|" + TestOIDCClient(zulu_.ID) +
                          "|{\"reason\":\"not_allowed\"}"));
  ASSERT_EQ(oidc_->Calls().size(), 1u);  // never completed
}

TEST_F(FinishLoginTest, AnUnknownOrExpiredRequestFailsOnlyAtTheLastStep) {
  EnableTOTPFor(zulu_.ID, user_);
  struct Case {
    std::string name, request;
  };
  const std::string expired = SeedAuthRequest(zulu_.ID, kBinding, now_ms_ - 1);
  for (const Case& c : {Case{"unknown", "no-such-request"}, Case{"expired", expired}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Must(Password(c.request)).Step, "second_factor");
    const std::string code = Code(kSecret, NowS());
    now_ms_ += 30'000;  // each case its own step
    EXPECT_EQ(ErrorOf(svc_->LoginTOTP(Browser(), code, kIP, kUA)),
              (Error{400, "login_expired", "the sign-in request of the resource expired", ""}));
    EXPECT_TRUE(WebSessionsOf(zulu_.ID, user_).empty());
    EXPECT_EQ(LoginTimes(), "||[]");
    EXPECT_THAT(AuditActions(zulu_.ID), ::testing::Not(::testing::Contains("user.login")));
    EXPECT_EQ(Must(svc_->loadCeremony(ctx_, CeremonyOf())).Stage, "second_factor");
  }
  // A request is still valid in the millisecond of its expiry.
  const std::string last = SeedAuthRequest(zulu_.ID, kBinding, now_ms_.load());
  Exec("UPDATE users SET totp_secret_enc = NULL, totp_enabled_at = NULL WHERE id = ?1", {user_});
  EXPECT_EQ(Must(Password(last)).Step, "done");
}

TEST_F(FinishLoginTest, ARequestOfAnotherBrowserIsRefused) {
  const std::string request = SeedAuthRequest(zulu_.ID, "another-browser");
  EXPECT_EQ(ErrorOf(Password(request)),
            (Error{403, "login_browser", "the sign-in request was started in another browser", ""}));
  EXPECT_TRUE(WebSessionsOf(zulu_.ID, user_).empty());
  EXPECT_THAT(oidc_->Calls(), IsEmpty());
}

TEST_F(FinishLoginTest, AFailedCompletionRollsEverythingBack) {
  for (const Error& refusal : {Error{409, "login_done", "the authorization request is already complete", ""},
                               Error{404, "not_found", "authorization request not found", ""}}) {
    SCOPED_TRACE(refusal.Code);
    oidc_->completion = base::Fail(refusal.ToFailure());
    EXPECT_EQ(ErrorOf(Password(SeedAuthRequest(zulu_.ID))), refusal);
    EXPECT_TRUE(WebSessionsOf(zulu_.ID, user_).empty());
    EXPECT_EQ(LoginTimes(), "||[]");
    EXPECT_THAT(AuditActions(zulu_.ID), ::testing::Not(::testing::Contains("user.login")));
  }
}

TEST_F(FinishLoginTest, AnAccountSuspendedBeforeTheLastStepIsRefusedThere) {
  EnableTOTPFor(zulu_.ID, user_);
  EXPECT_EQ(Must(Password()).Step, "second_factor");
  SetUserStatus(zulu_.ID, user_, "suspended");
  EXPECT_EQ(ErrorOf(svc_->LoginTOTP(Browser(), Code(kSecret, NowS()), kIP, kUA)).Code, "account_suspended");
  EXPECT_TRUE(WebSessionsOf(zulu_.ID, user_).empty());
  EXPECT_EQ(Must(svc_->loadCeremony(ctx_, CeremonyOf())).Stage, "second_factor");
}

TEST(OIDCRequestTest, TheStoredParametersReadBackAndAnUnreadableTextLeavesThemEmpty) {
  OIDCRequest r;
  r.ClientID = "app";
  r.RedirectURI = "https://app.example.test/cb";
  r.State = "st";
  r.ResponseType = "code";
  r.Scopes = {"openid", "email"};
  r.CodeChallenge = "abc";
  r.CodeChallengeMethod = "S256";
  r.MaxAge = 0;
  r.Browser = browserHash("b");
  const std::string json = oidcRequestJSON(r);
  EXPECT_EQ(decodeOIDCRequest(json), r);
  EXPECT_EQ(json.find("responseMode"), std::string::npos);  // left out when empty
  EXPECT_NE(json.find("\"nonce\":\"\""), std::string::npos);    // written when empty
  for (const std::string bad : {"", "[]", "{\"clientId\":1}", "{\"scopes\":[1]}", "{\"maxAge\":-1}"}) {
    EXPECT_EQ(decodeOIDCRequest(bad), OIDCRequest{}) << bad;
  }
}

}  // namespace
}  // namespace kestramar::core::testing
