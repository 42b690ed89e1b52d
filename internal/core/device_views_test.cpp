#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/core/devices.h"
#include "internal/core/testing.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using testing::DeviceSpec;
using testing::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

TEST(DeviceState, FirstRuleThatHoldsWins) {
  const base::TimePoint now = FromMs(1'000'000);
  struct Case {
    const char* name;
    bool blocked;
    std::string owner, status;
    std::optional<std::int64_t> expiry;
    bool approved;
    std::string node_key;
    std::string want;
  };
  const Case cases[] = {
      {"blocked beats everything", true, "u", "suspended", 1, true, "nk", "blocked"},
      {"suspended owner past expiry", false, "u", "suspended", 1, true, "nk", "owner_suspended"},
      {"deleted owner", false, "u", "deleted", std::nullopt, true, "nk", "owner_suspended"},
      {"no owner is never suspended", false, "", "", std::nullopt, true, "nk", "active"},
      {"expiry equal to now", false, "u", "active", 1'000'000, true, "nk", "key_expired"},
      {"expiry one ms ahead", false, "u", "active", 1'000'001, true, "nk", "active"},
      {"approved without node key", false, "u", "active", std::nullopt, true, "", "pending_approval"},
      {"not approved", false, "u", "active", std::nullopt, false, "nk", "pending_approval"},
  };
  for (const auto& c : cases) {
    DeviceView v;
    v.Blocked = c.blocked;
    v.OwnerUserID = c.owner;
    v.OwnerStatus = c.status;
    if (c.expiry) v.KeyExpiry = FromMs(*c.expiry);
    v.Approved = c.approved;
    v.NodeKey = c.node_key;
    EXPECT_EQ(deviceState(now, v), c.want) << c.name;
  }
}

TEST(DeviceFlagConfig, ReadsWhatItCanAndWritesTheStoredForms) {
  auto row = [](std::string flag, std::string config) {
    return sqlcgen::DeviceFlag{"org", "dev", std::move(flag), std::move(config), 1};
  };
  EXPECT_FALSE(exitAllowLAN(row("exit", "{}")));
  EXPECT_TRUE(exitAllowLAN(row("exit", R"({"allowLan":true})")));
  EXPECT_FALSE(exitAllowLAN(row("entry", R"({"allowLan":true})")));
  EXPECT_FALSE(exitAllowLAN(row("exit", "not json")));
  EXPECT_EQ(wireGuardFlag(row("wireguard", "{}")), WireGuardFlagConfig{});
  EXPECT_EQ(wireGuardFlag(row("wireguard", R"({"port":51820,"endpoint":"vpn.example.test","max_devices":5})")),
            (WireGuardFlagConfig{51820, "vpn.example.test", 5}));
  // A member of the wrong type is left at zero; the others are kept.
  EXPECT_EQ(wireGuardFlag(row("wireguard", R"({"port":"x","max_devices":7})")), (WireGuardFlagConfig{0, "", 7}));
  EXPECT_EQ(WireGuardFlagConfig{}.JSON(), "{}");
  EXPECT_EQ((WireGuardFlagConfig{0, "", 3}.JSON()), R"({"max_devices":3})");
  EXPECT_EQ(ExitFlagConfig{true}.JSON(), R"({"allowLan":true})");
}

