/*
 * Exercises creating, changing, deleting and reading networks, and moving devices between them,
 * against a test database. NetworksTest prepares an organisation with an owner and an admin and
 * then empties the event record. The tests compare returned views, exact errors, rows read back
 * with plain SQL, audit rows and queued events. DeviceNetworkTest adds a helper that runs
 * setDeviceNetwork inside a write of its own. Event lists are compared in full and in order, so
 * setup that queues events must be followed by a clear before the calls under test.
 */
#include "internal/core/networks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/testing.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using testing::DeviceSpec;
using testing::DomainTest;
using testing::Must;

// Flattens each manager to "type:id:name", so that a single comparison covers kind, id, shown name
// and order. A user's name is the e-mail address; a team role's is "Ops / lead".
std::vector<std::string> Names(const std::vector<SubjectView>& managers) {
  std::vector<std::string> out;
  for (const auto& m : managers) out.push_back(m.Type + ":" + m.ID + ":" + m.Name);
  return out;
}

// The two principals differ in rights: the owner manages networks whose lists do not name it,
// while the admin manages a network only when it is among the managers. Tests of rights rely on
// that contrast.
class NetworksTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so it is checked here;
    // otherwise the lines below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    owner_ = Owner(org_, MakeUser(org_, "owner"));
    admin_id_ = MakeUser(org_, "admin");
    admin_ = Admin(org_, admin_id_);
    // Drops whatever the setup queued, because the tests compare the whole event list.
    events_.Clear();
  }

  // Reads the column directly instead of through the service. SQL NULL comes back as the text
  // "NULL", which is what tests expect for a device outside networks.
  std::string NetworkOf(const std::string& device) {
    return db::testing::Scalar(db_->Writer(), "SELECT network_id FROM devices WHERE id = ?1", {device});
  }

  std::string org_, admin_id_;
  authn::Principal owner_, admin_;
};

TEST_F(NetworksTest, CreateChoosesTheManagersAndRecordsThem) {
  const auto team = MakeTeam(org_, "Ops", {"lead"});
  events_.Clear();  // the team's own
  // A service account is not a user, so an absent manager list has nobody to name; the count for
  // this network below is 0.
  const std::string sa_net = Must(svc_->CreateNetwork(ctx_, ServiceAccount(org_), "Robots", "", std::nullopt)).ID;

  // Absent: the creating user alone, who may then manage it.
  auto mine = Must(svc_->CreateNetwork(ctx_, admin_, "  Office  ", "desk\n", std::nullopt));
  // The name is trimmed, but the description is kept as given, including its trailing newline.
  EXPECT_EQ(mine.Name, "Office");
  EXPECT_EQ(mine.Description, "desk\n");
  EXPECT_EQ(Names(mine.Managers), (std::vector<std::string>{"user:" + admin_id_ + ":" + admin_id_ + "@example.test"}));
  EXPECT_TRUE(mine.CanManage);

  // Empty: nobody; the creating admin then manages it no more than any other.
  auto none = Must(svc_->CreateNetwork(ctx_, admin_, "Lab", "", std::vector<SubjectRef>{}));
  EXPECT_TRUE(none.Managers.empty());
  EXPECT_FALSE(none.CanManage);

  // Given: each subject once, in the order given, as shown.
  auto given = Must(svc_->CreateNetwork(ctx_, admin_, "Cloud", "",
                                        std::vector<SubjectRef>{{"team_role", team.roles.at("lead")},
                                                                {"team", team.id},
                                                                {"team_role", team.roles.at("lead")},
                                                                {"user", admin_id_}}));
  EXPECT_EQ(Names(given.Managers),
            (std::vector<std::string>{"team_role:" + team.roles.at("lead") + ":Ops / lead", "team:" + team.id + ":Ops",
                                      "user:" + admin_id_ + ":" + admin_id_ + "@example.test"}));
  // Four subjects went in with the lead role twice, so three rows are stored, and the role keeps
  // the place of its first mention.
  EXPECT_EQ(Count("SELECT count(*) FROM network_managers WHERE network_id = ?1", {given.ID}), 3);

  EXPECT_EQ(Count("SELECT count(*) FROM network_managers WHERE network_id = ?1", {sa_net}), 0);
  // The last audit row belongs to "Cloud". It lists managers as type and id without shown names,
  // and already without the repeated role.
  EXPECT_EQ(AuditRows(org_, "network.").back(),
            "network.create|user|" + admin_id_ + "|network|" + given.ID + "|{\"managers\":[\"team_role:" +
                team.roles.at("lead") + "\",\"team:" + team.id + "\",\"user:" + admin_id_ + "\"],\"name\":\"Cloud\"}");
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"org.networks " + org_ + " " + sa_net,
                                                      "org.networks " + org_ + " " + mine.ID,
                                                      "org.networks " + org_ + " " + none.ID,
                                                      "org.networks " + org_ + " " + given.ID}));
}

