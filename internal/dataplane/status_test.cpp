// Live endpoints, pings and the peer list over the recording mesh.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/testing/recording_mesh.h"
#include "platform/base/clock.h"
#include "platform/http/runtime.h"
#include "platform/netip/literals_test.h"

namespace kestramar::dataplane {
namespace {

using controlproto::Netmap;
using controlproto::Node;
using netip::Addr;
using netip::AddrPort;
using testing::RecordingMesh;

// Drives a started engine over a recording mesh: the tests feed it endpoint and region reports,
// answer its pings by hand and set the status snapshot it reads. StatusHarness owns the clock,
// runtime and engine and records each OnLive call, while StatusPeer and StatusMap build the maps
// to apply. Peers exist for Ping and Status only after Apply, so those tests apply a map first.
// Fields of the mesh that the tests set or read directly are accessed under its mutex. The
// constant bounds the waits for pings to arrive.
constexpr auto kStatusWait = std::chrono::seconds(10);

using netip::testutil::AP;
using netip::testutil::A;

Node StatusPeer(int n, std::string name) {
  controlproto::KeyBytes b{};
  b[0] = static_cast<std::uint8_t>(n);
  b[31] = 1;
  Node p;
  p.id = "n" + std::to_string(n);
  p.name = std::move(name);
  p.nodeKey = controlproto::NodeKey::FromBytes(b);
  p.addresses = {Addr::V4(100, 64, 0, static_cast<std::uint8_t>(n))};
  p.online = n % 2 == 1;
  return p;
}

Netmap StatusMap(std::vector<Node> peers, std::string state = "active") {
  Netmap nm;
  nm.self.name = "self";
  nm.self.addresses = {A("100.64.0.1")};
  nm.status.state = std::move(state);
  nm.peers = std::move(peers);
  return nm;
}

struct Live {
  std::vector<AddrPort> eps;
  int home = 0;
  LiveState seen;  // what Live gave from inside OnLive
};

// clock and rt come before e because the engine is given pointers to them and members are
// destroyed in reverse order.
struct StatusHarness {
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  http::Runtime rt{1, 1};
  RecordingMesh* mesh = nullptr;
  std::shared_ptr<Engine> e;
  std::mutex mu;
  std::vector<Live> calls;

  StatusHarness() {
    Options o;
    o.Netstack = true;
    o.Hosted = true;
    o.Clock = &clock;
    o.Runtime = &rt;
    // Reads e, which is set only after StartWith has returned, so the hook counts on no report
    // arriving during the start.
    o.OnLive = [this](const std::vector<AddrPort>& eps, int home) {
      // Asking for Live from inside OnLive must not deadlock.
      LiveState seen = e->Live();
      std::lock_guard lock(mu);
      calls.push_back({eps, home, std::move(seen)});
    };
    auto r = StartWith(NewNodeKey().privateText, std::move(o), StartHooks{.newMesh = testing::RecordingFactory(mesh)});
    // A constructor cannot use ASSERT, which returns from the function; each test therefore checks
    // h.e before going on.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (r) e = *r;
  }
  ~StatusHarness() {
    if (e) e->Close();
  }
  std::vector<Live> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Blocks the calling thread until the coroutine has finished on the runtime's loop, so a test
  // that must answer the ping itself calls this from another thread.
  base::Result<PingResult> Ping(base::Context ctx, Addr a) {
    return boost::asio::co_spawn(rt.io(), e->Ping(std::move(ctx), a), boost::asio::use_future).get();
  }
};

// Five reports give three calls: the first endpoint list, the first region 7 and the shorter list.
// The reordered list and the repeated region change nothing stored.
TEST(EngineLive, EndpointsAndHomeRegionTellOnLiveOnlyOfChanges) {
  StatusHarness h;
  ASSERT_TRUE(h.e);
  h.mesh->onEndpoints({AP("10.0.0.2:41641"), AP("192.168.1.5:41641"), AP("10.0.0.2:41641")});
  h.mesh->onEndpoints({AP("192.168.1.5:41641"), AP("10.0.0.2:41641")});  // same set, other order
  h.mesh->onNetInfo({.preferred_region = 7});
  h.mesh->onNetInfo({.preferred_region = 7});
  h.mesh->onEndpoints({AP("10.0.0.2:41641")});

  const std::vector<AddrPort> two = {AP("10.0.0.2:41641"), AP("192.168.1.5:41641")};
  const auto calls = h.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].eps, two);
  EXPECT_EQ(calls[0].home, 0);
  EXPECT_EQ(calls[1].eps, two) << "a new home region alone reports the unchanged list";
  EXPECT_EQ(calls[1].home, 7);
  EXPECT_EQ(calls[2].eps, std::vector<AddrPort>{AP("10.0.0.2:41641")});
  // An endpoint report carries the region stored by the earlier network report.
  EXPECT_EQ(calls[2].home, 7);
  // The engine stores the new list before it calls OnLive, so Live already gives it inside the
  // hook.
  EXPECT_EQ(calls[2].seen.endpoints, calls[2].eps);
  EXPECT_EQ(h.e->Live().homeRelay, 7);
}

