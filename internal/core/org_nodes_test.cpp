#include "internal/core/org_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using testing::DeviceSpec;
using testing::DomainTest;
using testing::Must;

TEST(ValidHostTest, NormalisesNamesAndAddressesAndRefusesWhatIsNeither) {
  const std::string label63(63, 'a');
  struct Case {
    std::string in, want;  // want "" = refused
  };
  for (const auto& c : std::vector<Case>{
           {" Relay.Example.COM. ", "relay.example.com"},
           {"relay", "relay"},
           {"a-1.b2", "a-1.b2"},
           {label63 + ".example", label63 + ".example"},
           {"192.0.2.1", "192.0.2.1"},
           {"FD7A:0:0::0001", "fd7a:0:0::0001"},  // lower-cased, not rewritten
           {"a_b.example", ""},
           {"-relay.example", ""},
           {"relay-.example", ""},
           {label63 + "a.example", ""},
           {"relay..example", ""},
           {"relay.example..", ""},
           {"  ", ""},
       }) {
    SCOPED_TRACE(c.in);
    auto host = validHost("host", c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(host);
      const Error* e = AsError(host.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code, "invalid_hostname");
      EXPECT_EQ(e->Field, "host");
      EXPECT_EQ(e->Message.substr(e->Message.find('"', 1) + 1), " is not a valid hostname or IP address");
    } else {
      ASSERT_TRUE(host) << host.error().message();
      EXPECT_EQ(*host, c.want);
    }
  }
  auto refused = validHost("publicHostname", "Bad_Host.");
  EXPECT_EQ(AsError(refused.error())->Message, "\"bad_host\" is not a valid hostname or IP address");
}

TEST(OrgNodeInputTest, ChecksRegionHostAndPortsInThatOrder) {
  const OrgNodeInput good{.DeviceID = "d", .RelayEnabled = true, .EntryEnabled = false, .Region = " Berlin ",
                          .PublicHostname = "Relay.Example.", .RelayPort = 443, .STUNPort = 3478};
  struct Case {
    std::string region, host;
    std::int64_t relay, stun;
    std::string code, field;
  };
  for (const auto& c : std::vector<Case>{
           {" ", "bad_host", 0, 0, "invalid_region", "region"},
           {"x", "bad_host", 0, 0, "invalid_hostname", "publicHostname"},
           {"x", "ok", 0, 65536, "invalid_port", "relayPort"},
           {"x", "ok", 65536, 1, "invalid_port", "relayPort"},
           {"x", "ok", 65535, 0, "invalid_port", "stunPort"},
           {"x", "ok", 1, 65536, "invalid_port", "stunPort"},
       }) {
    SCOPED_TRACE(c.code + " " + c.field);
    OrgNodeInput in = good;
    in.Region = c.region;
    in.PublicHostname = c.host;
    in.RelayPort = c.relay;
    in.STUNPort = c.stun;
    auto st = in.validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(AsError(st.error())->Code, c.code);
    EXPECT_EQ(AsError(st.error())->Field, c.field);
  }
  OrgNodeInput in = good;
  ASSERT_TRUE(in.validate());
  EXPECT_EQ(in.Region, "Berlin");
  EXPECT_EQ(in.PublicHostname, "relay.example");
}

class OrgNodesTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    owner_ = Owner(org_, MakeUser(org_, "owner"));
    events_.Clear();
  }
  std::string EntryDevice(const std::string& network = "") {
    return MakeDevice(org_, (network.empty() ? DeviceSpec::Person() : DeviceSpec::Server(network)).With({"entry"}));
  }
  OrgNodeInput Input(const std::string& device) {
    return {.DeviceID = device, .RelayEnabled = true, .EntryEnabled = false, .Region = " Berlin ",
            .PublicHostname = " Relay.Example.COM. ", .RelayPort = 443, .STUNPort = 3478};
  }
  std::int64_t Create(const std::string& device) {
    return Must(svc_->CreateOrgNode(ctx_, owner_, Input(device))).RegionID;
  }
  std::string RelayEvent() const { return "relays " + org_ + " "; }

  std::string org_;
  authn::Principal owner_;
};

TEST_F(OrgNodesTest, CreateStoresTheNormalisedNodeAndQueuesOneEvent) {
  const std::string device = EntryDevice();
  auto node = Must(svc_->CreateOrgNode(ctx_, owner_, Input(device)));
  EXPECT_EQ(node.RegionID, 900);
  EXPECT_EQ(node.Region, "Berlin");
  EXPECT_EQ(node.PublicHostname, "relay.example.com");
  EXPECT_EQ(node.RelayEnabled, 1);
  EXPECT_EQ(node.EntryEnabled, 0);
  EXPECT_EQ(node.DeviceID, device);
  EXPECT_EQ(node.CreatedAt, now_ms_.load());
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{RelayEvent()}));
  EXPECT_EQ(AuditRows(org_, "org_node."),
            (std::vector<std::string>{"org_node.create|user|" + owner_.UserID + "|org_node|" + node.ID +
                                      "|{\"device\":\"" + node.DeviceName +
                                      "\",\"hostname\":\"relay.example.com\",\"region\":\"Berlin\"}"}));
  auto list = Must(svc_->ListOrgNodes(ctx_, Auditor(org_)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, node.ID);
}

