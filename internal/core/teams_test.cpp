/*
 * Drives the team, role and membership operations of Service through a fixture that supplies an
 * organisation, its owner and an identity provider. A typical test sets the scene with fixture
 * helpers, clears the recorded events just before the step it is about, then compares the returned
 * row or error with the rows, events and audit records left behind. Events are matched as whole
 * lists, so an extra one fails a test as much as a missing one. Audit rows are not cleared, so
 * expectations on them also cover what earlier steps of the same test wrote.
 */
#include "internal/core/teams.h"

#include "internal/core/reconcile.h"
#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using testing::Must;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// GoogleTest builds a new fixture object per test, so nothing here carries over from one test to
// the next. The fields are usable only once SetUp has run through.
class TeamsTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function. Without this check the lines
    // below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    owner_ = Owner(org_, MakeUser(org_, "owner"));
    idp_ = InsertIdp(org_, "idp-a");
  }
  // Acts as the principal given, so a test can also try it as somebody who may not create teams.
  // CreateRole below is fixed to the owner.
  Result<sqlcgen::GetTeamRow> Create(const authn::Principal& p, std::string_view name,
                                     std::string_view description = "") {
    return svc_->CreateTeam(As(p), p, name, description);
  }
  // The input comes by value, so a case table keeps its entries unchanged although validation
  // normalises the input in place.
  Result<sqlcgen::TeamRole> CreateRole(const std::string& team, TeamRoleInput in) {
    return svc_->CreateTeamRole(As(owner_), owner_, team, std::move(in));
  }
  // Gives lines such as "u1|idp": the user, then the source of the membership. Plain memberships
  // do not show up, as they do not carry this role's id.
  std::vector<std::string> UsersOfRole(const std::string& role) {
    auto rows = db::testing::Rows(db_->Writer(),
                                  "SELECT user_id || '|' || source FROM team_memberships WHERE team_role_id = ?1",
                                  {role});
    // The query sets no order, so the rows are sorted here. User ids decide the order, which
    // matters to expectations that list two users.
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::string org_, idp_;
  authn::Principal owner_;
};

TEST_F(TeamsTest, NamesAreTrimmedAndComparedExactly) {
  auto ops = Create(owner_, "  Ops \t", "   ");
  ASSERT_TRUE(ops) << ops.error().message();
  EXPECT_EQ(ops->Name, "Ops");
  // Only the name is trimmed. A description of three blanks comes back as three blanks.
  EXPECT_EQ(ops->Description, "   ");
  // The stored name is the trimmed "Ops", which is why this clashes, while "ops" in the next call
  // differs in case and is accepted.
  EXPECT_EQ(ErrorOf(Create(owner_, "Ops")), (Error{409, "team_exists", "a team with this name exists", ""}));
  auto lower = Create(owner_, "ops");
  ASSERT_TRUE(lower) << lower.error().message();
  // The new name is trimmed before the comparison: " Ops " becomes "Ops" and hits the other team.
  // An update is held to the same name rules as a creation.
  EXPECT_EQ(ErrorOf(svc_->UpdateTeam(As(owner_), owner_, lower->ID, " Ops ", "")).Code, "team_exists");
  EXPECT_EQ(ErrorOf(Create(owner_, " \t ")), (Error{400, "invalid_name", "name is required", "name"}));
  EXPECT_EQ(ErrorOf(svc_->UpdateTeam(As(owner_), owner_, lower->ID, "  ", "")).Code, "invalid_name");

  events_.Clear();
  auto renamed = svc_->UpdateTeam(As(owner_), owner_, lower->ID, " Platform ", "d");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->Name, "Platform");
  // An event line is the topic, the organisation and the id concerned, parted by blanks.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.teams " + org_ + " " + lower->ID));
  // Of the seven calls above three succeeded, and exactly those three left a record. The recorded
  // name is the trimmed one.
  EXPECT_THAT(AuditRows(org_, "team."),
              ElementsAre("team.create|user|" + owner_.UserID + "|team|" + ops->ID + R"(|{"name":"Ops"})",
                          "team.create|user|" + owner_.UserID + "|team|" + lower->ID + R"(|{"name":"ops"})",
                          "team.update|user|" + owner_.UserID + "|team|" + lower->ID + R"(|{"name":"Platform"})"));
}

