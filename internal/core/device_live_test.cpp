#include <functional>
#include <string>
#include <vector>

#include "internal/core/device_live.h"
#include "internal/core/testing.h"
#include "internal/db/dbtx.h"

namespace kestramar::core {
namespace {

using testing::DeviceSpec;
using testing::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kDisco = "discokey:" + std::string(64, 'a');

netip::Prefix LivePrefix(std::string_view text) { return Must(netip::Prefix::Parse(text)); }
netip::AddrPort E(std::string_view text) { return Must(netip::AddrPort::Parse(text)); }

class DeviceLiveTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    device_ = MakeDevice(org_, DeviceSpec::Person().Named("box"));
    events_.Clear();
  }
  // A report with every value set.
  static DeviceLive Full() {
    DeviceLive live;
    live.DiscoKey = kDisco;
    live.Endpoints = {E("192.0.2.7:41641"), E("[2001:db8::7]:41641")};
    live.HomeRelay = 3;
    controlproto::Hostinfo h;
    h.hostname = "box.local";
    h.os = "linux";
    h.osVersion = "6.1";
    h.agentVersion = "1.4.0";
    h.capabilities = {"exit", "ssh"};
    h.relayCert = "sha256:abcd";
    h.routes = {LivePrefix("192.168.1.0/24")};
    h.posture = controlproto::Posture{.diskEncryption = true, .screenLock = false, .rooted = std::nullopt};
    h.collisions = {LivePrefix("10.1.0.0/16")};
    live.Hostinfo = h;
    return live;
  }
  // The stored live columns, "|"-separated.
  std::string Stored(const std::string& id) {
    auto rows = db::testing::Rows(db_->Writer(),
                                  "SELECT hostname, os, os_version, agent_version, host_capabilities, disco_key, "
                                  "relay_cert, posture, coalesce(posture_at, ''), endpoints, home_relay, "
                                  "local_collisions, coalesce(last_seen_at, '') FROM devices WHERE id = ?1",
                                  {id});
    return rows.empty() ? "" : rows[0];
  }
  Status Update(const DeviceLive& live) { return svc_->UpdateDeviceLive(ctx_, org_, device_, live); }
  bool IsStored(const DeviceLive& live) { return Must(svc_->DeviceLiveStored(ctx_, org_, device_, live)); }

  std::string org_, device_;
};

TEST_F(DeviceLiveTest, StoresTheReportedTexts) {
  Must(Update(Full()));
  const std::string now = std::to_string(now_ms_);
  EXPECT_EQ(Stored(device_), "box.local|linux|6.1|1.4.0|[\"exit\",\"ssh\"]|" + kDisco +
                                 "|sha256:abcd|{\"diskEncryption\":true,\"screenLock\":false}|" + now +
                                 "|[\"192.0.2.7:41641\",\"[2001:db8::7]:41641\"]|3|[\"10.1.0.0/16\"]|" + now);
  // The advertised route went through the route sync, which queued the
  // only event.
  EXPECT_EQ(Count("SELECT count(*) FROM routes WHERE device_id = ?1 AND source = 'agent'", {device_}), 1);
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + org_ + " " + device_));

  // What is not reported is stored as the empty form.
  DeviceLive bare;
  bare.Hostinfo.emplace();
  bare.Hostinfo->hostname = "box";
  Must(Update(bare));
  EXPECT_EQ(Stored(device_), "box||||[]||" + std::string("|{}|") + now + "|[]|0|[]|" + now);

  bare.Hostinfo->posture = controlproto::Posture{.screenLock = true};
  Must(Update(bare));
  EXPECT_EQ(Count("SELECT posture = '{\"screenLock\":true}' FROM devices WHERE id = ?1", {device_}), 1);
}

TEST_F(DeviceLiveTest, AReportWithoutHostInformationTouchesOnlyEndpoints) {
  Must(Update(Full()));
  const std::string before = Stored(device_);
  events_.Clear();
  now_ms_ += 5000;
  DeviceLive live;
  live.DiscoKey = "discokey:" + std::string(64, 'b');  // written only with host information
  live.Endpoints = {E("198.51.100.1:1")};
  live.HomeRelay = 9;
  Must(Update(live));
  const std::string now = std::to_string(now_ms_);
  const std::string host = before.substr(0, before.find("|[\"192.0.2.7"));
  EXPECT_EQ(Stored(device_), host + "|[\"198.51.100.1:1\"]|9|[\"10.1.0.0/16\"]|" + now);
  EXPECT_EQ(Count("SELECT count(*) FROM routes WHERE device_id = ?1", {device_}), 1);
  EXPECT_THAT(events_.Lines(), IsEmpty());
}