TEST_F(NetworksTest, CreateAndUpdateRefuseBadInputAndChangeNothing) {
  const std::string net = Must(svc_->CreateNetwork(ctx_, owner_, "Office", "", std::nullopt)).ID;
  Must(svc_->CreateNetwork(ctx_, owner_, "office", "", std::nullopt));  // names are compared as stored
  // This id does exist, but in another organisation, so naming it as a manager must fail just like
  // an id that is unknown.
  const std::string other_org_user = MakeUser(MakeOrg("other").ID);
  events_.Clear();
  struct Case {
    std::string name;
    std::optional<std::vector<SubjectRef>> managers;
    Error want;
  };
  // The last case puts a valid user before the foreign one, so the failure comes after one subject
  // has already passed. The counts after the loop show that nothing of such a half-done write
  // stays.
  const std::vector<Case> cases = {
      {" \t ", std::nullopt, {400, "invalid_name", "name is required", "name"}},
      {"Office", std::nullopt, {409, "network_exists", "a network with this name exists", ""}},
      {"New", std::vector<SubjectRef>{{"device", "dev-1"}},
       {400, "invalid_subject", "subject type must be user, team or team_role", "managers"}},
      {"New", std::vector<SubjectRef>{{"everyone", ""}},
       {400, "invalid_subject", "subject type must be user, team or team_role", "managers"}},
      {"New", std::vector<SubjectRef>{{"user", admin_id_}, {"user", other_org_user}},
       {400, "invalid_subject", "unknown user", "managers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.want.Code);
    EXPECT_EQ(ErrorOf(svc_->CreateNetwork(ctx_, owner_, c.name, "", c.managers)), c.want);
    // The same input renaming the first network ("Office" is its own name).
    if (c.want.Code != "network_exists") {
      EXPECT_EQ(ErrorOf(svc_->UpdateNetwork(ctx_, owner_, net, c.name, "", c.managers)), c.want);
    }
  }
  // Here the clash is with the second network's row, which the loop leaves out because "Office" is
  // the first network's own name.
  EXPECT_EQ(ErrorOf(svc_->UpdateNetwork(ctx_, owner_, net, "office", "", std::nullopt)).Code, "network_exists");
  // A network manager passes the REST check but creates no networks.
  EXPECT_EQ(ErrorOf(svc_->CreateNetwork(ctx_, ManagerUser(org_, MakeUser(org_)), "Mine", "", std::nullopt)),
            (Error{403, "forbidden", "missing permission networks.manage", ""}));
  EXPECT_EQ(Count("SELECT count(*) FROM networks"), 2);
  // The refused updates also carried manager lists; the creating owner is still the sole manager,
  // so none of them replaced the stored list.
  EXPECT_EQ(db::testing::Column(db_->Writer(), "SELECT user_id FROM network_managers WHERE network_id = ?1", {net}),
            (std::vector<std::string>{owner_.UserID}));
  EXPECT_TRUE(events_.Lines().empty());
}

TEST_F(NetworksTest, UpdateKeepsAbsentManagersAndReplacesGivenOnes) {
  const std::string manager = MakeUser(org_);
  const auto p = ManagerUser(org_, manager);
  const std::string net = MakeNetwork(org_, "Office", {{"user", manager}, {"user", admin_id_}});

  // The new name is trimmed as on creation, and the absent list leaves both managers in place.
  auto kept = Must(svc_->UpdateNetwork(ctx_, p, net, " HQ ", "main", std::nullopt));
  EXPECT_EQ(kept.Name, "HQ");
  EXPECT_EQ(kept.Managers.size(), 2u);
  // A manager may rewrite the list, dropping itself; it then manages no more.
  auto replaced = Must(svc_->UpdateNetwork(ctx_, p, net, "HQ", "main", std::vector<SubjectRef>{{"user", admin_id_}}));
  EXPECT_EQ(Names(replaced.Managers),
            (std::vector<std::string>{"user:" + admin_id_ + ":" + admin_id_ + "@example.test"}));
  // CanManage describes the state after the write, so it is false although this very call was
  // allowed.
  EXPECT_FALSE(replaced.CanManage);
  EXPECT_EQ(ErrorOf(svc_->UpdateNetwork(ctx_, p, net, "HQ", "", std::nullopt)).Code, "not_network_owner");
  auto cleared = Must(svc_->UpdateNetwork(ctx_, owner_, net, "HQ", "", std::vector<SubjectRef>{}));
  EXPECT_TRUE(cleared.Managers.empty());
  EXPECT_TRUE(cleared.CanManage);  // owners manage every network

  // The audit row has a "managers" key only when the call gave a list: absent leaves the key out,
  // while an emptied list is recorded as [].
  EXPECT_EQ(AuditRows(org_, "network.update"),
            (std::vector<std::string>{
                "network.update|user|" + manager + "|network|" + net + "|{\"name\":\"HQ\"}",
                "network.update|user|" + manager + "|network|" + net + "|{\"managers\":[\"user:" + admin_id_ +
                    "\"],\"name\":\"HQ\"}",
                "network.update|user|" + owner_.UserID + "|network|" + net + "|{\"managers\":[],\"name\":\"HQ\"}"}));
  EXPECT_EQ(ErrorOf(svc_->UpdateNetwork(ctx_, owner_, "no-such-network", "HQ", "", std::nullopt)),
            (Error{404, "not_found", "network not found", ""}));
}

TEST_F(NetworksTest, DeleteLetsPeoplesDevicesGoAndRefusesWhileServersOrExitsRemain) {
  const std::string net = MakeNetwork(org_, "Office");
  const std::string laptop = MakeDevice(org_, DeviceSpec::Person(net));
  // The key row points at the network, so it shows whether a deletion takes the network's
  // enrolment keys along and whether a refused one leaves them.
  Exec("INSERT INTO auth_keys (id, org_id, network_id, token_hash, reusable, ephemeral, requested_flags, expires_at, "
       "created_by_type, created_by_id, created_at) VALUES ('k1', ?1, ?2, x'00', 0, 0, '[]', 9, 'user', 'u', 1)",
       {org_, net});

  // The two blockers are tried one at a time. Each is deleted at the end of its round, so the
  // second refusal comes from the exit alone and not from a server left behind. The laptop is
  // present throughout and does not block.
  for (const auto& spec : {DeviceSpec::Server(net), DeviceSpec::Exit(laptop, net)}) {
    SCOPED_TRACE(spec.kind);
    const std::string server = MakeDevice(org_, spec);
    EXPECT_EQ(ErrorOf(svc_->DeleteNetwork(ctx_, owner_, net)),
              (Error{409, "network_has_servers", "remove the network's servers and VPN exits first", ""}));
    EXPECT_EQ(NetworkOf(laptop), net);
    EXPECT_EQ(Count("SELECT count(*) FROM auth_keys"), 1);
    Exec("DELETE FROM devices WHERE id = ?1", {server});
  }
  EXPECT_TRUE(events_.Lines().empty());

  Must(svc_->DeleteNetwork(ctx_, owner_, net));
  // The laptop itself survives the deletion and merely ends up outside networks, while the key is
  // removed.
  EXPECT_EQ(NetworkOf(laptop), "NULL");
  EXPECT_EQ(Count("SELECT count(*) FROM networks"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM auth_keys"), 0);
  // The device event carries an empty id instead of the laptop's, hence the trailing space in the
  // expected text.
  EXPECT_EQ(events_.Lines(),
            (std::vector<std::string>{"org.networks " + org_ + " " + net, "org.device " + org_ + " "}));
  // Three deletions were tried, but only the one that succeeded left an audit row.
  EXPECT_EQ(AuditRows(org_, "network.delete"),
            (std::vector<std::string>{"network.delete|user|" + owner_.UserID + "|network|" + net +
                                      "|{\"name\":\"Office\"}"}));
}

TEST_F(NetworksTest, ListAndGetShowEveryNetworkWithItsManagersAndWhatTheCallerMayChange) {
  const std::string manager = MakeUser(org_);
  // The user's only tie to the network is the lead role, so CanManage below proves that rights
  // reach a person through a team role.
  const auto team = MakeTeam(org_, "Ops", {"lead"}, {{manager, "lead"}});
  // Networks and devices are both created against their name order, so creation order cannot pass
  // for the expected sorting.
  const std::string b = MakeNetwork(org_, "b-lab", {{"team_role", team.roles.at("lead")}});
  const std::string a = MakeNetwork(org_, "A-office", {{"user", admin_id_}});
  const std::string server = MakeDevice(org_, DeviceSpec::Server(b).Named("zeta"));
  const std::string laptop = MakeDevice(org_, DeviceSpec::Person(b).Named("alpha"));

  auto list = Must(svc_->ListNetworks(ctx_, ManagerUser(org_, manager)));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, a);  // by name, as the database orders them
  EXPECT_FALSE(list[0].CanManage);
  EXPECT_EQ(list[1].ID, b);
  EXPECT_TRUE(list[1].CanManage);
  EXPECT_EQ(list[1].DeviceCount, 2);
  EXPECT_EQ(Names(list[1].Managers), (std::vector<std::string>{"team_role:" + team.roles.at("lead") + ":Ops / lead"}));

  // The admin is not a manager of this network and still gets its details: reading does not need
  // the right to change, which is reported apart in CanManage.
  auto details = Must(svc_->GetNetwork(ctx_, admin_, b));
  EXPECT_FALSE(details.Network.CanManage);
  ASSERT_EQ(details.Devices.size(), 2u);
  EXPECT_EQ(details.Devices[0].ID, laptop);
  EXPECT_EQ(details.Devices[1].ID, server);
  EXPECT_EQ(details.Devices[1].Kind, "stationary_network");
  EXPECT_EQ(ErrorOf(svc_->GetNetwork(ctx_, admin_, "no-such-network")),
            (Error{404, "not_found", "network not found", ""}));
}

TEST_F(NetworksTest, ListsAndTeamRightsCostTheSameStatementsWhateverTheirLength) {
  const std::string manager = MakeUser(org_);
  const auto p = ManagerUser(org_, manager);
  // Counts the statements of one network listing and of one TeamRights call together with its use
  // on each team. The team ids are read outside the measured part, so that query does not count,
  // whereas a query per rights(id) call would.
  auto cost = [&] {
    const auto list = StatementsOf([&] { Must(svc_->ListNetworks(ctx_, p)); });
    const auto team_ids = db::testing::Column(db_->Writer(), "SELECT id FROM teams");
    const auto teams = StatementsOf([&] {
      auto rights = Must(svc_->TeamRights(ctx_, p));
      for (const auto& id : team_ids) static_cast<void>(rights(id));
    });
    return std::pair{list.size(), teams.size()};
  };
  const auto team = MakeTeam(org_, "T0", {"lead"}, {{manager, "lead"}});
  MakeNetwork(org_, "N0", {{"user", manager}});
  const auto small = cost();
  // Grows the organisation from one team and one network to forty of each. The user leads the
  // odd-numbered teams and has no role in the even ones, so both answers of the rights function
  // occur.
  for (int i = 1; i < 40; ++i) {
    const auto t = MakeTeam(org_, "T" + std::to_string(i), {"lead"}, {{manager, i % 2 ? "lead" : ""}});
    MakeNetwork(org_, "N" + std::to_string(i),
                {{"user", manager}, {"team", t.id}, {"team_role", t.roles.at("lead")}, {"team", team.id}});
  }
  // Equal counts at 1 and at 40 rule out a query per row; the fixed pair below then pins the cost
  // to 3 statements for the list and 2 for the rights.
  EXPECT_EQ(cost(), small);
  EXPECT_EQ(small, (std::pair<std::size_t, std::size_t>{3, 2}));
}

// setDeviceNetwork runs inside the device change's write.
class DeviceNetworkTest : public NetworksTest {
 protected:
  // Loads the device row and moves it within the same write, as setDeviceNetwork expects of its
  // caller. `carried` receives the network id left in the row, with "" for none, and is not
  // touched when the move fails.
  base::Status Move(const authn::Principal& p, const std::string& device, const std::string& network,
                    std::string* carried = nullptr) {
    return store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
      KM_ASSIGN_OR_RETURN(auto row, tx.Org(org_).GetDevice(ctx_, device));
      KM_TRY(setDeviceNetwork(ctx_, tx, p, network, row));
      if (carried) *carried = row.NetworkID.value_or("");
      return base::Ok();
    });
  }
  // Gives the text "NULL" for a device without an owner, as NetworkOf does for one without a
  // network.
  std::string OwnerOf(const std::string& device) {
    return db::testing::Scalar(db_->Writer(), "SELECT owner_user_id FROM devices WHERE id = ?1", {device});
  }
};

// The gateway is a person's device, so it has an owner to whom the exit can fall back. Following
// the exit's two columns shows that it has either a network or an owner, not both.
TEST_F(DeviceNetworkTest, MovesBetweenNetworksWithTheExitsTheDeviceHosts) {
  const std::string a = MakeNetwork(org_, "A");
  const std::string b = MakeNetwork(org_, "B");
  const std::string gateway = MakeDevice(org_, DeviceSpec::Person(a));
  const std::string exit = MakeDevice(org_, DeviceSpec::Exit(gateway, a));
  const std::string gateway_owner = OwnerOf(gateway);

  // Where it already is: nothing written, nothing queued.
  Must(Move(owner_, gateway, a));
  // The fixture writes 1 as the update time, so finding 1 here means that the row was not
  // rewritten.
  EXPECT_EQ(Count("SELECT updated_at FROM devices WHERE id = ?1", {gateway}), 1);
  EXPECT_TRUE(events_.Lines().empty());

  std::string carried;
  Must(Move(owner_, gateway, b, &carried));
  EXPECT_EQ(carried, b);
  EXPECT_EQ(NetworkOf(gateway), b);
  EXPECT_EQ(NetworkOf(exit), b);
  EXPECT_EQ(OwnerOf(exit), "NULL");
  // The exit's own update time moves as well, so its row was really rewritten along with the
  // gateway's.
  EXPECT_EQ(Count("SELECT updated_at FROM devices WHERE id = ?1", {exit}), now_ms_.load());
  EXPECT_EQ(events_.Lines(),
            (std::vector<std::string>{"org.networks " + org_ + " " + a, "org.networks " + org_ + " " + b}));

  // Out of networks the exit belongs to the gateway's owner.
  events_.Clear();
  Must(Move(owner_, gateway, "", &carried));
  EXPECT_EQ(carried, "");
  EXPECT_EQ(NetworkOf(gateway), "NULL");
  EXPECT_EQ(NetworkOf(exit), "NULL");
  EXPECT_EQ(OwnerOf(exit), gateway_owner);
  // Leaving networks has no target, so only the network left behind gets an event.
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"org.networks " + org_ + " " + b}));

  // And back in, the exit follows again and loses its owner.
  Must(Move(owner_, gateway, a));
  EXPECT_EQ(NetworkOf(exit), a);
  EXPECT_EQ(OwnerOf(exit), "NULL");
}