TEST_F(TeamsTest, NetworkManagersChangeTheirTeamsButNeverCreateOrDelete) {
  const std::string manager_id = MakeUser(org_);
  const auto manager = ManagerUser(org_, manager_id);
  const auto team = MakeTeam(org_, "Lab crew");
  // Naming the user and the team on the same network is what puts this team within the manager's
  // reach. The calls that follow succeed without the permission teams.manage.
  MakeNetwork(org_, "lab", {{"user", manager_id}, {"team", team.id}});
  const std::string member = MakeUser(org_);

  Must(svc_->UpdateTeam(As(manager), manager, team.id, "Lab", ""));
  auto m = svc_->AddTeamMember(As(manager), manager, team.id, member, "");
  ASSERT_TRUE(m) << m.error().message();
  Must(svc_->RemoveTeamMember(As(manager), manager, team.id, m->ID));

  // The refusal is the same for creating a team and for deleting one the manager may otherwise
  // change: both ask for the organisation-wide permission, which running a network does not bring.
  const Error missing{403, "forbidden", "missing permission teams.manage", ""};
  EXPECT_EQ(ErrorOf(Create(manager, "Mine")), missing);
  EXPECT_EQ(ErrorOf(svc_->DeleteTeam(As(manager), manager, team.id)), missing);

  // Unknown ids: the team right comes first for UpdateTeam and
  // DeleteTeamRole; CreateTeamRole and AddTeamMember read the team first.
  struct Case {
    const char* name;
    // Takes the principal as an argument so that one entry can run as manager and as owner. The
    // lambdas drop the value of a Result to fit this common signature.
    std::function<Status(const authn::Principal&)> call;
    std::string manager_code;
  };
  const std::vector<Case> cases = {
      {"UpdateTeam",
       [&](const authn::Principal& p) -> Status {
         KM_TRY(svc_->UpdateTeam(As(p), p, "nope", "x", ""));
         return base::Ok();
       },
       "network_team"},
      {"DeleteTeamRole", [&](const authn::Principal& p) { return svc_->DeleteTeamRole(As(p), p, "nope", "nope"); },
       "network_team"},
      {"CreateTeamRole",
       [&](const authn::Principal& p) -> Status {
         KM_TRY(svc_->CreateTeamRole(As(p), p, "nope", {.Name = "r", .Source = "custom"}));
         return base::Ok();
       },
       "not_found"},
      {"AddTeamMember",
       [&](const authn::Principal& p) -> Status {
         KM_TRY(svc_->AddTeamMember(As(p), p, "nope", member, ""));
         return base::Ok();
       },
       "not_found"},
  };
  // The owner passes the rights check and so learns "not_found" in each case. The manager's code
  // shows which check runs first: "network_team" when the right is tested before the team is read,
  // "not_found" when the read comes first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.call(manager)).Code, c.manager_code);
    EXPECT_EQ(ErrorOf(c.call(owner_)).Code, "not_found");
  }
}

