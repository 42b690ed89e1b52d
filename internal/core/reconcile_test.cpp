/*
 * Checks that reconciling a user brings the stored organisation role and the "idp" team
 * memberships in line with the values held for that user. The fixture sets up one organisation
 * with two providers that both map "eng", so a lookup under the wrong provider shows up as a wrong
 * role or an extra membership. The table test creates a new user per case and compares role,
 * memberships, audit records and events. The cases share one database, so each measures its own
 * effect from a remembered starting point.
 */
#include "internal/core/reconcile.h"

#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using testing::Must;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The stored JSON list and the group names are merged: b, a, b with c, a gives a, b, c. Text that
// does not parse counts as an empty list instead of failing, so the groups still take effect.
TEST(EffectiveValues, SortedWithoutDuplicatesScimGroupsIncluded) {
  EXPECT_THAT(effectiveValues(R"(["b","a","b"])", {"c", "a"}), ElementsAre("a", "b", "c"));
  EXPECT_THAT(effectiveValues("not json", {"g"}), ElementsAre("g"));
  EXPECT_THAT(effectiveValues("[]", {}), IsEmpty());
}

class ReconcileTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this test the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    idp_ = InsertIdp(org_, "idp-a");
    other_idp_ = InsertIdp(org_, "idp-b");
    RoleMapping(org_, idp_, "eng", "auditor");
    RoleMapping(org_, idp_, "admins", "admin");
    RoleMapping(org_, idp_, "Owners", "owner");
    // The same value means auditor under idp_ and owner here. The users of these tests belong to
    // idp_, so "eng" must never make one an owner.
    RoleMapping(org_, other_idp_, "eng", "owner");
    team_ = MakeTeam(org_, "Ops", {"custom"}).id;
    engineers_ = IdpTeamRole(org_, team_, "engineers", idp_, "eng");
    // The blank at the end is deliberate: values are compared exactly, so "ops" must miss this
    // role and "ops " must hit it.
    spaced_ = IdpTeamRole(org_, team_, "spaced", idp_, "ops ");
    IdpTeamRole(org_, team_, "b-engineers", other_idp_, "eng");
  }
  Status Reconcile(const std::string& user) {
    return store().Write(ctx_, [&](store::Tx& tx) { return reconcileUser(ctx_, tx, org_, user); });
  }
  // Gives role and source as one text, such as "admin|local". The user must exist, as the first
  // row is taken directly.
  std::string RoleOf(const std::string& user) {
    return db::testing::Rows(db_->Writer(), "SELECT org_role || '|' || org_role_source FROM users WHERE id = ?1",
                             {user})[0];
  }
  // A membership reads team|role|source. One without a team role has an empty middle part, as in
  // the "||local" expected further down.
  std::string IdpPair(const std::string& role) { return team_ + "|" + role + "|idp"; }

  std::string org_, idp_, other_idp_, team_, engineers_, spaced_;
};

