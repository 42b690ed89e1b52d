// Teams with their counts, team roles and memberships.

#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/test_fixture.h"

namespace kestramar::sqlcgen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::QueryTest;

// Checks team counts, uniqueness, the tie between a role and its team, and list order, all inside
// one organisation with two users. Rows are built from the outside in: MakeTeam, then MakeRole for
// a team, then Join for a user with or without a role. Changes go through Q() and are read back
// through R(), or through Scalar where the bare table contents matter. A statement aimed at the
// wrong team reports 0 rows or no row, so those results are checked as closely as the successes.
class TeamsTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    MakeOrg("acme");
    MakeUser("org-acme", "u1", "b@acme.test");
    MakeUser("org-acme", "u2", "A@acme.test");
  }
  void MakeTeam(const std::string& id, const std::string& name) {
    KM_ASSERT_OK(Q().CreateTeam(ctx_, {.ID = id, .OrgID = "org-acme", .Name = name, .Description = "",
                                       .CreatedAt = 1, .UpdatedAt = 1}));
  }
  // Makes a custom role, which has no identity provider and no provider value.
  void MakeRole(const std::string& id, const std::string& team, const std::string& name) {
    KM_ASSERT_OK(Q().CreateTeamRole(ctx_, {.ID = id, .OrgID = "org-acme", .TeamID = team, .Name = name,
                                           .Source = "custom", .IdpID = std::nullopt, .IdpValue = std::nullopt,
                                           .CreatedAt = 1}));
  }
  // Returns the status unchecked, since some tests expect the insert to fail. An absent role makes
  // a plain membership.
  Status Join(const std::string& id, const std::string& team, const std::string& user,
              std::optional<std::string> role, const std::string& source = "local") {
    return Q().CreateMembership(ctx_, {.ID = id, .OrgID = "org-acme", .TeamID = team, .UserID = user,
                                       .TeamRoleID = role, .Source = source, .CreatedAt = 1});
  }
};

// A user in a plain membership and two roles counts once; a network managed
// by the team and by one of its roles counts once.
TEST_F(TeamsTest, CountsAreOfDistinctUsersAndNetworks) {
  MakeTeam("t1", "Eng");
  MakeTeam("t2", "Alpha");
  MakeRole("r1", "t1", "lead");
  MakeRole("r2", "t1", "oncall");
  KM_ASSERT_OK(Join("m1", "t1", "u1", std::nullopt));
  KM_ASSERT_OK(Join("m2", "t1", "u1", "r1"));
  KM_ASSERT_OK(Join("m3", "t1", "u1", "r2"));
  Exec("INSERT INTO networks (id, org_id, name, created_at, updated_at) VALUES ('n1', 'org-acme', 'n1', 1, 1), "
       "('n2', 'org-acme', 'n2', 1, 1)");
  // Three manager rows cover two networks: n1 through the team and through r1, n2 through r2.
  Exec("INSERT INTO network_managers (id, org_id, network_id, team_id, team_role_id, created_at) VALUES "
       "('nm1', 'org-acme', 'n1', 't1', NULL, 1), ('nm2', 'org-acme', 'n1', NULL, 'r1', 1), "
       "('nm3', 'org-acme', 'n2', NULL, 'r2', 1)");
  auto team = R().GetTeam(ctx_, {.OrgID = "org-acme", .ID = "t1"});
  KM_ASSERT_OK(team);
  // The three memberships are all of u1, so counting rows would give 3 here, and likewise 3
  // networks instead of 2 below.
  EXPECT_EQ(team->MemberCount, 1);
  EXPECT_EQ(team->NetworkCount, 2);
  auto teams = R().ListTeams(ctx_, "org-acme");
  KM_ASSERT_OK(teams);
  ASSERT_EQ(teams->size(), 2u);
  // Alpha was created second but is listed first, by name. Having no members, it still appears,
  // with a count of 0.
  EXPECT_EQ((*teams)[0].Name, "Alpha");
  EXPECT_EQ((*teams)[0].MemberCount, 0);
  EXPECT_EQ((*teams)[1].NetworkCount, 2);
}

