/*
 * Runs role, status and deletion changes on the users of one organisation through the service,
 * then compares the returned errors with stored rows, audit rows and emitted events. The base
 * fixture seeds two owners, an admin and a plain user. Update makes a change and State reads the
 * row straight from the database, so the tests don't depend on what the service reports back. The
 * derived fixture adds sessions and tokens for the plain user, which lets suspension and deletion
 * be told apart by what they leave behind. Recorded events add up until cleared, so tests clear
 * them before a step whose events they compare.
 */
#include "internal/core/users.h"

#include "internal/core/testing.h"
#include "internal/db/sqlcgen/credentials.h"

namespace kestramar::core {
namespace {

using testing::Must;

using ::testing::ElementsAre;

class UsersTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base setup returns from that function alone, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    // Two owners let a test demote one and still have an active owner left. The last_owner cases
    // first demote b_ to get down to one.
    a_ = MakeUser(org_, "owner");
    b_ = MakeUser(org_, "owner");
    admin_ = MakeUser(org_, "admin");
    user_ = MakeUser(org_, "user");
  }
  // The caller goes in twice, wrapped by As and as the principal itself, and taking it once here
  // keeps the two the same.
  Result<sqlcgen::User> Update(const authn::Principal& caller, const std::string& id, UserUpdate in) {
    return svc_->UpdateUser(As(caller), caller, id, in);
  }
  // "role|source|status|reason" as stored.
  std::string State(const std::string& id) {
    // The id must belong to a stored row, because the first row is taken as it comes. Deleted
    // users still have one, so their state can be read too.
    return db::testing::Rows(db_->Writer(),
                             "SELECT org_role, org_role_source, status, status_reason FROM users WHERE id = ?1",
                             {id})[0];
  }
  std::string org_, a_, b_, admin_, user_;
};

TEST_F(UsersTest, OwnersStayInChargeOfOwners) {
  // A demotes B; B, now an admin, changes nothing about A.
  Must(Update(Owner(org_, a_), b_, {.OrgRole = "admin"}));
  EXPECT_EQ(State(b_), "admin|local|active|");
  // One field per update, so role, status and role source are each shown to need an owner by
  // themselves when the target is an owner.
  for (const UserUpdate& in : {UserUpdate{.OrgRole = "admin"}, UserUpdate{.Status = "suspended"},
                               UserUpdate{.OrgRoleSource = "idp"}}) {
    EXPECT_EQ(ErrorOf(Update(Admin(org_, b_), a_, in)).Code, "owner_required");
  }
  EXPECT_EQ(State(a_), "owner|local|active|");
}

