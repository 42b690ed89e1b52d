// Hosting of plain WireGuard devices against the real control server on a
// real database, over loopback TLS, on the agent's manual clock: a gateway
// whose map lists a device made through the domain service, the device's
// nested node enrolled with its token through the server's "/register",
// woken by a WireGuard client over loopback UDP, and its leg read back
// through the service; a restart on the same state, and many enrolled idle
// devices holding no channel on the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/real_server_fixture.h"
#include "internal/agent/state.h"
#include "internal/agent/wghost.h"
#include "internal/core/wireguard.h"
#include "internal/core/wireguard_devices.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/testing/wg_client.h"
#include "platform/wireguard/keys.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;

class WGHostRealServerTest : public RealServerFixture {
 protected:
  void SetUp() override {
    RealServerFixture::SetUp();
    if (HasFatalFailure()) return;
    user_ = MakeUser(org_);
    gw_ = MakeDevice(org_, store::testing::DeviceSpec::Person().With({"wireguard"}).Named("home-gw"),
                     {.flag_configs = {{"wireguard", R"({"endpoint":"127.0.0.1","port":51820})"}}});
    Exec("UPDATE devices SET machine_key = ?1, node_key = ?2 WHERE id = ?3",
         {machine_.Public().String(), dataplane::NodeKeyOf(node_.privateText)->String(), gw_});
    persisted st;
    st.Server = tls_.Base();
    st.ServerCA = ca_;
    st.ServerKey = srv_->PublicKey();
    st.Machine = machine_;
    st.NodeKey = node_.privateText;
    st.Device = controlproto::DeviceInfo{.id = gw_, .name = "home-gw"};
    st.WantRunning = true;
    std::filesystem::create_directories(dir_.File("node"));
    WriteAll(dir_.File("node") + "/state.json", EncodeState(st));
  }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lock(logMu_);
      for (const auto& l : logs_) std::fprintf(stderr, "log: %s\n", l.c_str());
    }
    RealServerFixture::TearDown();
  }

  // The gateway on its state directory, started; its nested nodes run on
  // the fake engine too and dial the server through the gateway's dialler.
  Agent& Gateway() {
    Config c = NodeConfig();
    c.Hostname = "home-gw";
    c.WireGuardAddr = "127.0.0.1:0";
    c.WireGuardIdle = 1h;  // ticks every 5 s; never idle here
    c.Logf = [this](std::string_view line) {
      {
        std::lock_guard lock(logMu_);
        logs_.emplace_back(line);
      }
      changes_.Notify();
    };
    Agent& a = NewNode(std::move(c));
    engine_.SetSystemDial(Access::PlainDialer(a));
    wgSeams s = defaultWGSeams();
    s.nested = [this](Config nc) -> base::Result<std::unique_ptr<Agent>> {
      auto n = Agent::New(std::move(nc));
      if (!n) return n;
      Access::UseEngine(**n, engine_);
      Access::Hooks(**n).changed = [this] { changes_.Notify(); };
      return n;
    };
    s.passed = [this](const std::string& id) {
      {
        std::lock_guard lock(logMu_);
        ++passesOf_[id];
      }
      changes_.Notify();
    };
    Access::SetWGSeams(a, std::move(s));
    EXPECT_TRUE(a.Start());
    return a;
  }

  // A device of the user's on the gateway, with the client's own key.
  core::WireGuardDevice NewDevice(const wireguard::Key& client) {
    auto made = svc_->CreateWireGuardDevice(
        ctx_, User(org_, user_),
        {.Platform = "other", .GatewayID = gw_, .ClientPublicKey = client.Public()->Base64()});
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->first : core::WireGuardDevice{};
  }
  core::WireGuardDevice View(const std::string& id) {
    auto v = svc_->GetWireGuardDevice(ctx_, User(org_, user_), id);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : core::WireGuardDevice{};
  }
  int Logged(const std::string& line) {
    std::lock_guard lock(logMu_);
    return static_cast<int>(std::count(logs_.begin(), logs_.end(), line));
  }
  int Enrolments() {
    int n = 0;
    for (const auto& r : AuditRecords(org_)) n += r.action == "wireguard.enroll";
    return n;
  }
  bool Running(const std::string& id) {
    auto d = Access::WGDevice(*agent_, id);
    return d && d->running.load();
  }
  // Moves time by `d` (at least a tick period) and waits until every
  // device task has passed since.
  bool TickAll(std::chrono::nanoseconds d) {
    auto st = Access::WireGuardStatus(*agent_);
    if (!st) return false;
    std::map<std::string, int> before;
    {
      std::lock_guard lock(logMu_);
      for (const auto& dev : st->Devices) before[dev.ID] = passesOf_[dev.ID];
    }
    agentClock_.Advance(d);
    // A bound for a broken run: under load fifty nested nodes take a while
    // to be made and enrolled.
    const bool all = changes_.WaitUntil(
        [&] {
          std::lock_guard lock(logMu_);
          for (const auto& [id, n] : before)
            if (passesOf_[id] <= n) return false;
          return true;
        },
        120s);
    std::lock_guard lock(logMu_);
    for (const auto& [id, n] : before)
      if (passesOf_[id] <= n) ADD_FAILURE() << id << " did not pass after " << n << " passes";
    return all;
  }
  int EnrolledLines() {
    std::lock_guard lock(logMu_);
    return static_cast<int>(
        std::count_if(logs_.begin(), logs_.end(), [](const std::string& l) { return l.ends_with(": enrolled"); }));
  }
  // The server's ends of established TCP connections on its port.
  int ServerConnections() {
    const std::string base = tls_.Base();
    const int port = std::stoi(base.substr(base.rfind(':') + 1));
    const std::string local = fmt::format(":{:04X}", port);
    std::ifstream in("/proc/self/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, localAddr, remoteAddr, state;
      if (f >> slot >> localAddr >> remoteAddr >> state) n += localAddr.ends_with(local) && state == "01";
    }
    return n;
  }

  controlproto::MachinePrivate machine_ = controlproto::NewMachinePrivate();
  dataplane::NewNodeKeyResult node_ = dataplane::NewNodeKey();
  std::string user_, gw_;
  std::map<std::string, int> passesOf_;  // guarded by logMu_
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(WGHostRealServerTest, TheClientsHandshakeWakesTheNodeAndTheServiceShowsItsLeg) {
  const auto client = wireguard::Key::GeneratePrivate();
  const core::WireGuardDevice made = NewDevice(client);
  ASSERT_TRUE(made.Enrolling);
  const std::string id = made.Device.ID;
  Agent& gw = Gateway();
  ASSERT_TRUE(changes_.WaitUntil([&] { return Logged(fmt::format("wireguard device {}: enrolled", id)) == 1; }));
  EXPECT_FALSE(View(id).Enrolling);
  EXPECT_FALSE(View(id).Leg);
  EXPECT_EQ(Enrolments(), 1);
  EXPECT_FALSE(Running(id));

  auto listener = wireguard::Key::FromBase64(made.ListenerPublicKey);
  ASSERT_TRUE(listener);
  dataplane::testing::WGClient c(agentClock_, *listener, gw.WireGuardAddr(), client);
  const std::uint8_t packet[20] = {0x45};
  c.SendPacket(packet);
  ASSERT_EQ(c.Flush(), 1u);
  ASSERT_TRUE(c.RecvInto()) << "the gateway answered the handshake";
  ASSERT_TRUE(changes_.WaitUntil([&] { return Running(id); }));

  // The woken node's report goes out after the reporter's debounce and
  // carries the leg, which the server keeps for the device's view.
  std::size_t debounces = counting_.Armed(kReportDebounce);
  for (int i = 0; i < 20 && !View(id).Leg; ++i) {
    ASSERT_TRUE(counting_.WaitArmed(kReportDebounce, debounces + 1));
    debounces = counting_.Armed(kReportDebounce);
    agentClock_.Advance(kReportDebounce);
    changes_.WaitUntil([&] { return View(id).Leg.has_value(); }, 2s);
  }
  const auto leg = View(id).Leg;
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->Leg.endpoint.ToString(), c.addr.ToString());
  EXPECT_NE(leg->Leg.lastHandshake, controlproto::Time{});

  // Traffic without a new handshake: the leg's bytes reach the server with
  // the report poked every 60 s, not before.
  c.SendPacket(packet);
  ASSERT_GE(c.Flush(), 1u);
  const std::int64_t rx = leg->Leg.rxBytes;
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(TickAll(5s));
  EXPECT_EQ(View(id).Leg->Leg.rxBytes, rx) << "55 s on";
  for (int i = 0; i < 3 && View(id).Leg->Leg.rxBytes == rx; ++i) {
    ASSERT_TRUE(TickAll(5s));
    changes_.WaitUntil([&] { return View(id).Leg->Leg.rxBytes > rx; }, 2s);
  }
  EXPECT_GT(View(id).Leg->Leg.rxBytes, rx);
}