TEST_F(TeamsTest, DeletingATeamTakesWhatNamesIt) {
  auto team = Create(owner_, "Ops");
  ASSERT_TRUE(team) << team.error().message();
  const auto net = MakeNetwork(org_, "prod", {{"team", team->ID}});
  Exec("PRAGMA foreign_keys = OFF");
  Exec("INSERT INTO access_rules (id, org_id, team_id, resource_id, valid_from, created_by_type, created_by_id, "
       "created_at, updated_at) VALUES ('rule-1', ?1, ?2, 'no-resource', 1, 'user', 'u', 1, 1)",
       {org_, team->ID});
  Exec("PRAGMA foreign_keys = ON");
  events_.Clear();

  Must(svc_->DeleteTeam(As(owner_), owner_, team->ID));
  EXPECT_EQ(Count("SELECT count(*) FROM network_managers WHERE network_id = ?1", {net}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM access_rules"), 0);
  // Two events, in this order: one for the team, then one for memberships with an empty user id,
  // hence the blank at the end of the second line.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.teams " + org_ + " " + team->ID, "org.memberships " + org_ + " "));
  // Deleting twice is an error, not a silent success.
  EXPECT_EQ(ErrorOf(svc_->DeleteTeam(As(owner_), owner_, team->ID)).Code, "not_found");
}

TEST_F(TeamsTest, RoleValidation) {
  const std::string team = MakeTeam(org_, "Ops").id;
  // This provider does exist, only in another organisation, so the "invalid_idp" below shows that
  // the lookup is bound to the caller's organisation.
  const std::string foreign_idp = InsertIdp(MakeOrg("other").ID, "idp-other");
  struct Case {
    const char* name;
    TeamRoleInput in;
    Error want;
  };
  // Fields left out of an initialiser are empty strings. A missing provider and a blank value
  // share one error, reported on "idpId" in both cases.
  const std::vector<Case> cases = {
      {"blank name", {.Name = "  ", .Source = "custom"}, {400, "invalid_name", "name is required", "name"}},
      {"no provider", {.Name = "r", .Source = "idp", .IdpValue = "eng"},
       {400, "idp_required", "IdP and value are required for IdP-sourced roles", "idpId"}},
      {"blank value", {.Name = "r", .Source = "idp", .IdpID = idp_, .IdpValue = " \t"},
       {400, "idp_required", "IdP and value are required for IdP-sourced roles", "idpId"}},
      {"another organisation's provider", {.Name = "r", .Source = "idp", .IdpID = foreign_idp, .IdpValue = "eng"},
       {400, "invalid_idp", "unknown identity provider", "idpId"}},
      {"source in capitals", {.Name = "r", .Source = "Custom"},
       {400, "invalid_source", "source must be custom or idp", "source"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(CreateRole(team, c.in)), c.want);
  }
  // A custom role forgets provider and value; an "idp" value keeps its blanks.
  auto custom = CreateRole(team, {.Name = " Leads ", .Source = "custom", .IdpID = idp_, .IdpValue = "x"});
  ASSERT_TRUE(custom) << custom.error().message();
  EXPECT_EQ(custom->Name, "Leads");
  // The cleared fields are stored as null, not as empty strings.
  EXPECT_EQ(custom->IdpID, std::nullopt);
  EXPECT_EQ(custom->IdpValue, std::nullopt);
  auto spaced = CreateRole(team, {.Name = "spaced", .Source = "idp", .IdpID = idp_, .IdpValue = " eng "});
  ASSERT_TRUE(spaced) << spaced.error().message();
  // Trimming here would change who matches: " eng " and "eng" are different values.
  EXPECT_EQ(spaced->IdpValue, " eng ");
  // The first role was sent as " Leads ", so this clash depends on the name having been stored
  // trimmed.
  EXPECT_EQ(ErrorOf(CreateRole(team, {.Name = "Leads", .Source = "custom"})),
            (Error{409, "role_exists", "a role with this name exists in the team", ""}));
}

TEST_F(TeamsTest, IdpRolesFollowTheirProvider) {
  const std::string team = MakeTeam(org_, "Ops").id;
  const std::string idp_b = InsertIdp(org_, "idp-b");
  // Both users carry "eng", but at different providers. A role that picked up both would be
  // ignoring the provider.
  const std::string alice = MakeIdpUser(org_, idp_, {"eng"});
  const std::string bob = MakeIdpUser(org_, idp_b, {"eng"});

  // A value nobody carries: the role alone, no event.
  events_.Clear();
  // "ENG" does not match alice's "eng": values are compared with regard to case.
  auto role = CreateRole(team, {.Name = "eng", .Source = "idp", .IdpID = idp_, .IdpValue = "ENG"});
  ASSERT_TRUE(role) << role.error().message();
  EXPECT_THAT(UsersOfRole(role->ID), IsEmpty());
  EXPECT_THAT(events_.Lines(), IsEmpty());
  EXPECT_THAT(AuditRows(org_, "team.role"),
              ElementsAre("team.role.create|user|" + owner_.UserID + "|team_role|" + role->ID +
                          R"(|{"idp_value":"ENG","name":"eng","source":"idp","team_id":")" + team + "\"}"));

  // Matching users join at once, reconciliation's records first.
  auto matching = CreateRole(team, {.Name = "eng2", .Source = "idp", .IdpID = idp_, .IdpValue = "eng"});
  ASSERT_TRUE(matching) << matching.error().message();
  EXPECT_THAT(UsersOfRole(matching->ID), ElementsAre(alice + "|idp"));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.memberships " + org_ + " " + alice));
  EXPECT_THAT(AuditActions(org_), ::testing::IsSupersetOf({"user.teams.sync", "team.role.create"}));
  // The order is read from the end of the list, because older records, such as the one for the
  // "ENG" role, come before these two.
  const auto actions = AuditActions(org_);
  EXPECT_EQ(actions[actions.size() - 2], "user.teams.sync");
  EXPECT_EQ(actions.back(), "team.role.create");

  // Moved to the other provider: alice out, bob in.
  events_.Clear();
  Must(svc_->UpdateTeamRole(As(owner_), owner_, team, matching->ID,
                            {.Name = "eng2", .Source = "idp", .IdpID = idp_b, .IdpValue = "eng"}));
  EXPECT_THAT(UsersOfRole(matching->ID), ElementsAre(bob + "|idp"));
  // One event for each user whose membership changed, then one with an empty user id for the
  // update itself. Creating the role gave only the user's event.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.memberships " + org_ + " " + alice,
                                           "org.memberships " + org_ + " " + bob, "org.memberships " + org_ + " "));

  // Turned custom: the provider's memberships go, local ones stay.
  const std::string carol = MakeUser(org_);
  // The role still belongs to a provider, so AddTeamMember would answer "idp_role"; the local row
  // has to come from the fixture helper.
  Membership(org_, team, carol, matching->ID);
  Must(svc_->UpdateTeamRole(As(owner_), owner_, team, matching->ID, {.Name = "eng2", .Source = "custom"}));
  EXPECT_THAT(UsersOfRole(matching->ID), ElementsAre(carol + "|local"));
}