TEST_F(TeamsTest, NamesAndMembershipsAreUnique) {
  MakeTeam("t1", "Eng");
  auto dup = Q().CreateTeam(ctx_, {.ID = "t2", .OrgID = "org-acme", .Name = "Eng", .Description = "",
                                   .CreatedAt = 1, .UpdatedAt = 1});
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("UNIQUE constraint failed"));
  MakeRole("r1", "t1", "lead");
  MakeRole("r2", "t1", "oncall");
  KM_ASSERT_OK(Join("m1", "t1", "u1", std::nullopt));
  // The repeat is refused although both rows have a NULL role. SQLite treats NULLs as distinct in
  // an ordinary unique index, so a plain index over the role column would let this through.
  EXPECT_FALSE(Join("m2", "t1", "u1", std::nullopt));
  KM_ASSERT_OK(Join("m3", "t1", "u1", "r1"));
  // The same user may hold several roles of a team beside the plain membership; repeating one of
  // those roles is what fails.
  KM_ASSERT_OK(Join("m4", "t1", "u1", "r2"));
  EXPECT_FALSE(Join("m5", "t1", "u1", "r2"));
  // A role with the source idp and a value but no provider is refused.
  auto bad_role = Q().CreateTeamRole(ctx_, {.ID = "r3", .OrgID = "org-acme", .TeamID = "t1", .Name = "x",
                                            .Source = "idp", .IdpID = std::nullopt, .IdpValue = "v",
                                            .CreatedAt = 1});
  EXPECT_FALSE(bad_role);
  // An unknown ID is no failure: the update succeeds with 0 rows, and the same call for t1 gives
  // 1.
  EXPECT_EQ(*Q().UpdateTeam(ctx_, {.Name = "Platform", .Description = "d", .UpdatedAt = 2, .OrgID = "org-acme",
                                   .ID = "nope"}),
            0);
  EXPECT_EQ(*Q().UpdateTeam(ctx_, {.Name = "Platform", .Description = "d", .UpdatedAt = 2, .OrgID = "org-acme",
                                   .ID = "t1"}),
            1);
}

TEST_F(TeamsTest, RolesBelongToTheirTeam) {
  MakeTeam("t1", "Eng");
  MakeTeam("t2", "Ops");
  MakeRole("r1", "t2", "lead");
  // r1 belongs to t2, so asking for it under t1 finds no row, while the lookup by ID alone finds
  // it.
  EXPECT_TRUE(R().GetTeamRole(ctx_, {.OrgID = "org-acme", .TeamID = "t1", .ID = "r1"}).error().Is(db::kNoRows));
  KM_EXPECT_OK(R().GetTeamRoleByID(ctx_, {.OrgID = "org-acme", .ID = "r1"}));
  // Deleting and updating under the wrong team change nothing, which leaves r1 in place for the
  // steps below.
  EXPECT_EQ(*Q().DeleteTeamRole(ctx_, {.OrgID = "org-acme", .TeamID = "t1", .ID = "r1"}), 0);
  EXPECT_EQ(*Q().UpdateTeamRole(ctx_, {.Name = "x", .Source = "custom", .IdpID = std::nullopt,
                                       .IdpValue = std::nullopt, .OrgID = "org-acme", .TeamID = "t1", .ID = "r1"}),
            0);
  MakeIdp("org-acme", "idp1");
  // The custom role becomes a provider role, which is why it turns up in ListIdpTeamRoles.
  EXPECT_EQ(*Q().UpdateTeamRole(ctx_, {.Name = "leads", .Source = "idp", .IdpID = "idp1", .IdpValue = "lead",
                                       .OrgID = "org-acme", .TeamID = "t2", .ID = "r1"}),
            1);
  auto idp_roles = R().ListIdpTeamRoles(ctx_, "org-acme");
  KM_ASSERT_OK(idp_roles);
  ASSERT_EQ(idp_roles->size(), 1u);
  EXPECT_EQ((*idp_roles)[0].IdpValue, "lead");
  KM_ASSERT_OK(Join("m1", "t2", "u1", "r1", "idp"));
  EXPECT_TRUE(R().GetMembership(ctx_, {.OrgID = "org-acme", .TeamID = "t1", .ID = "m1"}).error().Is(db::kNoRows));
  EXPECT_EQ(*Q().DeleteTeamRole(ctx_, {.OrgID = "org-acme", .TeamID = "t2", .ID = "r1"}), 1);
  // Deleting the role also removed the membership that carried it; the user does not fall back to
  // a plain one.
  EXPECT_EQ(Scalar("SELECT count(*) FROM team_memberships"), "0");
}