TEST_F(OrgNodesTest, CreateRefusesDevicesThatCannotBeNodes) {
  const std::string node_device = EntryDevice();
  Create(node_device);
  events_.Clear();
  struct Case {
    std::string device;
    Error want;
  };
  for (const auto& c : std::vector<Case>{
           {"no-such-device", {400, "invalid_device", "unknown device", "deviceId"}},
           {MakeDevice(org_, DeviceSpec::Person()), {400, "entry_flag_required", "the device needs the entry flag", "deviceId"}},
           {node_device, {409, "org_node_exists", "this device is already an org node", ""}},
       }) {
    SCOPED_TRACE(c.want.Code);
    EXPECT_EQ(ErrorOf(svc_->CreateOrgNode(ctx_, owner_, Input(c.device))), c.want);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM org_nodes"), 1);
  EXPECT_TRUE(events_.Lines().empty());
}

TEST_F(OrgNodesTest, RegionIdsGrowFromTheHighestAndFreedLowerOnesStayFree) {
  EXPECT_EQ(Create(EntryDevice()), 900);
  auto second = Must(svc_->CreateOrgNode(ctx_, owner_, Input(EntryDevice())));
  EXPECT_EQ(second.RegionID, 901);
  // The highest freed is handed out again.
  Must(svc_->DeleteOrgNode(ctx_, owner_, second.ID));
  EXPECT_EQ(Create(EntryDevice()), 901);
  // A lower gap is never filled.
  const std::string first = db::testing::Scalar(db_->Writer(), "SELECT id FROM org_nodes WHERE region_id = 900");
  Must(svc_->DeleteOrgNode(ctx_, owner_, first));
  EXPECT_EQ(Create(EntryDevice()), 902);
  // With 999 held, the organisation is full at far fewer than 100 nodes.
  Exec("UPDATE org_nodes SET region_id = 999 WHERE region_id = 902");
  events_.Clear();
  EXPECT_EQ(ErrorOf(svc_->CreateOrgNode(ctx_, owner_, Input(EntryDevice()))),
            (Error{409, "too_many_org_nodes", "an organization can have at most 100 nodes", ""}));
  EXPECT_EQ(Count("SELECT count(*) FROM org_nodes"), 2);
  EXPECT_TRUE(events_.Lines().empty());
}

TEST_F(OrgNodesTest, UpdateKeepsRegionIdAndDeviceAndUnknownNodesAre404) {
  const std::string device = EntryDevice();
  auto node = Must(svc_->CreateOrgNode(ctx_, owner_, Input(device)));
  events_.Clear();
  now_ms_ += 1000;
  OrgNodeInput change{.DeviceID = EntryDevice(), .RelayEnabled = false, .EntryEnabled = true, .Region = "Paris",
                      .PublicHostname = "2001:DB8::1", .RelayPort = 8443, .STUNPort = 3479};
  auto updated = Must(svc_->UpdateOrgNode(ctx_, owner_, node.ID, change));
  EXPECT_EQ(updated.RegionID, node.RegionID);
  EXPECT_EQ(updated.DeviceID, device);
  EXPECT_EQ(updated.PublicHostname, "2001:db8::1");
  EXPECT_EQ(updated.RelayEnabled, 0);
  EXPECT_EQ(updated.EntryEnabled, 1);
  EXPECT_EQ(updated.RelayPort, 8443);
  EXPECT_EQ(updated.STUNPort, 3479);
  EXPECT_EQ(updated.UpdatedAt, now_ms_.load());
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{RelayEvent()}));
  EXPECT_EQ(AuditRows(org_, "org_node.update"),
            (std::vector<std::string>{"org_node.update|user|" + owner_.UserID + "|org_node|" + node.ID +
                                      "|{\"entry\":true,\"region\":\"Paris\",\"relay\":false}"}));

  const Error missing{404, "not_found", "org node not found", ""};
  EXPECT_EQ(ErrorOf(svc_->UpdateOrgNode(ctx_, owner_, "no-such-node", change)), missing);
  EXPECT_EQ(ErrorOf(svc_->DeleteOrgNode(ctx_, owner_, "no-such-node")), missing);
  events_.Clear();
  Must(svc_->DeleteOrgNode(ctx_, owner_, node.ID));
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{RelayEvent()}));
  EXPECT_EQ(AuditRows(org_, "org_node.delete"),
            (std::vector<std::string>{"org_node.delete|user|" + owner_.UserID + "|org_node|" + node.ID + "|{}"}));
}

TEST_F(OrgNodesTest, NodesOfANetworkAreChangedOnlyByItsManagersAndOwners) {
  const auto admin = Admin(org_, MakeUser(org_, "admin"));
  const std::string lab = MakeNetwork(org_, "Lab");
  const std::string device = EntryDevice(lab);
  const Error refused{403, "not_network_owner", "only the network's managers and org owners manage it", ""};
  EXPECT_EQ(ErrorOf(svc_->CreateOrgNode(ctx_, admin, Input(device))), refused);
  const std::string node = Must(svc_->CreateOrgNode(ctx_, owner_, Input(device))).ID;
  EXPECT_EQ(ErrorOf(svc_->UpdateOrgNode(ctx_, admin, node, Input(device))), refused);
  EXPECT_EQ(ErrorOf(svc_->DeleteOrgNode(ctx_, admin, node)), refused);
  // Outside networks an admin may; a user who manages networks may not.
  const std::string outside = EntryDevice();
  EXPECT_EQ(ErrorOf(svc_->CreateOrgNode(ctx_, ManagerUser(org_, MakeUser(org_)), Input(outside))), refused);
  Must(svc_->CreateOrgNode(ctx_, admin, Input(outside)));
}

}  // namespace
}  // namespace kestramar::core
