/*
 * Checks the ownership guards against a real store holding one small organisation, whose networks
 * and teams overlap so that each kind of principal gets a different pattern of answers. SetUp
 * builds that organisation anew for each test, and Principal() turns a short name into the caller
 * to test with. Outcome() reduces results of different types to strings, so that a whole row of
 * checks compares as one list. The main table also compares the guards with the function from
 * TeamRights, which has to agree with requireTeam.
 */
#include "internal/core/ownership.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/networks.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using testing::DeviceSpec;
using testing::DomainTest;
using testing::Must;

// What a check gave: "pass" or the code of its domain error.
template <class T>
std::string Outcome(const base::Result<T>& r) {
  if (r) return "pass";
  // An error that is not a domain error falls through to the prefixed text below, which matches no
  // expected code and shows its message in the test output.
  if (const Error* e = AsError(r.error())) return e->Code;
  return "failure: " + r.error().message();
}

// An organisation with two networks and the teams and people around them:
//   network A: managed by team TA and by role "ops" of team TR;
//   network B: managed by team TAB, which also manages A;
//   team T0 manages nothing;
//   viaTeam is a member of TA, viaRole holds "ops" of TR;
//   inA is a person's stationary device in A, outside one outside networks.
class RightsTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the fixtures are used.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    owner_ = MakeUser(org_, "owner");
    admin_ = MakeUser(org_, "admin");
    auditor_ = MakeUser(org_, "auditor");
    via_team_ = MakeUser(org_);
    via_role_ = MakeUser(org_);
    // The empty string is the role: this member belongs to TA without holding any team role.
    ta_ = MakeTeam(org_, "TA", {}, {{via_team_, ""}}).id;
    auto tr = MakeTeam(org_, "TR", {"ops"}, {{via_role_, "ops"}});
    tr_ = tr.id;
    ops_ = tr.roles.at("ops");
    tab_ = MakeTeam(org_, "TAB").id;
    t0_ = MakeTeam(org_, "T0").id;
    // The order of the steps matters: networks name teams and roles as managers, teams name their
    // members, and the device names its network.
    a_ = MakeNetwork(org_, "A", {{"team", ta_}, {"team_role", ops_}, {"team", tab_}});
    // TAB is the only manager of B and is created without members, so of the principals tested
    // here only the owner may change B.
    b_ = MakeNetwork(org_, "B", {{"team", tab_}});
    in_a_ = MakeDevice(org_, DeviceSpec::Person(a_));
    outside_ = MakeDevice(org_, DeviceSpec::Person());
  }

  authn::Principal Principal(const std::string& who) const {
    if (who == "owner") return Owner(org_, owner_);
    if (who == "admin") return Admin(org_, admin_);
    if (who == "auditor") return Auditor(org_, auditor_);
    if (who == "viaTeam") return ManagerUser(org_, via_team_);
    if (who == "viaRole") return ManagerUser(org_, via_role_);
    // Every name not listed above ends up here, a misspelt one included. The service account has
    // the admin role but no user id.
    return ServiceAccount(org_, "admin");
  }

  // a_ does not stay fixed within a test: the principal table deletes network A and assigns a new
  // one.
  std::string org_, owner_, admin_, auditor_, via_team_, via_role_;
  std::string ta_, tr_, ops_, tab_, t0_, a_, b_, in_a_, outside_;
};