TEST_F(TeamsTest, CustomRoleTurnedIdpKeepsLocalMembers) {
  const std::string team = MakeTeam(org_, "Ops").id;
  // Both users carry the value the role will take, but only this one is added by hand before the
  // switch.
  const std::string local_member = MakeIdpUser(org_, idp_, {"eng"});
  const std::string newcomer = MakeIdpUser(org_, idp_, {"eng"});
  auto role = CreateRole(team, {.Name = "eng", .Source = "custom"});
  ASSERT_TRUE(role) << role.error().message();
  Must(svc_->AddTeamMember(As(owner_), owner_, team, local_member, role->ID));

  events_.Clear();
  auto updated = svc_->UpdateTeamRole(As(owner_), owner_, team, role->ID,
                                      {.Name = "eng", .Source = "idp", .IdpID = idp_, .IdpValue = "eng"});
  ASSERT_TRUE(updated) << updated.error().message();
  // The local member matches too, yet keeps the one row with source "local": no second row is
  // added and the source is not rewritten. The expected order needs the user made first to have
  // the lower id.
  EXPECT_THAT(UsersOfRole(role->ID), ElementsAre(local_member + "|local", newcomer + "|idp"));
  // No event names the local member, whose membership did not change.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.memberships " + org_ + " " + newcomer, "org.memberships " + org_ + " "));

  // Later passes over the local member stay quiet.
  events_.Clear();
  Must(store().Write(ctx_, [&](store::Tx& tx) { return reconcileUser(ctx_, tx, org_, local_member); }));
  EXPECT_THAT(events_.Lines(), IsEmpty());
}

