#include "internal/core/access_tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/expiry.h"
#include "internal/core/testing.h"
#include "internal/secrets/tokens.h"
#include "platform/base/rfc3339.h"

namespace kestramar::core {
namespace {

using namespace std::chrono_literals;
using testing::Must;

TEST(ValidExpiry, AcceptsOnlyTheNextYearAndADay) {
  const auto now = base::FromUnixMillis(1'700'000'000'000);
  const struct {
    const char* name;
    base::TimePoint expiry;
    const char* message;  // empty when accepted
  } cases[] = {
      {"now", now, "expiry must be in the future"},
      {"past", now - 1h, "expiry must be in the future"},
      {"next millisecond", now + 1ms, ""},
      {"366 days exactly", now + kMaxExpiryAhead, ""},
      {"366 days and a nanosecond", now + kMaxExpiryAhead + 1ns, "expiry must be within one year"},
      {"366 days and a second", now + kMaxExpiryAhead + 1s, "expiry must be within one year"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = validExpiry(now, c.expiry);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    const Error* e = AsError(st.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, (Error{400, "invalid_expiry", c.message, "expiresAt"}));
  }
}

class AccessTokensTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    db::testing::InsertUser(db_->Writer(), "user-a", org_, "a@example.test", "A");
    db::testing::InsertUser(db_->Writer(), "user-b", org_, "b@example.test", "B");
    events_.Clear();
  }
  base::TimePoint Now() const { return base::FromUnixMillis(now_ms_.load()); }
  std::int64_t Tokens() { return Count("SELECT count(*) FROM access_tokens"); }
  IssuedAccessToken Create(const std::string& user, const std::string& name = "laptop") {
    return Must(svc_->CreateAccessToken(ctx_, User(org_, user), name, Now() + 24h));
  }