// An organisation with devices of every kind, two networks and instance
// gateway stacks in every state the listing distinguishes.
class DeviceViewsTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    owner_ = MakeUser(org_, "owner");
    admin_ = MakeUser(org_, "admin");
    auditor_ = MakeUser(org_, "auditor");
    alice_ = MakeUser(org_, "user");
    manager_ = MakeUser(org_, "user");
    lab_ = MakeNetwork(org_, "lab", {{"user", admin_}, {"user", manager_}});
    office_ = MakeNetwork(org_, "office");

    laptop_ = MakeDevice(org_, DeviceSpec::Person().OwnedBy(alice_).Named("alice-laptop").With({"exit", "wireguard"}),
                         {.capabilities = {"exit"}, .flag_configs = {{"exit", R"({"allowLan":true})"}}});
    phone_ = MakeDevice(org_, DeviceSpec::Phone().OwnedBy(alice_).Named("alice-phone"), {.wireguard = "iphone", .wireguard_host = laptop_});
    lab_server_ = MakeDevice(org_, DeviceSpec::Server(lab_).Named("lab-server").With({"exit"}),
                             {.key_expiry_ms = now_ms_ - 1});
    office_server_ = MakeDevice(org_, DeviceSpec::Server(office_).Named("office-server"));
    exit_ = MakeDevice(org_, DeviceSpec::Exit(lab_server_, lab_).Named("lab-exit"));
    admin_desk_ = MakeDevice(org_, DeviceSpec::Person(office_).OwnedBy(admin_).Named("admin-desk"), {.blocked = true});
    manager_pc_ = MakeDevice(org_, DeviceSpec::Person().OwnedBy(manager_).Named("manager-pc"), {.node_key = false});

    const std::string gw = MakeInstanceGateway({.name = "edge"});
    stack_ = MakeGatewayStack(org_, gw);
    vpn_stack_ = MakeGatewayStack(org_, gw, MakeInstanceVPNExit(gw, "paris"));
    hidden_stacks_ = {
        MakeGatewayStack(org_, MakeInstanceGateway({.name = "pending", .status = "pending"})),
        MakeGatewayStack(org_, MakeInstanceGateway({.name = "no-exit", .exit_enabled = false})),
        MakeGatewayStack(org_, MakeInstanceGateway({.name = "elsewhere", .orgs = {MakeOrg("other").ID}})),
    };
    const std::string offered = MakeInstanceGateway({.name = "offered", .orgs = {org_}});
    offered_stack_ = MakeGatewayStack(org_, offered);
    // An exit of a gateway whose stacks are hidden hides its stack too.
    hidden_stacks_.push_back(MakeGatewayStack(
        org_, stack_gw_of_hidden(), MakeInstanceVPNExit(stack_gw_of_hidden(), "hidden-exit")));
  }
  std::string stack_gw_of_hidden() {
    if (hidden_gw_.empty()) hidden_gw_ = MakeInstanceGateway({.name = "disabled", .status = "disabled"});
    return hidden_gw_;
  }
  authn::Principal Who(const std::string& role, const std::string& user) const {
    return OrgPrincipal(org_, role, user);
  }
  std::map<std::string, DeviceView> ByID(const std::vector<DeviceView>& views) {
    std::map<std::string, DeviceView> out;
    for (const auto& v : views) out[v.ID] = v;
    return out;
  }
  std::vector<DeviceView> List(const authn::Principal& p) { return Must(svc_->ListDevices(ctx_, p)); }
  std::vector<std::string> IDs(const std::vector<DeviceView>& views) {
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v.ID);
    return out;
  }

  std::string org_, owner_, admin_, auditor_, alice_, manager_, lab_, office_;
  std::string laptop_, phone_, lab_server_, office_server_, exit_, admin_desk_, manager_pc_;
  std::string stack_, vpn_stack_, offered_stack_, hidden_gw_;
  std::vector<std::string> hidden_stacks_;
};

TEST_F(DeviceViewsTest, ListAndGetShowTheSameViewOfEveryDevice) {
  for (const auto& p : {Who("owner", owner_), Who("admin", admin_), Who("user", alice_)}) {
    SCOPED_TRACE(p.UserID);
    for (const auto& listed : List(p)) {
      EXPECT_EQ(Must(svc_->GetDevice(ctx_, p, listed.ID)), listed) << listed.Name;
    }
  }
}

TEST_F(DeviceViewsTest, ViewsCarryRowsFlagsNetworksAndDerivedFields) {
  auto views = ByID(List(Who("owner", owner_)));
  const DeviceView& laptop = views.at(laptop_);
  EXPECT_EQ(laptop.OwnerUserID, alice_);
  EXPECT_EQ(laptop.OwnerEmail, alice_ + "@example.test");
  EXPECT_EQ(laptop.OwnerStatus, "active");
  EXPECT_EQ(laptop.OwnerRole, "user");
  EXPECT_THAT(laptop.Flags, ElementsAre("exit", "wireguard"));
  EXPECT_THAT(laptop.ActiveFlags, ElementsAre("exit"));  // the agent does not report "wireguard"
  EXPECT_TRUE(laptop.ExitAllowLAN);
  ASSERT_TRUE(laptop.WireGuardFlag);
  EXPECT_EQ(*laptop.WireGuardFlag, WireGuardFlagConfig{});
  EXPECT_FALSE(laptop.Network);
  EXPECT_EQ(laptop.State, "active");
  EXPECT_FALSE(laptop.Online);

  EXPECT_EQ(views.at(phone_).WireGuard, "iphone");
  EXPECT_THAT(views.at(phone_).Flags, IsEmpty());
  EXPECT_FALSE(views.at(phone_).WireGuardFlag);

  const DeviceView& server = views.at(lab_server_);
  EXPECT_FALSE(server.ExitAllowLAN);  // "exit" with "{}"
  EXPECT_THAT(server.ActiveFlags, IsEmpty());
  EXPECT_EQ(server.Network, (NetworkRef{lab_, "lab"}));
  EXPECT_EQ(server.State, "key_expired");
  EXPECT_EQ(server.OwnerUserID, "");
  EXPECT_EQ(views.at(admin_desk_).State, "blocked");
  EXPECT_EQ(views.at(manager_pc_).State, "pending_approval");

  const DeviceView& vpn = views.at(vpn_stack_);
  EXPECT_EQ(vpn.InstanceGateway, "edge");
  EXPECT_EQ(vpn.InstanceVPN, "paris");
  EXPECT_THAT(vpn.Flags, ElementsAre("exit"));
  EXPECT_THAT(vpn.ActiveFlags, ElementsAre("exit"));
  EXPECT_THAT(vpn.Capabilities, ElementsAre("exit"));
  EXPECT_FALSE(vpn.CanManage);
  EXPECT_EQ(views.at(stack_).InstanceVPN, "");
}

