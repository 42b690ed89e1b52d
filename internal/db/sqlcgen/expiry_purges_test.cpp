// The purges of expired sessions, tokens and sign-in records run every
// housekeeping pass (an organisation's once per organisation, the
// authorization requests' with every new request): each must walk an index
// by expiry, not every live row of its table or organisation.

#include <functional>
#include <memory>
#include <string>

#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/db/sqlcgen/test_fixture.h"
#include "internal/db/statement_counter.h"
#include "internal/db/test_util.h"

namespace kestramar::sqlcgen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::QueryTest;

class ExpiryPurgesTest : public QueryTest {};

// A purge that counts its rows, as a plain status.
template <class T>
Status Done(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

TEST_F(ExpiryPurgesTest, EachPurgeWalksAnExpiryIndex) {
  const std::string org = "org-acme";
  struct Case {
    const char* name;
    std::function<Status(Queries)> purge;
    std::string plan;  // what the first row of its plan holds
  } cases[] = {
      {"superadmin sessions", [&](Queries q) { return q.DeleteExpiredAdminSessions(ctx_, 1); },
       "INDEX superadmin_sessions_expiry (expires_at<?)"},
      {"login states", [&](Queries q) { return q.DeleteExpiredLoginStates(ctx_, 1); },
       "INDEX login_states_expiry (expires_at<?)"},
      {"login ceremonies", [&](Queries q) { return q.DeleteExpiredLoginCeremonies(ctx_, 1); },
       "INDEX login_ceremonies_expiry (expires_at<?)"},
      {"user sessions", [&](Queries q) { return q.DeleteExpiredUserSessions(ctx_, {.OrgID = org, .ExpiresAt = 1}); },
       "INDEX user_sessions_expiry (org_id=? AND expires_at<?)"},
      {"entry sessions",
       [&](Queries q) { return Done(q.DeleteExpiredEntrySessions(ctx_, {.OrgID = org, .Before = 1})); },
       "INDEX entry_sessions_expiry (org_id=? AND expires_at<?)"},
      {"OIDC authorization requests",
       [&](Queries q) { return Done(q.DeleteExpiredOIDCAuthRequests(ctx_, {.OrgID = org, .Before = 1})); },
       "INDEX oidc_auth_requests_expiry (expires_at<?)"},
      {"OIDC access tokens",
       [&](Queries q) { return Done(q.DeleteExpiredOIDCAccessTokens(ctx_, {.OrgID = org, .Before = 1})); },
       "INDEX oidc_access_tokens_expiry (expires_at<?)"},
      {"OIDC refresh tokens",
       [&](Queries q) { return Done(q.DeleteExpiredOIDCRefreshTokens(ctx_, {.OrgID = org, .Before = 1})); },
       "INDEX oidc_refresh_tokens_expiry (org_id=? AND expires_at<?)"},
      {"OIDC sessions",
       [&](Queries q) { return Done(q.DeleteExpiredOIDCSessions(ctx_, {.OrgID = org, .Before = 1})); },
       "INDEX oidc_sessions_expiry (org_id=? AND expires_at<?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counter = std::make_shared<db::StatementCounter>();
    db_->SetStatementObserver(counter);
    KM_ASSERT_OK(c.purge(Q()));
    db_->SetStatementObserver(nullptr);
    ASSERT_EQ(counter->Statements().size(), 1u);
    const std::string sql = counter->Statements()[0];
    std::vector<db::Value> args;
    if (sql.find("?2") != std::string::npos) args.push_back(org);
    args.push_back(std::int64_t{1});
    // The purged table's own row of the plan (others are the triggers'
    // and cascades' own look-ups).
    const auto plan = db::testing::Rows(W(), "EXPLAIN QUERY PLAN " + sql, args);
    ASSERT_FALSE(plan.empty()) << sql;
    EXPECT_THAT(plan[0], HasSubstr(c.plan)) << sql;
    for (const auto& row : plan) EXPECT_THAT(row, Not(HasSubstr("SCAN"))) << sql;
  }
}

}  // namespace
}  // namespace kestramar::sqlcgen