  std::string org_;
};

TEST_F(AccessTokensTest, CreateShowsTheSecretOnceAndStoresItsVerifier) {
  const auto expiry = Now() + 30 * 24h + 1500ms;
  const auto issued = Must(svc_->CreateAccessToken(ctx_, User(org_, "user-a"), "  ci runner \t", expiry));

  const auto token = Must(secrets::ParseToken(issued.Token, "pat"));
  const auto& row = issued.AccessToken;
  EXPECT_EQ(row.ID, token.id);
  EXPECT_EQ(row.OrgID, org_);
  EXPECT_EQ(row.UserID, "user-a");
  EXPECT_EQ(row.UserEmail, "a@example.test");
  EXPECT_EQ(row.Name, "ci runner");
  EXPECT_EQ(row.ExpiresAt, base::UnixMillis(expiry));
  EXPECT_EQ(row.CreatedAt, now_ms_.load());
  EXPECT_EQ(row.LastUsedAt, std::nullopt);
  ASSERT_TRUE(row.TokenHash);
  EXPECT_EQ(row.TokenHash->size(), 32u);
  EXPECT_TRUE(secrets::VerifySecret(token.secret, *row.TokenHash));

  EXPECT_EQ(AuditRows(org_, "access_token."),
            std::vector<std::string>{"access_token.create|user|user-a|access_token|" + token.id +
                                     "|{\"expires_at\":\"" + base::FormatRfc3339(expiry) +
                                     "\",\"name\":\"ci runner\"}"});
  EXPECT_TRUE(events_.Lines().empty());

  // Names are labels, not keys.
  const auto second = Create("user-a", "ci runner");
  EXPECT_NE(second.AccessToken.ID, row.ID);
  EXPECT_EQ(Tokens(), 2);
}

TEST_F(AccessTokensTest, CreateRefusesOtherCallersBlankNamesAndBadExpiries) {
  auto via_token = User(org_, "user-a");
  via_token.AccessTokenID = "0190b5a8-0000-7000-8000-000000000001";
  const struct {
    const char* name;
    authn::Principal caller;
    const char* token_name;
    base::TimePoint expiry;
    Error want;
  } cases[] = {
      {"personal access token", via_token, "", Now() - 1h,
       {403, "user_session_required", "personal access tokens can only be created from a user session", ""}},
      {"service account", ServiceAccount(org_, "owner"), "x", Now() + 1h,
       {403, "user_session_required", "personal access tokens can only be created from a user session", ""}},
      {"support", Support(org_), "x", Now() + 1h,
       {403, "user_session_required", "personal access tokens can only be created from a user session", ""}},
      {"blank name", User(org_, "user-a"), " \t ", Now() - 1h, {400, "invalid_name", "name is required", "name"}},
      {"expiry now", User(org_, "user-a"), "x", Now(),
       {400, "invalid_expiry", "expiry must be in the future", "expiresAt"}},
      {"expiry a second too far", User(org_, "user-a"), "x", Now() + kMaxExpiryAhead + 1s,
       {400, "invalid_expiry", "expiry must be within one year", "expiresAt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(svc_->CreateAccessToken(ctx_, c.caller, c.token_name, c.expiry)), c.want);
  }
  EXPECT_TRUE(Must(svc_->CreateAccessToken(ctx_, User(org_, "user-a"), "x", Now() + kMaxExpiryAhead)).Token.size());
  EXPECT_EQ(Tokens(), 1);
  EXPECT_EQ(AuditRows(org_, "access_token.").size(), 1u);
}

TEST_F(AccessTokensTest, DeleteMyTokenTouchesOnlyTheCallersOwn) {
  const auto mine = Create("user-a").AccessToken.ID;
  const auto theirs = Create("user-b").AccessToken.ID;

  EXPECT_EQ(ErrorOf(svc_->DeleteMyAccessToken(ctx_, User(org_, "user-a"), theirs)),
            (Error{404, "not_found", "access token not found", ""}));
  EXPECT_EQ(ErrorOf(svc_->DeleteMyAccessToken(ctx_, User(org_, "user-a"), "0190b5a8-0000-7000-8000-00000000dead")),
            (Error{404, "not_found", "access token not found", ""}));
  EXPECT_EQ(ErrorOf(svc_->DeleteMyAccessToken(ctx_, ServiceAccount(org_), mine)),
            (Error{403, "user_required", "only users have access tokens", ""}));

  // A request made with the token itself may delete it.
  auto via_token = User(org_, "user-a");
  via_token.AccessTokenID = mine;
  Must(svc_->DeleteMyAccessToken(ctx_, via_token, mine));
  EXPECT_EQ(Count("SELECT count(*) FROM access_tokens WHERE id = ?1", {mine}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM access_tokens WHERE id = ?1", {theirs}), 1);
  EXPECT_EQ(AuditRows(org_, "access_token.d"),
            std::vector<std::string>{"access_token.delete|user|user-a|access_token|" + mine + "|{}"});
}

TEST_F(AccessTokensTest, RevokeDeletesAnyTokenOfTheOrganisationOnly) {
  const auto token = Create("user-b").AccessToken.ID;
  const auto other_org = MakeOrg("other").ID;
  db::testing::InsertUser(db_->Writer(), "user-c", other_org, "c@example.test", "C");
  const auto foreign =
      Must(svc_->CreateAccessToken(ctx_, User(other_org, "user-c"), "x", Now() + 1h)).AccessToken.ID;

  EXPECT_EQ(ErrorOf(svc_->RevokeAccessToken(ctx_, Admin(org_), foreign)),
            (Error{404, "not_found", "access token not found", ""}));
  Must(svc_->RevokeAccessToken(ctx_, Admin(org_), token));
  EXPECT_EQ(ErrorOf(svc_->RevokeAccessToken(ctx_, Admin(org_), token)),
            (Error{404, "not_found", "access token not found", ""}));
  EXPECT_EQ(Count("SELECT count(*) FROM access_tokens WHERE id = ?1", {foreign}), 1);
  EXPECT_EQ(Tokens(), 1);
  EXPECT_EQ(AuditRows(org_, "access_token.r"),
            std::vector<std::string>{"access_token.revoke|user|admin-1|access_token|" + token + "|{}"});
}

}  // namespace
}  // namespace kestramar::core