TEST_F(UsersTest, Guards) {
  // Holds the owner role without being active. It must not count as a remaining owner, or the
  // last_owner case below would be allowed.
  const std::string suspended_owner = MakeUser(org_, "owner");
  SetUserStatus(org_, suspended_owner, "suspended");
  // B leaves, so A is the only active owner.
  Must(Update(Owner(org_, a_), b_, {.OrgRole = "admin"}));
  struct Case {
    const char* name;
    authn::Principal caller;
    std::string target;
    UserUpdate in;
    std::string want_code;  // empty: allowed
  };
  // Cases run in order on the same rows, and allowed ones leave their change behind: b_, an admin
  // by now, is suspended by one case and set active by the next. The last_owner case uses a
  // support caller because a_ acting on itself would be refused as self_change first.
  const std::vector<Case> cases = {
      {"owner demotes itself", Owner(org_, a_), a_, {.OrgRole = "admin"}, "self_change"},
      {"owner suspends itself", Owner(org_, a_), a_, {.Status = "suspended"}, "self_change"},
      {"support suspends the only active owner", Support(org_), a_, {.Status = "suspended"}, "last_owner"},
      {"admin gives owner", Admin(org_, admin_), user_, {.OrgRole = "owner"}, "owner_required"},
      {"admin suspends an owner", Admin(org_, admin_), a_, {.Status = "suspended"}, "owner_required"},
      {"service account admin gives owner", ServiceAccount(org_, "admin"), user_, {.OrgRole = "owner"},
       "owner_required"},
      {"service account auditor", ServiceAccount(org_, "auditor"), user_, {.OrgRole = "user"},
       "role_not_assignable"},
      {"admin of user to auditor", Admin(org_, admin_), user_, {.OrgRole = "auditor"}, ""},
      {"admin suspends another admin", Admin(org_, admin_), b_, {.Status = "suspended"}, ""},
      {"service account admin changes an admin", ServiceAccount(org_, "admin"), b_, {.Status = "active"}, ""},
      {"owner changes its own source only", Owner(org_, a_), a_, {.OrgRoleSource = "idp"}, ""},
      {"suspended owner demoted without the count", Support(org_), suspended_owner, {.OrgRole = "admin"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read for each case, since earlier allowed cases may have changed the same target.
    const std::string before = State(c.target);
    auto r = Update(c.caller, c.target, c.in);
    if (c.want_code.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      EXPECT_EQ(ErrorOf(r).Code, c.want_code);
      EXPECT_EQ(State(c.target), before);
    }
  }
  // The only active owner's role survives its switch to the provider's
  // mappings, which give it nothing.
  EXPECT_EQ(State(a_), "owner|idp|active|");
  // A service account is never refused as a self change, even one that
  // carries a user id.
  auto robot = ServiceAccount(org_, "admin");
  robot.UserID = admin_;
  Must(Update(robot, admin_, {.OrgRole = "auditor"}));
}

// The caller is an owner and the target is another user, so what is refused is the input and not
// the permission. The last two cases pair a valid change to "auditor" with one bad field, so a
// role written before the other field was checked would show up in user_.
TEST_F(UsersTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::string target;
    UserUpdate in;
    Error want;
  };
  const std::vector<Case> cases = {
      {"unknown user", "nobody", {.OrgRole = "user"}, {404, "not_found", "user not found", ""}},
      {"unknown role", user_, {.OrgRole = "root"}, {400, "invalid_role", "invalid role", "orgRole"}},
      {"unknown role source", user_, {.OrgRole = "auditor", .OrgRoleSource = "ldap"},
       {400, "invalid_role_source", "role source must be local or idp", "orgRoleSource"}},
      {"deleted as a status", user_, {.OrgRole = "auditor", .Status = "deleted"},
       {400, "invalid_status", "invalid status", "status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.Clear();
    EXPECT_EQ(ErrorOf(Update(Owner(org_, a_), c.target, c.in)), c.want);
    // Reads user_ in the "nobody" case as well, where the target has no row to read.
    EXPECT_EQ(State(user_), "user|local|active|");
    EXPECT_THAT(events_.Lines(), ElementsAre());
  }
  // Audit rows are not cleared between cases, so one look after the loop covers the whole table.
  EXPECT_THAT(AuditRows(org_, "user."), ElementsAre());
}

TEST_F(UsersTest, RoleSourceChanges) {
  const std::string idp = InsertIdp(org_, "idp-a");
  RoleMapping(org_, idp, "eng", "auditor");
  // The user belongs to the mapped group "eng" and starts with the role that mapping gives, so the
  // mappings have nothing to correct yet.
  const std::string synced = MakeIdpUser(org_, idp, {"eng"}, "auditor");

  // The same role set by hand turns the source "local", audited as such.
  auto r = Update(Owner(org_, a_), synced, {.OrgRole = "auditor"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->OrgRoleSource, "local");
  EXPECT_THAT(AuditRows(org_, "user.role"),
              ElementsAre("user.role.update|user|" + a_ + "|user|" + synced +
                          R"(|{"from":"auditor","source":"local","to":"auditor"})"));

  // "admin" with source "idp" is stored, then the mappings decide.
  events_.Clear();
  r = Update(Owner(org_, a_), synced, {.OrgRole = "admin", .OrgRoleSource = "idp"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(State(synced), "auditor|idp|active|");
  EXPECT_EQ(r->OrgRole, "auditor");
  // The wildcard stands for the row of the first update, compared above. One call then adds two
  // rows: the owner's change from auditor to admin, and the system's sync from admin back to
  // auditor. The returned user must show the role after the sync, not the requested one.
  EXPECT_THAT(AuditRows(org_, "user.role"),
              ElementsAre(::testing::_,
                          "user.role.update|user|" + a_ + "|user|" + synced +
                              R"(|{"from":"auditor","source":"idp","to":"admin"})",
                          "user.role.sync|system||user|" + synced + R"(|{"from":"admin","to":"auditor"})"));
  EXPECT_THAT(events_.Kinds(), ElementsAre("org.user", "org.user"));

  // Nothing to change: nothing written.
  const auto audits = AuditRows(org_, "").size();
  Must(Update(Owner(org_, a_), user_, {.OrgRole = "user", .Status = "active"}));
  EXPECT_EQ(AuditRows(org_, "").size(), audits);
}

// Gives user_ two web sessions, one entry session, one OIDC session, an access token and a refresh
// token, plus a web session of the admin as a control.
class RevocationTest : public UsersTest {
 protected:
  void SetUp() override {
    UsersTest::SetUp();
    if (HasFatalFailure()) return;
    web1_ = WebSession(org_, user_);
    web2_ = WebSession(org_, user_);
    entry_ = EntrySession(org_, user_);
    oidc_ = InsertOIDCSession(org_, user_);
    // 86'400'000 ms is one day, so the token has not expired at the fixture's clock.
    Must(sqlcgen::Queries(db_->Writer())
             .CreateAccessToken(ctx_, {.ID = "pat-1", .OrgID = org_, .UserID = user_, .Name = "ci",
                                       .ExpiresAt = now_ms_ + 86'400'000, .TokenHash = std::string("h"),
                                       .CreatedAt = 1}));
    // The tests only ask whether this column is null, so any non-null blob will do.
    Exec("UPDATE users SET refresh_token_enc = x'01' WHERE id = ?1", {user_});
    // Someone else's sessions stay open throughout.
    other_web_ = WebSession(org_, admin_);
    events_.Clear();
  }
  // The table name is joined into the SQL because a table name cannot be a bound parameter.
  // Callers pass literals.
  std::int64_t OpenSessions(const char* table) {
    return Count(std::string("SELECT count(*) FROM ") + table + " WHERE user_id = ?1 AND revoked_at IS NULL",
                 {user_});
  }
  void ExpectAllSessionsRevoked(const std::string& reason) {
    EXPECT_EQ(OpenSessions("user_sessions"), 0);
    EXPECT_EQ(OpenSessions("entry_sessions"), 0);
    EXPECT_EQ(OIDCSessionState(org_, oidc_), "1|" + reason + "|1|1");
    // A revocation that lost its filter on the user would close the admin's session too and fail
    // here.
    EXPECT_EQ(Count("SELECT count(*) FROM user_sessions WHERE id = ?1 AND revoked_at IS NULL", {other_web_}), 1);
  }
  std::string web1_, web2_, entry_, oidc_, other_web_;
};

TEST_F(RevocationTest, SuspensionEndsSessionsAndKeepsTokens) {
  Must(Update(Admin(org_, admin_), user_, {.Status = "suspended"}));
  EXPECT_EQ(State(user_), "user|local|suspended|admin");
  ExpectAllSessionsRevoked("user_suspended");
  // Suspension leaves the access token row and the refresh token in place. The deletion test
  // expects both to be gone.
  EXPECT_EQ(Count("SELECT count(*) FROM access_tokens WHERE user_id = ?1", {user_}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = ?1 AND refresh_token_enc IS NOT NULL", {user_}), 1);
  // Setup opened four sessions of three kinds, so the 2 in the details is not a total over all
  // kinds.
  EXPECT_THAT(AuditRows(org_, "user."),
              ElementsAre("user.suspend|user|" + admin_ + "|user|" + user_ +
                          R"(|{"reason":"admin","sessions_revoked":2})"));
  // ElementsAre also compares order: the OIDC session first, then the revocation of the user, then
  // the change of the user.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.oidc_session.revoked " + org_ + " " + oidc_,
                                           "org.user.revoked " + org_ + " " + user_,
                                           "org.user " + org_ + " " + user_));
  hooks_.WaitForLogouts(1);

  // Reactivation clears the reason and restores no session.
  events_.Clear();
  Must(Update(Admin(org_, admin_), user_, {.Status = "active"}));
  EXPECT_EQ(State(user_), "user|local|active|");
  ExpectAllSessionsRevoked("user_suspended");
  EXPECT_THAT(AuditRows(org_, "user.activate"), ElementsAre("user.activate|user|" + admin_ + "|user|" + user_ + "|{}"));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.user " + org_ + " " + user_));
}

TEST_F(RevocationTest, DeletionAlsoEndsTokensAndIsFinal) {
  // The caller is a plain user, yet the answer is self_change, so that refusal comes ahead of any
  // about the role.
  EXPECT_EQ(ErrorOf(svc_->DeleteUser(As(User(org_, user_)), User(org_, user_), user_)),
            (Error{403, "self_change", "you cannot delete yourself", ""}));
  Must(svc_->DeleteUser(As(Owner(org_, a_)), Owner(org_, a_), user_));
  EXPECT_EQ(State(user_), "user|local|deleted|admin");
  ExpectAllSessionsRevoked("user_deleted");
  EXPECT_EQ(Count("SELECT count(*) FROM access_tokens WHERE user_id = ?1", {user_}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = ?1 AND refresh_token_enc IS NOT NULL", {user_}), 0);
  EXPECT_THAT(AuditRows(org_, "user."),
              ElementsAre("user.delete|user|" + a_ + "|user|" + user_ + R"(|{"reason":"admin","sessions_revoked":2})"));

  // The row is still stored with status "deleted", but a second delete treats the user as missing,
  // while an update answers 409.
  EXPECT_EQ(ErrorOf(svc_->DeleteUser(As(Owner(org_, a_)), Owner(org_, a_), user_)),
            (Error{404, "not_found", "user not found", ""}));
  EXPECT_EQ(ErrorOf(Update(Owner(org_, a_), user_, {.Status = "active"})),
            (Error{409, "user_deleted", "deleted users cannot be changed", ""}));
  // The last active owner cannot be deleted either.
  Must(Update(Owner(org_, a_), b_, {.OrgRole = "admin"}));
  EXPECT_EQ(ErrorOf(svc_->DeleteUser(As(Support(org_)), Support(org_), a_)).Code, "last_owner");
}

}  // namespace
}  // namespace kestramar::core
