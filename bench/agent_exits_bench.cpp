// Internet exits of the node agent: building the exit plan for 50 allowed
// exits and 1,000 domain routes; one probe tick's check, under the agent
// lock, over 50 used exits that keep receiving traffic (so none is pinged);
// and hits in a full table of mapped exit names beside a bare hash map of
// the same addresses.

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "bench/agent_node.h"
#include "internal/agent/agent.h"
#include "internal/agent/exitnames.h"
#include "internal/agent/exits.h"
#include "internal/agent/testing.h"
#include "internal/dataplane/keys.h"
#include "platform/base/worker_pool.h"

namespace kestramar::agent {
namespace {

std::string ExitID(int i) { return "exit-" + std::to_string(i); }

// 50 allowed exits (peers with addresses), a default with failover, and
// `routes` domain routes spread over the exits, two blocks each.
controlproto::Netmap ExitMap(int routes) {
  controlproto::Netmap m;
  m.status.state = "active";
  std::vector<controlproto::Node> peers;
  for (int i = 0; i < 50; ++i) {
    controlproto::Node n;
    n.id = ExitID(i);
    n.name = "exit " + std::to_string(i);
    n.addresses = {netip::Addr::V4(100, 64, 1, static_cast<std::uint8_t>(i))};
    n.online = i % 3 != 0;
    peers.push_back(std::move(n));
    m.exits.allowed.push_back(ExitID(i));
  }
  m.peers = std::move(peers);
  m.exits.default_ = controlproto::ExitChoice{ExitID(0), "failover", ExitID(1)};
  for (int i = 0; i < routes; ++i) {
    const auto a = static_cast<std::uint8_t>(i / 256), b = static_cast<std::uint8_t>(i % 256);
    m.exits.domains.push_back({.id = "r" + std::to_string(i),
                               .pattern = "*.d" + std::to_string(i) + ".example.com",
                               .exit = ExitID(i % 50),
                               .failure = i % 2 ? "direct" : "block",
                               .failover = {},
                               .blocks = {*netip::Prefix::Make(netip::Addr::V4(100, 80 + a, b, 0), 24),
                                          *netip::Prefix::Make(netip::Addr::V4(100, 96 + a, b, 0), 24)}});
  }
  return m;
}

void BM_PlanExits(benchmark::State& s) {
  const controlproto::Netmap m = ExitMap(static_cast<int>(s.range(0)));
  const localapi::Prefs prefs;
  const AliveFunc alive = [](const std::string& id) { return id.back() % 2 == 0; };
  for (auto _ : s) benchmark::DoNotOptimize(planExits(&m, prefs, alive));
}
BENCHMARK(BM_PlanExits)->Arg(1000)->Unit(benchmark::kMicrosecond);

// An agent on a loop of its own with the fake engine.
struct Node : bench::AgentNode {
  Node() : AgentNode("km-exits-bench-", true) {}
};

// The part of a tick under the lock: 50 used exits, all receiving.
void BM_ProbeTickReceiving(benchmark::State& s) {
  Node n;
  auto m = std::make_shared<const controlproto::Netmap>(ExitMap(50));
  testing::Access::SetEffective(*n.agent, m);
  const std::vector<std::string> used = usedExits(m.get(), {});
  if (used.size() != 50) std::abort();
  std::vector<dataplane::PeerStatus> statuses;
  for (const auto& p : m->peers) statuses.push_back({.ID = p.id, .Name = p.name, .RxBytes = 0, .TxBytes = 0});
  std::size_t probed = 0;
  for (auto _ : s) {
    s.PauseTiming();
    for (auto& st : statuses) st.RxBytes += 1000;
    s.ResumeTiming();
    auto check = testing::Access::CheckExits(*n.agent, used, *m, statuses);
    probed += check.probe.size();
  }
  if (probed != 0) std::abort();
}
BENCHMARK(BM_ProbeTickReceiving)->Unit(benchmark::kMicrosecond);

std::vector<controlproto::ExitName> FullTable() {
  std::vector<controlproto::ExitName> pairs;
  for (std::uint32_t i = 0; i < kMappedNamesMax; ++i) {
    pairs.push_back({netip::Addr::V4((100u << 24) | (80u << 16) | i), "n" + std::to_string(i) + ".example.com"});
  }
  return pairs;
}

// The yardstick: a bare lookup of the same addresses with a copy of the name.
void BM_BareMapHit(benchmark::State& s) {
  const auto pairs = FullTable();
  std::unordered_map<netip::Addr, std::string> m;
  for (const auto& p : pairs) m.emplace(p.addr, p.name);
  std::mt19937 rng(1);
  std::string name;
  std::size_t i = 0;
  for (auto _ : s) {
    auto it = m.find(pairs[(i++ * 7919) % pairs.size()].addr);
    name = it->second;
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_BareMapHit);

void BM_MappedNamesHit(benchmark::State& s) {
  const auto pairs = FullTable();
  const base::TimePoint now = base::FromUnixMillis(1'717'000'000'000);
  mappedNames t;
  t.add(pairs, now);
  if (t.size() != kMappedNamesMax) std::abort();
  std::string name;
  std::size_t i = 0;
  for (auto _ : s) {
    if (!t.get(pairs[(i++ * 7919) % pairs.size()].addr, now, name)) std::abort();
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_MappedNamesHit);

}  // namespace
}  // namespace kestramar::agent

BENCHMARK_MAIN();