TEST_F(WGHostRealServerTest, ARestartedGatewayDoesNotEnrolTheNodeAgain) {
  const std::string id = NewDevice(wireguard::Key::GeneratePrivate()).Device.ID;
  Gateway();
  ASSERT_TRUE(changes_.WaitUntil([&] { return Logged(fmt::format("wireguard device {}: enrolled", id)) == 1; }));
  ASSERT_EQ(Enrolments(), 1);

  agent_->Close();
  agent_.reset();
  Agent& again = Gateway();
  ASSERT_TRUE(changes_.WaitUntil([&] { return Access::WGNested(again, id) != nullptr; }));
  ASSERT_TRUE(TickAll(5s));
  ASSERT_TRUE(TickAll(5s));
  EXPECT_EQ(Logged(fmt::format("wireguard device {}: enrolled", id)), 1);
  EXPECT_EQ(Enrolments(), 1);
  EXPECT_FALSE(View(id).Enrolling);
}

TEST_F(WGHostRealServerTest, EnrolledIdleDevicesHoldNoChannelOnTheServer) {
  constexpr int kDevices = 50;
  for (int i = 0; i < kDevices; ++i) NewDevice(wireguard::Key::GeneratePrivate());
  Gateway();
  ASSERT_TRUE(changes_.WaitUntil([&] {
    auto st = Access::WireGuardStatus(*agent_);
    return st && st->Devices.size() == kDevices;
  }));
  // At most 16 enrolments at once: the others try at their next passes.
  for (int i = 0; i < 10 && EnrolledLines() < kDevices; ++i) ASSERT_TRUE(TickAll(5s));
  ASSERT_EQ(EnrolledLines(), kDevices);
  EXPECT_EQ(Enrolments(), kDevices);
  // Every nested node closed its channel after enrolling: the server keeps
  // the gateway's own only.
  for (int i = 0; i < 10 && ServerConnections() > 1; ++i) ASSERT_TRUE(TickAll(5s));
  EXPECT_LE(ServerConnections(), 1);
}

}  // namespace
}  // namespace kestramar::agent