TEST_F(DeviceViewsTest, OnlineComesFromTheHook) {
  svc_->Online = [this](const std::string& id) { return id == laptop_; };
  auto views = ByID(List(Who("owner", owner_)));
  EXPECT_TRUE(views.at(laptop_).Online);
  EXPECT_FALSE(views.at(phone_).Online);
  EXPECT_TRUE(Must(svc_->GetDevice(ctx_, Who("owner", owner_), laptop_)).Online);
}

TEST_F(DeviceViewsTest, VisibilityAndManagementByPrincipal) {
  const std::vector<std::string> people = {laptop_, phone_, admin_desk_, manager_pc_};
  const std::vector<std::string> servers = {lab_server_, office_server_, exit_};
  const std::vector<std::string> stacks = {stack_, vpn_stack_, offered_stack_};
  auto all = people;
  all.insert(all.end(), servers.begin(), servers.end());
  all.insert(all.end(), stacks.begin(), stacks.end());
  auto manager = Who("user", manager_);
  manager.Manager = true;

  struct Case {
    const char* name;
    authn::Principal p;
    std::vector<std::string> sees;
    std::vector<std::string> manages;
  };
  const Case cases[] = {
      {"user lists its own devices only", Who("user", alice_), {laptop_, phone_}, {}},
      {"auditor lists all, manages none", Who("auditor", auditor_), all, {}},
      {"admin manages outside networks and its network",
       Who("admin", admin_),
       all,
       {laptop_, phone_, manager_pc_, lab_server_, exit_}},
      {"owner manages all but stacks",
       Who("owner", owner_),
       all,
       {laptop_, phone_, admin_desk_, manager_pc_, lab_server_, office_server_, exit_}},
      // devices.read through the manager set shows the stacks too.
      {"network manager sees its own, its network's and stacks",
       manager,
       {manager_pc_, lab_server_, exit_, stack_, vpn_stack_, offered_stack_},
       {lab_server_, exit_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto views = List(c.p);
    EXPECT_THAT(IDs(views), UnorderedElementsAreArray(c.sees));
    std::vector<std::string> manages;
    for (const auto& v : views)
      if (v.CanManage) manages.push_back(v.ID);
    EXPECT_THAT(manages, UnorderedElementsAreArray(c.manages));
    // What the list leaves out, a single read refuses as missing.
    for (const auto& id : all) {
      if (std::find(c.sees.begin(), c.sees.end(), id) != c.sees.end()) continue;
      EXPECT_EQ(ErrorOf(svc_->GetDevice(ctx_, c.p, id)).Status, 404) << id;
    }
  }
}

TEST_F(DeviceViewsTest, HiddenStacksAreMissing) {
  const auto p = Who("owner", owner_);
  const auto listed = IDs(List(p));
  for (const auto& id : hidden_stacks_) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), id), 0) << id;
    EXPECT_EQ(ErrorOf(svc_->GetDevice(ctx_, p, id)), (Error{404, "not_found", "device not found", ""})) << id;
  }
}

TEST_F(DeviceViewsTest, DeniedSaysWhyOnlyForVisibleDevices) {
  auto q = store().Org(org_);
  auto denied = [&](const authn::Principal& p, const std::string& id) {
    auto row = Must(q.GetDevice(ctx_, id));
    const base::Failure f = deviceDenied(ctx_, q, p, row);
    const Error* e = AsError(f);
    return e ? e->Code + " " + std::to_string(e->Status) : f.message();
  };
  auto manager = Who("user", manager_);
  manager.Manager = true;
  // Invisible: a stack and a network's server to the network manager of
  // another network, a person's device to another user.
  EXPECT_EQ(denied(manager, stack_), "not_found 404");
  EXPECT_EQ(denied(manager, office_server_), "not_found 404");
  EXPECT_EQ(denied(Who("user", alice_), manager_pc_), "not_found 404");
  // Visible but not manageable.
  EXPECT_EQ(denied(Who("auditor", auditor_), stack_), "instance_gateway 403");
  EXPECT_EQ(denied(Who("admin", admin_), office_server_), "not_network_owner 403");
  EXPECT_EQ(denied(Who("auditor", auditor_), laptop_), "forbidden 403");
}

TEST_F(DeviceViewsTest, ListingRunsTheSameStatementsForAnyNumberOfDevices) {
  const auto p = Who("admin", admin_);
  const auto few = StatementsOf([&] { Must(svc_->ListDevices(ctx_, p)); });
  for (int i = 0; i < 40; ++i) {
    MakeDevice(org_, i % 2 ? DeviceSpec::Server(lab_).With({"entry"}) : DeviceSpec::Phone(),
               {.wireguard = i % 5 == 0 ? "android_tv" : ""});
  }
  const auto many = StatementsOf([&] { Must(svc_->ListDevices(ctx_, p)); });
  EXPECT_EQ(many, few);
  EXPECT_LE(few.size(), 7u);
}

TEST_F(DeviceViewsTest, EmptyOrganisationListsNothing) {
  const std::string other = MakeOrg("empty").ID;
  EXPECT_THAT(Must(svc_->ListDevices(ctx_, OrgPrincipal(other, "owner", "nobody"))), IsEmpty());
}

}  // namespace
}  // namespace kestramar::core
