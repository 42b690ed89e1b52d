// The node's status snapshot and the owner lookup of an address with
// 10,000 peers: Status (taken under the lock, peers completed from the
// map, their JSON text written once for the list) beside writing the
// whole JSON of that same status alone, and WhoIs of a
// peer address. Run it pinned to one core:
//
//   taskset -c 11 build/rel/bench/agent_status_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "bench/agent_node.h"
#include "bench/agent_peers.h"
#include "internal/localapi/messages.h"

namespace kestramar::agent {
namespace {

constexpr int kPeers = 10'000;

// One agent whose map and engine both hold the peers.
bench::AgentNode& Node() {
  static bench::AgentNode* node = [] {
    auto* n = new bench::AgentNode("km-status-bench-", true);
    std::mt19937_64 rng(7);
    auto m = std::make_shared<controlproto::Netmap>();
    m->status.state = "active";
    m->org = {"o1", "acme", "Acme"};
    m->self.addresses = {netip::Addr::V4(100, 100, 0, 1)};
    std::vector<dataplane::PeerStatus> status;
    for (int i = 0; i < kPeers; ++i) {
      controlproto::Node p = bench::MakePeer(rng, i);
      dataplane::PeerStatus e;
      e.ID = p.id;
      e.Name = p.name;
      e.Addresses = p.addresses;
      e.Online = p.online;
      if (i % 3 == 0) e.CurAddr = "192.0.2.7:41641";
      else e.Relay = "1";
      e.LastHandshake = base::FromUnixMillis(1'717'000'000'000 + i);
      e.RxBytes = std::int64_t{i} * 1000;
      e.TxBytes = std::int64_t{i} * 700;
      status.push_back(std::move(e));
      m->peers.push_back(std::move(p));
    }
    testing::Access::SetServer(*n->agent, "https://ctl.example.test", m);
    // The engine hands its peers over ordered by name, as one immutable
    // list: the agent completes them from the map once, and every status
    // taken after shares them.
    std::sort(status.begin(), status.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    n->fake.SetStatus(std::move(status));
    return n;
  }();
  return *node;
}

void BM_Status(benchmark::State& state) {
  Agent& a = *Node().agent;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = localapi::ToJSON(a.Status());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond);

// Writing the whole JSON of that status, its peers' text included: each
// round's status carries a fresh copy of the peer list, whose text is not
// written yet (the copy is made, and the last one freed, outside the
// timing).
void BM_StatusJSONAlone(benchmark::State& state) {
  const localapi::Status s = Node().agent->Status();
  localapi::Status fresh;
  for (auto _ : state) {
    state.PauseTiming();
    fresh = s;  // the last round's copy goes here, outside the timing
    fresh.Peers = localapi::PeerList(std::vector<localapi::Peer>(s.Peers.begin(), s.Peers.end()));
    state.ResumeTiming();
    std::string text = localapi::ToJSON(fresh);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StatusJSONAlone)->Unit(benchmark::kMillisecond);

void BM_WhoIs(benchmark::State& state) {
  Agent& a = *Node().agent;
  std::mt19937_64 rng(11);
  std::vector<netip::Addr> addrs;
  for (int i = 0; i < 1024; ++i) {
    const int p = static_cast<int>(rng() % kPeers);
    addrs.push_back(netip::Addr::V4(100, 64, static_cast<std::uint8_t>(p / 250), static_cast<std::uint8_t>(p % 250 + 1)));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto who = a.WhoIs(addrs[i++ & 1023]);
    if (!who) state.SkipWithError("no owner");
    benchmark::DoNotOptimize(who);
  }
}
BENCHMARK(BM_WhoIs)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestramar::agent

BENCHMARK_MAIN();