TEST(EnginePing, AnswersFailuresAndContexts) {
  StatusHarness h;
  ASSERT_TRUE(h.e);
  Node routed = StatusPeer(3, "gw");
  routed.routes = {netip::Prefix::Parse("10.0.0.0/24").value()};
  ASSERT_TRUE(h.e->Apply(StatusMap({routed})));
  {
    std::lock_guard lock(h.mesh->mu);
    h.mesh->holdPings = true;
  }
  // Answers the disco ping of the `n`th Ping once both of its pings came.
  auto answer = [&](int n, base::Result<mesh::EnginePingResult> r) {
    ASSERT_TRUE(h.mesh->pingCount.WaitFor(2 * n, kStatusWait));
    std::lock_guard lock(h.mesh->mu);
    // Each Ping that finds its peer records two entries, TSMP then disco: the second one has
    // indexes 2 and 3.
    auto& tsmp = h.mesh->pings[2 * (n - 1)];
    auto& disco = h.mesh->pings[2 * n - 1];
    EXPECT_EQ(tsmp.type, mesh::EnginePing::kTSMP);
    EXPECT_EQ(disco.type, mesh::EnginePing::kDisco);
    EXPECT_EQ(disco.size, 0u);
    EXPECT_EQ(disco.addr, A("100.64.0.3"));
    disco.done(std::move(r));
  };

  auto none = h.Ping(base::Context::Background(), A("10.0.0.5"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no peer has address 10.0.0.5");

  auto relayed = std::async(std::launch::async, [&] { return h.Ping(base::Context::Background(), A("100.64.0.3")); });
  answer(1, mesh::EnginePingResult{.endpoint = "", .relay_region = 7, .latency = std::chrono::microseconds(1500)});
  auto r = relayed.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Peer, "gw");
  EXPECT_EQ(r->IP, A("100.64.0.3"));
  EXPECT_EQ(r->Endpoint, "");
  EXPECT_EQ(r->Relay, 7);
  // 1500 microseconds are 1,500,000 nanoseconds.
  EXPECT_EQ(r->Latency, std::chrono::nanoseconds(1'500'000));

  auto failed = std::async(std::launch::async, [&] { return h.Ping(base::Context::Background(), A("100.64.0.3")); });
  answer(2, base::Fail("ping timed out"));
  auto f = failed.get();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "ping timed out");

  // The context ends first: its error, and the late answer goes nowhere.
  base::Context ctx = base::Context::Background().WithCancel();
  auto gaveUp = std::async(std::launch::async, [&] { return h.Ping(ctx, A("100.64.0.3")); });
  // Three Pings with two entries each make six. Waiting for them before the cancel ensures that
  // the disco callback exists for the late answers.
  ASSERT_TRUE(h.mesh->pingCount.WaitFor(6, kStatusWait));
  ctx.Cancel();
  auto g = gaveUp.get();
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(base::kCanceled)) << g.error().message();
  // Runs the callback after its Ping has returned, which works because the callback holds its own
  // reference to the reply.
  answer(3, mesh::EnginePingResult{.endpoint = "192.0.2.1:41641"});
  answer(3, mesh::EnginePingResult{.endpoint = "192.0.2.1:41641"});  // a second answer is dropped as well
}

