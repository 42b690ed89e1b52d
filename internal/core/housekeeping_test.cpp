/*
 * Runs single housekeeping passes against a test database and checks which rows are left. The
 * fixture sets up one active and one suspended organisation, and its helpers insert rows with a
 * chosen expiry by direct SQL and return ids that the tests look up after the pass. One test puts
 * rows on both sides of the expiry bounds; the other breaks two steps and checks the log and the
 * remaining work. Rows have to be in place before Housekeep is called, with expiries counted from
 * now_ms_.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/core.h"
#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kHour = 3'600'000;
// 86'400'000 ms, the grace that web sessions and OIDC records get after their expiry.
constexpr std::int64_t kDay = 24 * kHour;

class HousekeepingTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base set-up only leaves that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    asleep_ = MakeOrg("asleep").ID;
    // Suspended organisations are not in the list of active ones, so the pass must leave this
    // one's sessions and OIDC records alone.
    Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {asleep_});
    // The login states inserted below name this provider.
    InsertIdp(org_, "idp-1");
  }

  // Rows that expire at `expires_ms`; each returns its id.
  std::string LoginState(std::int64_t expires_ms) {
    // The counter is shared by the helpers that number their ids, so repeated calls do not
    // collide.
    const std::string id = "ls-" + std::to_string(++n_);
    Exec("INSERT INTO login_states (id, org_id, idp_id, purpose, code_verifier, nonce, browser_hash, created_at, "
         "expires_at) VALUES (?1, ?2, 'idp-1', 'login', 'v', 'n', 'b', 1, ?3)",
         {id, org_, expires_ms});
    return id;
  }
  std::string Ceremony(std::int64_t expires_ms) {
    const std::string id = "cer-" + std::to_string(++n_);
    Exec("INSERT INTO login_ceremonies (id, state, created_at, expires_at) VALUES (?1, x'00', 1, ?2)",
         {id, expires_ms});
    return id;
  }
  std::string AdminSession(std::int64_t expires_ms) {
    const std::string id = "sas-" + std::to_string(++n_);
    Exec("PRAGMA foreign_keys = OFF");
    Exec("INSERT INTO superadmin_sessions (id, superadmin_id, token_hash, stage, created_at, last_seen_at, "
         "expires_at) VALUES (?1, 'superadmin-1', x'00', 'full', 1, 1, ?2)",
         {id, expires_ms});
    Exec("PRAGMA foreign_keys = ON");
    return id;
  }
  std::string ExpiredWebSession(const std::string& org, std::int64_t expires_ms) {
    const std::string id = WebSession(org, MakeUser(org));
    // The session is created first and its expiry then overwritten.
    Exec("UPDATE user_sessions SET expires_at = ?1 WHERE id = ?2", {expires_ms, id});
    return id;
  }
  // An OIDC provider session with its two tokens and an authorization
  // request, all expiring at `expires_ms`; the session's id.
  std::string ExpiredOIDC(const std::string& org, std::int64_t expires_ms) {
    const std::string id = InsertOIDCSession(org, MakeUser(org));
    // The request's id is the session's id with "-req" added, which lets a test find it from the
    // returned id.
    Exec("INSERT INTO oidc_auth_requests (id, org_id, client_id, request, created_at, expires_at) "
         "VALUES (?1, ?2, ?3, '{}', 1, ?4)",
         {id + "-req", org, TestOIDCClient(org), expires_ms});
    for (const char* table : {"oidc_sessions", "oidc_refresh_tokens", "oidc_access_tokens"}) {
      // This moves every row of the organisation, not just the new session's, so a second call for
      // the same organisation would also change the expiry of the earlier rows.
      Exec(std::string("UPDATE ") + table + " SET expires_at = ?1 WHERE org_id = ?2", {expires_ms, org});
    }
    return id;
  }
  // The table name is joined into the text because SQL parameters can stand only for values.
  bool Exists(const std::string& table, const std::string& id) {
    return Count("SELECT count(*) FROM " + table + " WHERE id = ?1", {id}) == 1;
  }
  std::string Logs() {
    std::string all;
    for (const auto& l : log_->Lines()) all += l + "\n";
    return all;
  }

  std::string org_, asleep_;
  int n_ = 0;
};

TEST_F(HousekeepingTest, OnePassDeletesWhatIsPastItsBound) {
  const std::int64_t now = now_ms_;
  struct Case {
    std::string name, table, id;
    bool kept;
  };
  // The bounds are strict: a login state expiring exactly now stays, one that expired 1 ms earlier
  // goes. For web sessions the bound lies at now - 86'400'000, so exactly 24 hours is kept and one
  // more millisecond is not. The helpers insert the rows while this list is built.
  std::vector<Case> cases = {
      {"login state expiring now", "login_states", LoginState(now), true},
      {"login state expired 1 ms ago", "login_states", LoginState(now - 1), false},
      {"ceremony expiring now", "login_ceremonies", Ceremony(now), true},
      {"ceremony expired 1 ms ago", "login_ceremonies", Ceremony(now - 1), false},
      {"superadmin session expired 1 s ago", "superadmin_sessions", AdminSession(now - 1000), false},
      {"superadmin session expiring in an hour", "superadmin_sessions", AdminSession(now + kHour), true},
      {"web session expired 1 h ago", "user_sessions", ExpiredWebSession(org_, now - kHour), true},
      {"web session expired 24 h ago", "user_sessions", ExpiredWebSession(org_, now - kDay), true},
      {"web session expired 24 h + 1 ms ago", "user_sessions", ExpiredWebSession(org_, now - kDay - 1), false},
      {"suspended organisation's web session", "user_sessions", ExpiredWebSession(asleep_, now - 2 * kDay), true},
  };
  const std::string oidc = ExpiredOIDC(org_, now - kDay - 1);
  const std::string oidc_asleep = ExpiredOIDC(asleep_, now - 2 * kDay);
  // The suspended organisation's records are kept although they are older than the deleted ones.
  for (const auto& [id, kept] : {std::pair{oidc, false}, std::pair{oidc_asleep, true}}) {
    cases.push_back({"OIDC session", "oidc_sessions", id, kept});
    cases.push_back({"OIDC refresh token", "oidc_refresh_tokens", id + "-rt", kept});
    cases.push_back({"OIDC access token", "oidc_access_tokens", id + "-at", kept});
    cases.push_back({"OIDC authorization request", "oidc_auth_requests", id + "-req", kept});
  }
  // A signing key of the suspended organisation older than 30 days.
  Exec("INSERT INTO signing_keys (id, org_id, alg, public_jwk, private_key_enc, status, created_at, updated_at) "
       "VALUES ('old-key', ?1, 'RS256', '{}', x'00', 'active', 1, 1)",
       {asleep_});

  svc_->Housekeep(ctx_);
  for (const auto& c : cases) EXPECT_EQ(Exists(c.table, c.id), c.kept) << c.name;
  // The key dates from 1 ms after the start of 1970 and belongs to the suspended organisation,
  // which shows that rotation is not limited to active ones.
  EXPECT_EQ(db::testing::Rows(db_->Writer(), "SELECT status FROM signing_keys WHERE id = 'old-key'"),
            std::vector<std::string>{"verify_only"})
      << "every organisation's keys are rotated";
  // Failed pickup clearing and failed OIDC clean-up are logged as warnings, so this also shows
  // that both steps succeeded.
  EXPECT_THAT(Logs(), Not(HasSubstr("level=WARN")));
}

// A failing step is logged and the pass goes on; the OIDC clean-up of an
// organisation is one write, so nothing of it is deleted.
TEST_F(HousekeepingTest, FailuresAreLoggedAndThePassGoesOn) {
  const std::int64_t now = now_ms_;
  // The expired rows must be inserted before the renames below, because the helper itself writes
  // oidc_auth_requests.expires_at.
  const std::string oidc = ExpiredOIDC(org_, now - 2 * kDay);
  const std::string web = ExpiredWebSession(org_, now - 2 * kDay);
  Exec("ALTER TABLE wireguard_devices RENAME COLUMN pickup_expires_at TO pickup_gone");
  // This breaks the first of the four deletes in CleanupOIDC, which returns before it reaches the
  // sessions.
  Exec("ALTER TABLE oidc_auth_requests RENAME COLUMN expires_at TO expires_gone");
  Exec("INSERT INTO signing_keys (id, org_id, alg, public_jwk, private_key_enc, status, created_at, updated_at) "
       "VALUES ('old-key', ?1, 'RS256', '{}', x'00', 'active', 1, 1)",
       {org_});

  svc_->Housekeep(ctx_);
  const std::string logs = Logs();
  EXPECT_THAT(logs, HasSubstr("level=WARN msg=\"wireguard pickups\" err="));
  EXPECT_THAT(logs, HasSubstr("level=WARN msg=\"oidc cleanup\" org=" + org_ + " err="));
  EXPECT_THAT(logs, Not(HasSubstr("org=" + asleep_)));
  EXPECT_TRUE(Exists("oidc_sessions", oidc));
  // Web sessions are deleted in a write of their own ahead of the OIDC clean-up, so its failure
  // does not bring them back.
  EXPECT_FALSE(Exists("user_sessions", web));
  // Rotation is the last step of the pass, so a changed status shows that both failures were
  // passed over.
  EXPECT_EQ(db::testing::Rows(db_->Writer(), "SELECT status FROM signing_keys WHERE id = 'old-key'"),
            std::vector<std::string>{"verify_only"});
}

}  // namespace
}  // namespace kestramar::core