TEST_F(RightsTest, EachPrincipalAgainstEachAction) {
  struct Row {
    std::string who;
    // device in A, device outside, team T0, TA, TR, TAB, create, update A, delete A
    std::vector<std::string> want;
  };
  const std::string P = "pass", NNO = "not_network_owner", NT = "network_team", F = "forbidden";
  // The team columns follow from the networks behind them. viaTeam manages A, so TA and TR pass,
  // as both manage only A, while TAB is refused because of B. T0 manages nothing and needs an
  // org-wide "teams.manage", which admin has and viaTeam lacks.
  const std::vector<Row> rows = {
      {"owner", {P, P, P, P, P, P, P, P, P}},
      {"admin", {NNO, P, P, NT, NT, NT, P, NNO, NNO}},
      {"auditor", {NNO, P, NT, NT, NT, NT, F, NNO, NNO}},
      {"viaTeam", {P, NNO, NT, P, P, NT, F, P, P}},
      {"viaRole", {P, NNO, NT, P, P, NT, F, P, P}},
      {"serviceAccount", {NNO, P, P, NT, NT, NT, P, NNO, NNO}},
  };
  // Numbers the created networks, "new 1", "new 2" and so on, so that rows do not reuse a name.
  int created = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.who);
    const auto p = Principal(row.who);
    auto q = store().Org(org_);
    auto rights = Must(svc_->TeamRights(ctx_, p));
    std::vector<std::string> got;
    got.push_back(Outcome(requireDeviceOwner(ctx_, q, p, in_a_)));
    got.push_back(Outcome(requireDeviceOwner(ctx_, q, p, outside_)));
    // The order of these teams has to match columns three to six of the table.
    for (const auto& team : {t0_, ta_, tr_, tab_}) {
      const auto outcome = Outcome(requireTeam(ctx_, q, p, team));
      // Only pass or refusal can be compared, since the function returns a bool and no error code.
      EXPECT_EQ(rights(team), outcome == P) << "team-rights function on " << team;
      got.push_back(outcome);
    }
    got.push_back(Outcome(svc_->CreateNetwork(ctx_, p, "new " + std::to_string(++created), "", std::nullopt)));
    got.push_back(Outcome(svc_->UpdateNetwork(ctx_, p, a_, "A", "", std::nullopt)));
    // Deleting comes last because the checks before it need network A, and because got.back() then
    // tells whether A is gone.
    got.push_back(Outcome(svc_->DeleteNetwork(ctx_, p, a_)));
    EXPECT_EQ(got, row.want);
    if (got.back() == P) {
      // Put A back as it was for the next principal.
      a_ = MakeNetwork(org_, "A", {{"team", ta_}, {"team_role", ops_}, {"team", tab_}});
      // The device is tied to the new A, as the next row's first column expects to find it there.
      Exec("UPDATE devices SET network_id = ?1 WHERE id = ?2", {a_, in_a_});
    }
  }
}

TEST_F(RightsTest, UnknownObjectsPassTheGuardsButAnUnknownNetworkIs404ToEveryone) {
  auto q = store().Org(org_);
  for (const auto& who : {"owner", "admin", "viaTeam"}) {
    SCOPED_TRACE(who);
    const auto p = Principal(who);
    EXPECT_TRUE(requireDeviceOwner(ctx_, q, p, ""));
    EXPECT_TRUE(requireDeviceOwner(ctx_, q, p, "no-such-device"));
    EXPECT_TRUE(requireResourceOwner(ctx_, q, p, "no-such-resource"));
    auto missing = requireNetwork(ctx_, q, p, "no-such-network");
    // Compares the whole error, so status, code, message and field must be the same for the owner
    // as for a mere manager.
    EXPECT_EQ(ErrorOf(missing), (Error{404, "not_found", "network not found", ""}));
  }
}