TEST_F(TeamsTest, Memberships) {
  const auto ops = MakeTeam(org_, "Ops", {"lead"});
  const std::string team = ops.id, lead = ops.roles.at("lead");
  const auto devs = MakeTeam(org_, "Dev", {"dev"});
  const std::string other_team = devs.id, dev = devs.roles.at("dev");
  const std::string user = MakeUser(org_);
  const std::string suspended = MakeUser(org_);
  SetUserStatus(org_, suspended, "suspended");
  // The user row remains and only its status changes, so the refusal below rests on the status. A
  // suspended user, by contrast, can still be added.
  const std::string deleted = MakeUser(org_);
  SetUserStatus(org_, deleted, "deleted");
  const std::string stranger = MakeUser(MakeOrg("other").ID);
  const std::string by_idp = IdpTeamRole(org_, team, "by-idp", idp_, "eng");

  // An empty role asks for a plain membership of the team.
  auto add = [&](const std::string& u, const std::string& r) {
    return svc_->AddTeamMember(As(owner_), owner_, team, u, r);
  };
  // A plain membership and one in a role are two memberships.
  auto plain = add(user, "");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Source, "local");
  Must(add(user, lead));
  Must(add(suspended, ""));
  EXPECT_THAT(AuditRows(org_, "team.member").front(),
              "team.member.add|user|" + owner_.UserID + "|team|" + team + R"(|{"role_id":"","user_id":")" + user +
                  "\"}");

  struct Case {
    const char* name;
    std::string user, role;
    Error want;
  };
  // The first entry relies on the membership in `lead` added above. The two role errors use a
  // valid user and the two user errors an empty role, so a single fault explains each refusal.
  const std::vector<Case> cases = {
      {"twice", user, lead, {409, "already_member", "the user already has this membership", ""}},
      {"role of another team", user, dev, {400, "invalid_role", "unknown team role", "roleId"}},
      {"provider's role", user, by_idp, {400, "idp_role", "IdP-sourced roles are assigned automatically", "roleId"}},
      {"deleted user", deleted, "", {400, "invalid_user", "unknown user", "userId"}},
      {"another organisation's user", stranger, "", {400, "invalid_user", "unknown user", "userId"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(add(c.user, c.role)), c.want);
  }

  const std::string made_by_idp = IdpMembership(org_, team, user, by_idp);
  events_.Clear();
  EXPECT_EQ(ErrorOf(svc_->RemoveTeamMember(As(owner_), owner_, team, made_by_idp)),
            (Error{409, "idp_membership", "this membership is managed by the identity provider", ""}));
  EXPECT_EQ(Count("SELECT count(*) FROM team_memberships WHERE id = ?1", {made_by_idp}), 1);
  // The membership exists, but under another team. The id is honoured only together with its own
  // team, and the row survives, as the next call can still remove it.
  EXPECT_EQ(ErrorOf(svc_->RemoveTeamMember(As(owner_), owner_, other_team, plain->ID)).Code, "not_found");
  Must(svc_->RemoveTeamMember(As(owner_), owner_, team, plain->ID));
  // Three removals were tried and one went through. The two refused ones published nothing and
  // left no audit record.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.memberships " + org_ + " " + user));
  EXPECT_EQ(AuditRows(org_, "team.member.remove").size(), 1u);

  // Deleting a role takes its memberships, without reconciling.
  Must(svc_->DeleteTeamRole(As(owner_), owner_, team, by_idp));
  // This is the row RemoveTeamMember refused to touch: a provider's membership can go with its
  // role, though not by hand.
  EXPECT_EQ(Count("SELECT count(*) FROM team_memberships WHERE id = ?1", {made_by_idp}), 0);
  EXPECT_EQ(ErrorOf(svc_->DeleteTeamRole(As(owner_), owner_, team, by_idp)).Code, "not_found");
}

}  // namespace
}  // namespace kestramar::core