// Team names sort bytewise; a plain membership comes before the role
// memberships of its team; members sort by e-mail ignoring case.
TEST_F(TeamsTest, MembershipListsAndTheirOrder) {
  MakeTeam("t1", "beta");
  MakeTeam("t2", "Gamma");
  MakeTeam("t3", "Alpha");
  MakeRole("r1", "t2", "b-role");
  MakeRole("r2", "t2", "a-role");
  KM_ASSERT_OK(Join("m1", "t1", "u1", std::nullopt));
  KM_ASSERT_OK(Join("m2", "t2", "u1", "r1", "idp"));
  KM_ASSERT_OK(Join("m3", "t2", "u1", std::nullopt));
  KM_ASSERT_OK(Join("m4", "t2", "u1", "r2", "idp"));
  KM_ASSERT_OK(Join("m5", "t3", "u1", std::nullopt));
  KM_ASSERT_OK(Join("m6", "t2", "u2", std::nullopt));
  auto mine = R().ListMembershipsOfUser(ctx_, {.OrgID = "org-acme", .UserID = "u1"});
  KM_ASSERT_OK(mine);
  std::vector<std::string> ids;
  for (const auto& m : *mine) ids.push_back(m.ID);
  // By bytes, Alpha and Gamma come before beta; ignoring case, beta would be second. That gives
  // m5, then within Gamma the plain m3, m4 for a-role and m2 for b-role, and m1 last.
  EXPECT_THAT(ids, ElementsAre("m5", "m3", "m4", "m2", "m1"));
  EXPECT_EQ((*mine)[1].RoleName, std::nullopt);
  EXPECT_EQ((*mine)[2].RoleName, "a-role");

  auto members = R().ListTeamMembers(ctx_, {.OrgID = "org-acme", .TeamID = "t2"});
  KM_ASSERT_OK(members);
  ids.clear();
  for (const auto& m : *members) ids.push_back(m.ID);
  EXPECT_THAT(ids, ElementsAre("m6", "m3", "m4", "m2"));
  EXPECT_EQ((*members)[0].UserEmail, "A@acme.test");
  EXPECT_EQ(R().ListAllMemberships(ctx_, "org-acme")->size(), 6u);

  KM_ASSERT_OK(Q().DeleteIdpMembershipsOfUser(ctx_, {.OrgID = "org-acme", .UserID = "u1"}));
  // Of the memberships of u1, m2 and m4 had the source idp and are gone; the local ones stay.
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM (SELECT id FROM team_memberships ORDER BY id)"), "m1,m3,m5,m6");
  EXPECT_EQ(*Q().DeleteTeam(ctx_, {.OrgID = "org-acme", .ID = "t2"}), 1);
  // Deleting t2 took both roles and the memberships m3 and m6 with it. What is left is m1 in t1
  // and m5 in t3.
  EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM team_roles) || '/' || (SELECT count(*) FROM team_memberships)"),
            "0/2");
}

}  // namespace
}  // namespace kestramar::sqlcgen