TEST_F(ReconcileTest, RoleAndMembershipsFollowTheEffectiveValues) {
  // The defaults describe an active user with role "user" set by the provider, so a case names
  // just what differs. An empty want_audits means that nothing was changed.
  struct Case {
    const char* name;
    std::vector<std::string> values{};
    std::vector<std::string> scim_groups{};
    std::string role = "user", source = "idp", status = "active";
    std::string want_role{};                 // "role|source"
    std::vector<std::string> want_roles{};   // idp team roles held after
    std::vector<std::string> want_audits{};  // in order
  };
  // In the first case "eng" gives auditor and "admins" gives admin; admin ranks higher, so the
  // role moves from user to admin. Just "eng" has a team role, hence the single membership.
  const std::vector<Case> cases = {
      {.name = "highest-ranked mapping wins", .values = {"eng", "admins"}, .want_role = "admin|idp",
       .want_roles = {"engineers"}, .want_audits = {"user.role.sync", "user.teams.sync"}},
      {.name = "no mapping gives user", .values = {"nothing"}, .role = "admin", .want_role = "user|idp",
       .want_audits = {"user.role.sync"}},
      {.name = "case counts", .values = {"Eng", "owners"}, .want_role = "user|idp"},
      {.name = "a trailing blank must be sent", .values = {"ops"}, .want_role = "user|idp"},
      {.name = "with the blank it matches", .values = {"ops "}, .want_role = "user|idp",
       .want_roles = {"spaced"}, .want_audits = {"user.teams.sync"}},
      {.name = "a SCIM group name is a value", .scim_groups = {"eng"}, .want_role = "auditor|idp",
       .want_roles = {"engineers"}, .want_audits = {"user.role.sync", "user.teams.sync"}},
      {.name = "a local role stays", .values = {"Owners", "eng"}, .role = "admin", .source = "local",
       .want_role = "admin|local", .want_roles = {"engineers"}, .want_audits = {"user.teams.sync"}},
      {.name = "suspended users too", .values = {"eng"}, .status = "suspended", .want_role = "auditor|idp",
       .want_roles = {"engineers"}, .want_audits = {"user.role.sync", "user.teams.sync"}},
      // Last: from here on the organisation has an active owner.
      {.name = "the only active owner stays one", .values = {"eng"}, .role = "owner", .want_role = "owner|idp",
       .want_roles = {"engineers"}, .want_audits = {"user.teams.sync"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = MakeIdpUser(org_, idp_, c.values, c.role, c.source);
    if (c.status != "active") SetUserStatus(org_, user, c.status);
    for (const auto& g : c.scim_groups) ScimGroup(org_, g, {user});
    // The records of earlier cases stay in the organisation, so their number is kept here and that
    // many are cut from the front below. With 5 before and 7 after, the last 2 belong to this
    // case.
    const auto audits_before = AuditRecords(org_).size();
    events_.Clear();

    Must(Reconcile(user));

    EXPECT_EQ(RoleOf(user), c.want_role);
    std::vector<std::string> want_pairs;
    for (const auto& r : c.want_roles) want_pairs.push_back(IdpPair(r == "engineers" ? engineers_ : spaced_));
    EXPECT_EQ(MembershipsOf(org_, user), want_pairs);
    std::vector<std::string> audits;
    for (const auto& r : AuditRecords(org_)) audits.push_back(r.action);
    audits.erase(audits.begin(), audits.begin() + static_cast<std::ptrdiff_t>(audits_before));
    EXPECT_EQ(audits, c.want_audits);
    // Each change is announced once, for this user.
    std::vector<std::string> want_events;
    for (const auto& a : c.want_audits) {
      // Events are expected in the order of the audit records, one per record: a role change names
      // the user, a membership change names the memberships.
      want_events.push_back(std::string(a == "user.role.sync" ? "org.user " : "org.memberships ") + org_ + " " +
                            user);
    }
    EXPECT_EQ(events_.Lines(), want_events);
    // Scim groups of one case must not leak into the next.
    Exec("DELETE FROM scim_groups");
  }
}

TEST_F(ReconcileTest, AuditDetailsUseTheSystemActor) {
  // "eng" brings the auditor role and the engineers membership, "ops " the spaced one, which makes
  // the count of 2 in the second record.
  const std::string user = MakeIdpUser(org_, idp_, {"eng", "ops "});
  Must(Reconcile(user));
  EXPECT_THAT(AuditRows(org_, "user."),
              ElementsAre("user.role.sync|system||user|" + user + R"(|{"from":"user","to":"auditor"})",
                          "user.teams.sync|system||user|" + user + R"(|{"memberships":2})"));
}

TEST_F(ReconcileTest, SameSetWritesNothingAndStaleOnesAreReplaced) {
  const std::string user = MakeIdpUser(org_, idp_, {"eng"}, "auditor");
  // Role and membership already match what "eng" asks for, so the first run has nothing to change.
  const std::string kept = IdpMembership(org_, team_, user, engineers_);
  const std::string local = Membership(org_, team_, user);
  events_.Clear();
  // Nothing differs: no statement writes, nothing is queued or audited.
  const auto statements = StatementsOf([&] { Must(Reconcile(user)); });
  // Looking at the statements also catches a write that would touch no row, which comparing the
  // tables could not show.
  for (const auto& s : statements) {
    EXPECT_EQ(s.find("INSERT"), std::string::npos) << s;
    EXPECT_EQ(s.find("DELETE"), std::string::npos) << s;
    EXPECT_EQ(s.find("UPDATE"), std::string::npos) << s;
  }
  EXPECT_THAT(events_.Lines(), IsEmpty());
  EXPECT_THAT(AuditRows(org_, "user."), IsEmpty());
  // The row must keep its id; deleting and inserting the same membership again would give the same
  // set under another id.
  EXPECT_EQ(Count("SELECT count(*) FROM team_memberships WHERE id = ?1", {kept}), 1);

  // The value is gone: the "idp" membership goes, the local one stays.
  Exec("UPDATE users SET idp_values = '[\"ops \"]' WHERE id = ?1", {user});
  Must(Reconcile(user));
  EXPECT_EQ(MembershipsOf(org_, user), (std::vector<std::string>{IdpPair(spaced_), team_ + "||local"}));
  EXPECT_EQ(Count("SELECT count(*) FROM team_memberships WHERE id = ?1", {local}), 1);
}

// The failure must still be recognisable as "no rows", not turned into success or a general error.
TEST_F(ReconcileTest, MissingUserFails) {
  const auto st = Reconcile("no-such-user");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(db::kNoRows)) << st.error().message();
}

}  // namespace
}  // namespace kestramar::core