TEST_F(DeviceLiveTest, StoredOnlyWhenNothingWouldChange) {
  Must(Update(Full()));
  EXPECT_TRUE(IsStored(Full()));
  now_ms_ += 60'000;  // last-seen and posture times are not compared
  EXPECT_TRUE(IsStored(Full()));
  DeviceLive bare = Full();
  bare.Hostinfo.reset();
  EXPECT_TRUE(IsStored(bare));

  const std::vector<std::pair<std::string, std::function<void(DeviceLive&)>>> changes = {
      {"endpoint order", [](DeviceLive& l) { std::swap(l.Endpoints[0], l.Endpoints[1]); }},
      {"endpoints", [](DeviceLive& l) { l.Endpoints.pop_back(); }},
      {"home relay", [](DeviceLive& l) { l.HomeRelay = 4; }},
      {"hostname", [](DeviceLive& l) { l.Hostinfo->hostname = "other"; }},
      {"os", [](DeviceLive& l) { l.Hostinfo->os = "windows"; }},
      {"os version", [](DeviceLive& l) { l.Hostinfo->osVersion = "6.2"; }},
      {"agent version", [](DeviceLive& l) { l.Hostinfo->agentVersion = "1.5.0"; }},
      {"capabilities", [](DeviceLive& l) { l.Hostinfo->capabilities.pop_back(); }},
      {"disco key", [](DeviceLive& l) { l.DiscoKey = "discokey:" + std::string(64, 'c'); }},
      {"relay certificate", [](DeviceLive& l) { l.Hostinfo->relayCert = ""; }},
      {"posture", [](DeviceLive& l) { l.Hostinfo->posture->rooted = false; }},
      {"no posture", [](DeviceLive& l) { l.Hostinfo->posture.reset(); }},
      {"collisions", [](DeviceLive& l) { l.Hostinfo->collisions.clear(); }},
      {"a new route", [](DeviceLive& l) { l.Hostinfo->routes.push_back(LivePrefix("192.168.2.0/24")); }},
      {"a withdrawn route", [](DeviceLive& l) { l.Hostinfo->routes.clear(); }},
  };
  for (const auto& [name, change] : changes) {
    DeviceLive live = Full();
    change(live);
    EXPECT_FALSE(IsStored(live)) << name;
  }
  // A prefix that the sync would refuse changes nothing.
  DeviceLive with_default = Full();
  with_default.Hostinfo->routes.push_back(LivePrefix("0.0.0.0/0"));
  EXPECT_TRUE(IsStored(with_default));
}

TEST_F(DeviceLiveTest, WritesForADeletedDeviceChangeNothing) {
  Exec("DELETE FROM devices WHERE id = ?1", {device_});
  Must(Update(Full()));
  Must(svc_->TouchDevice(ctx_, org_, device_));
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE org_id = ?1", {org_}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM routes WHERE org_id = ?1", {org_}), 0);
  auto stored = svc_->DeviceLiveStored(ctx_, org_, device_, Full());
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().Is(db::kNoRows)) << stored.error().message();
}

TEST_F(DeviceLiveTest, TouchSetsTheLastSeenTime) {
  now_ms_ += 1234;
  Must(svc_->TouchDevice(ctx_, org_, device_));
  EXPECT_EQ(Count("SELECT last_seen_at FROM devices WHERE id = ?1", {device_}), now_ms_);
  EXPECT_THAT(events_.Lines(), IsEmpty());
  EXPECT_EQ(AuditActions(org_), std::vector<std::string>{"org.create"});
}

TEST_F(DeviceLiveTest, AFailingRouteSyncRollsTheWholeReportBack) {
  // The route sync reads the settings row; without one it fails, and so
  // does the whole write.
  const std::string bare_org = Org("bare");
  const std::string device = MakeDevice(bare_org, DeviceSpec::Person());
  const std::string before = Stored(device);
  EXPECT_FALSE(svc_->UpdateDeviceLive(ctx_, bare_org, device, Full()));
  EXPECT_EQ(Stored(device), before);
}

}  // namespace
}  // namespace kestramar::core