// One resource is hosted in A and the other sits behind a gateway outside networks. The manager
// and the admin get opposite answers on each, which shows which device was consulted.
TEST_F(RightsTest, AResourceHasTheRightsOfItsHostDeviceElseOfItsGateway) {
  sqlcgen::Queries db(db_->Writer());
  Must(db.CreateResource(ctx_, {.ID = "r-host", .OrgID = org_, .Name = "hosted", .Description = "", .Kind = "app",
                                .HostDeviceID = in_a_, .GatewayDeviceID = std::nullopt, .HostAddress = std::nullopt,
                                .HostType = "address", .ContainerNetwork = "", .CIDR = std::nullopt,
                                .FailureMode = std::nullopt, .FailoverDeviceID = std::nullopt, .Icon = "",
                                .CreatedAt = 1, .UpdatedAt = 1}));
  Must(db.CreateResource(ctx_, {.ID = "r-gw", .OrgID = org_, .Name = "behind", .Description = "", .Kind = "app",
                                .HostDeviceID = std::nullopt, .GatewayDeviceID = outside_,
                                .HostAddress = "192.168.1.10", .HostType = "address", .ContainerNetwork = "",
                                .CIDR = std::nullopt, .FailureMode = std::nullopt, .FailoverDeviceID = std::nullopt,
                                .Icon = "", .CreatedAt = 1, .UpdatedAt = 1}));
  auto q = store().Org(org_);
  const auto manager = Principal("viaTeam");
  const auto admin = Principal("admin");
  // The manager of A passes through the host in A and is refused for the gateway outside networks;
  // the admin, who manages no network here, gets the reverse.
  EXPECT_TRUE(requireResourceOwner(ctx_, q, manager, "r-host"));
  EXPECT_EQ(ErrorOf(requireResourceOwner(ctx_, q, manager, "r-gw")).Code, "not_network_owner");
  EXPECT_EQ(ErrorOf(requireResourceOwner(ctx_, q, admin, "r-host")).Code, "not_network_owner");
  EXPECT_TRUE(requireResourceOwner(ctx_, q, admin, "r-gw"));
}

TEST_F(RightsTest, ListsShowEverythingToOrgWideReadersAndOnlyManagedNetworksToManagers) {
  auto q = store().Org(org_);
  struct Case {
    std::string who;
    bool a, b, outside, unknown;
  };
  // Owner and auditor read org-wide, so even an unknown network id is visible to them. viaTeam
  // sees A alone, and a user who manages nothing sees none of the four.
  for (const auto& c : std::vector<Case>{{"owner", true, true, true, true},
                                         {"auditor", true, true, true, true},
                                         {"viaTeam", true, false, false, false},
                                         {"user", false, false, false, false}}) {
    SCOPED_TRACE(c.who);
    // "user" is not a name Principal() knows; it would give the service account, so a fresh user
    // without any team is made here.
    const auto p = c.who == "user" ? User(org_, MakeUser(org_)) : Principal(c.who);
    auto access = Must(netAccess::Load(ctx_, q, p));
    EXPECT_EQ(access.sees(p, "devices.read", a_), c.a);
    EXPECT_EQ(access.sees(p, "devices.read", b_), c.b);
    EXPECT_EQ(access.sees(p, "devices.read", ""), c.outside);
    EXPECT_EQ(access.sees(p, "devices.read", "no-such-network"), c.unknown);
  }
  // Visibility follows the permission asked: "relays.read" is no manager's.
  const auto manager = Principal("viaTeam");
  EXPECT_FALSE(Must(netAccess::Load(ctx_, q, manager)).sees(manager, "relays.read", a_));
}

TEST_F(RightsTest, CheckSubjectAcceptsExistingUsersTeamsAndRolesOnly) {
  auto q = store().Org(org_);
  const std::string deleted = MakeUser(org_);
  Exec("UPDATE users SET status = 'deleted' WHERE id = ?1", {deleted});
  // Has the same name as this organisation's TA but belongs to another one, so the lookup must
  // fail through the scope of `q`.
  const std::string other_org_team = Team(MakeOrg("other").ID, "TA");
  struct Case {
    std::string type, id, want;
  };
  // An empty `want` means the subject is accepted. Passing ta_ as a "team_role" shows that an id
  // counts only under its own type, and in_a_ that an existing device is still refused for its
  // type.
  for (const auto& c : std::vector<Case>{
           {"user", admin_, ""},
           {"team", ta_, ""},
           {"team_role", ops_, ""},
           {"user", "nobody", "unknown user"},
           {"user", deleted, "unknown user"},
           {"team", other_org_team, "unknown team"},
           {"team_role", ta_, "unknown team_role"},
           {"device", in_a_, "subject type must be user, team or team_role"},
           {"everyone", "", "subject type must be user, team or team_role"},
       }) {
    SCOPED_TRACE(c.type + " " + c.id);
    auto st = checkSubject(ctx_, q, c.type, c.id, "subjects");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      EXPECT_EQ(ErrorOf(st), (Error{400, "invalid_subject", c.want, "subjects"}));
    }
  }
}

}  // namespace
}  // namespace kestramar::core