// Only bravo and charlie have a snapshot entry, one with a direct path and one with a relay, so
// alpha shows a peer known from the map alone. The map order b, a, c differs from the name order,
// which makes the sort visible.
TEST(EngineStatus, PeersOfTheMapWithTheSnapshotsPaths) {
  StatusHarness h;
  ASSERT_TRUE(h.e);
  const Node b = StatusPeer(2, "bravo"), a = StatusPeer(3, "alpha"), c = StatusPeer(5, "charlie");
  {
    std::lock_guard lock(h.mesh->mu);
    mesh::EnginePeerStatus direct{.node_key = b.nodeKey.bytes(), .path = {.direct = "192.0.2.7:41641"},
                                  .last_handshake = base::FromUnixMillis(1'700'000'000'000),
                                  .rx_bytes = 10, .tx_bytes = 20};
    mesh::EnginePeerStatus relayed{.node_key = c.nodeKey.bytes(), .path = {.relay_region = 7}};
    h.mesh->status.peers = {direct, relayed};
  }

  // The blocked map names the same three peers and the snapshot is already filled, yet the status
  // list stays empty.
  ASSERT_TRUE(h.e->Apply(StatusMap({b, a, c}, "blocked")));
  EXPECT_TRUE(h.e->Status().empty());

  ASSERT_TRUE(h.e->Apply(StatusMap({b, a, c})));
  const auto st = h.e->Status();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].Name, "alpha");
  EXPECT_EQ(st[0].ID, "n3");
  EXPECT_TRUE(st[0].Online);
  EXPECT_EQ(st[0].CurAddr, "") << "no snapshot entry leaves the live fields empty";
  EXPECT_EQ(st[0].Relay, "");
  EXPECT_EQ(st[0].RxBytes, 0);
  EXPECT_EQ(st[1].Name, "bravo");
  EXPECT_FALSE(st[1].Online);
  EXPECT_EQ(st[1].Addresses, std::vector<Addr>{A("100.64.0.2")});
  EXPECT_EQ(st[1].CurAddr, "192.0.2.7:41641");
  EXPECT_EQ(st[1].LastHandshake, base::FromUnixMillis(1'700'000'000'000));
  EXPECT_EQ(st[1].RxBytes, 10);
  EXPECT_EQ(st[1].TxBytes, 20);
  EXPECT_EQ(st[2].Name, "charlie");
  // charlie's path has a region and no direct address, so Relay is set and CurAddr stays empty.
  EXPECT_EQ(st[2].Relay, "7");
  EXPECT_EQ(st[2].CurAddr, "");

  // The shared list stays one list while nothing in it changes; a moved
  // counter, and a new map, each give a new one.
  const PeerStatusList first = h.e->StatusList();
  ASSERT_NE(first.shared, nullptr);
  EXPECT_EQ(*first.shared, st);
  // Status builds a fresh vector on each call; equal contents are what keep the pointer the same.
  EXPECT_EQ(h.e->StatusList().shared, first.shared);
  {
    std::lock_guard lock(h.mesh->mu);
    // Entry 0 of the snapshot is bravo, which stands at index 1 of the list once sorted by name.
    h.mesh->status.peers[0].rx_bytes = 11;
  }
  const PeerStatusList moved = h.e->StatusList();
  ASSERT_NE(moved.shared, first.shared);
  EXPECT_EQ(moved.shared->at(1).RxBytes, 11);
  EXPECT_EQ(h.e->StatusList().shared, moved.shared);
  // charlie's snapshot entry is still there, but the list follows the map, so two peers remain.
  ASSERT_TRUE(h.e->Apply(StatusMap({b, a})));
  EXPECT_EQ(h.e->StatusList().shared->size(), 2u);
}

}  // namespace
}  // namespace kestramar::dataplane