TEST_F(DeviceNetworkTest, RefusesMovesThatBreakTheKindsRulesOrTheCallersRights) {
  const std::string a = MakeNetwork(org_, "A");
  const std::string b = MakeNetwork(org_, "B", {{"user", admin_id_}});
  const std::string phone = MakeDevice(org_, DeviceSpec::Phone());
  const std::string server = MakeDevice(org_, DeviceSpec::Server(b));
  const std::string laptop = MakeDevice(org_, DeviceSpec::Person());
  struct Case {
    std::string device, network;
    authn::Principal who;
    Error want;
  };
  // The last two cases concern the caller's rights to the target. The admin manages B, where the
  // server is, but not A, and is refused: managing the present network does not give the right to
  // move a device into another one.
  const std::vector<Case> cases = {
      {phone, a, owner_, {400, "network_needs_stationary", "only stationary devices belong to a network", "networkId"}},
      {server, "", owner_,
       {400, "server_needs_network", "a server belongs to a network; move it to another one or remove it",
        "networkId"}},
      {laptop, "no-such-network", owner_, {400, "invalid_network", "unknown network", "networkId"}},
      {laptop, a, admin_, {403, "not_network_owner", "only the network's managers and org owners manage it", ""}},
      {server, a, admin_, {403, "not_network_owner", "only the network's managers and org owners manage it", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " to " + c.network);
    EXPECT_EQ(ErrorOf(Move(c.who, c.device, c.network)), c.want);
  }
  // After the refusals both devices are where they started, and no event was queued for a move
  // that failed.
  EXPECT_EQ(NetworkOf(server), b);
  EXPECT_EQ(NetworkOf(laptop), "NULL");
  EXPECT_TRUE(events_.Lines().empty());
  // The admin manages B: its own network is a valid target.
  Must(Move(admin_, laptop, b));
  EXPECT_EQ(NetworkOf(laptop), b);
}

}  // namespace
}  // namespace kestramar::core
