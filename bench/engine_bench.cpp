// The data-plane engine in one process, netstack mode (no device, no
// router, no host files):
//
//   Apply*      a gateway's map compiled from a synthetic organisation
//               whose hub gateway has 1,000 or 10,000 peers: the first
//               apply on a fresh engine, the same map again, and a map in
//               which one peer moved to a new endpoint (alternating), with
//               the heap the applied state holds.
//   SystemRootsLoad  what the first relay map of a process adds once: the
//               relay links' TLS settings with the system's roots.
//   PeerByIP    the lock-free lookup of the peer for an address, at 10,000
//               peers, over every peer's address in turn; PeerByIPParts
//               its two halves apart.
//   IdleEngines 100 and 1,000 engines without a map on one shared runtime:
//               resident memory and heap per engine, wake-ups per second
//               per engine (context switches of every thread of the
//               process over 10 s), and the clock timers each keeps armed
//               (the same engines on a manual clock).
//
// Aims: a first apply of 10,000 peers <= 50 ms, an identical one and a
// one-peer change <= 10 ms, a lookup <= 100 ns; an idle engine <= 256 KiB
// and <= 0.1 wake-ups per second.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "internal/policy/builder.h"
#include "internal/policy/policy.h"
#include "internal/policy/synth.h"
#include "platform/base/clock.h"
#include "platform/http/runtime.h"
#include "platform/http/tls_client.h"

namespace kestramar::dataplane {
namespace {

using namespace std::chrono_literals;

template <class T>
T Check(base::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "engine_bench: %s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

void Check(base::Status s) {
  if (!s) {
    std::fprintf(stderr, "engine_bench: %s\n", s.error().message().c_str());
    std::abort();
  }
}

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t HeapBytes() { return mallinfo2().uordblks; }

// Context switches of every thread of the process so far.
std::uint64_t Switches() {
  std::uint64_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::stoull(line.substr(line.find(':') + 1));
  }
  ::closedir(d);
  return n;
}

// The hub gateway's map of an organisation built so that about `peers`
// devices reach it.
struct GatewayMap {
  controlproto::Netmap first;
  controlproto::Netmap moved;  // one peer at a new endpoint
};

const GatewayMap& MapWith(int peers) {
  static std::map<int, GatewayMap> maps;
  if (auto it = maps.find(peers); it != maps.end()) return it->second;
  policy::SynthOptions o;
  o.devices = peers * 2 + 100;
  o.rules = 200;
  o.hub_peers = peers;
  o.uuid_ids = true;
  o.now = std::chrono::system_clock::now();
  policy::SynthOrg org = policy::Synthesize(o);
  auto snap = policy::BuildSnapshot(std::move(org.rows));
  std::vector<std::string> ids{org.hub_gateway};
  policy::Compiled c = policy::Compile(*snap, o.now, &ids);
  GatewayMap m;
  m.first = c.maps.at(org.hub_gateway);
  m.moved = m.first;
  if (!m.moved.peers.empty()) {
    const std::size_t i = m.moved.peers.size() / 2;
    controlproto::Node n = m.moved.peers[i];
    n.endpoints = {netip::AddrPort(netip::Addr::V4(203, 0, 113, 77), 40000)};
    m.moved.peers.set(i, std::move(n));
  }
  return maps.emplace(peers, std::move(m)).first->second;
}

http::Runtime& SharedRuntime() {
  static http::Runtime rt(2, 1);
  return rt;
}

std::shared_ptr<Engine> NetstackEngine(const base::Clock* clock = nullptr) {
  return Check(Start(NewNodeKey().privateText,
                     Options{.Netstack = true, .Hosted = true, .Runtime = &SharedRuntime(), .Clock = clock}));
}

// An engine with the gateway's map applied.
std::shared_ptr<Engine> AppliedEngine(const GatewayMap& m) {
  auto e = NetstackEngine();
  Check(e->Apply(m.first));
  return e;
}

// Every address of every peer of the map, in map order.
std::vector<netip::Addr> PeerAddresses(const controlproto::Netmap& nm) {
  std::vector<netip::Addr> out;
  for (const auto& p : nm.peers)
    for (const auto& a : p.addresses) out.push_back(a);
  return out;
}

void BM_ApplyFirst(benchmark::State& state) {
  const GatewayMap& m = MapWith(static_cast<int>(state.range(0)));
  // The relays' TLS settings are made once a process, by its first relay
  // map (BM_SystemRootsLoad): not part of an engine's apply.
  base::IgnoreFailure(http::SystemTlsClientConfig(), "a failure shows in the relay links");
  std::size_t held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto e = NetstackEngine();
    malloc_trim(0);
    const std::size_t before = HeapBytes();
    state.ResumeTiming();
    Check(e->Apply(m.first));
    state.PauseTiming();
    held = HeapBytes() - before;
    e->Close();
    e.reset();
    state.ResumeTiming();
  }
  state.counters["peers"] = static_cast<double>(m.first.peers.size());
  std::size_t srcs = 0, dsts = 0;
  for (const auto& r : m.first.filter.rules) srcs += r.srcs.size(), dsts += r.dsts.size();
  state.counters["rules"] = static_cast<double>(m.first.filter.rules.size());
  state.counters["rule_srcs"] = static_cast<double>(srcs);
  state.counters["rule_dsts"] = static_cast<double>(dsts);
  state.counters["state_MiB"] = static_cast<double>(held) / (1 << 20);
}
BENCHMARK(BM_ApplyFirst)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);

// What the first relay map of a process costs once on top of its apply:
// the relays' TLS settings with the system's roots.
void BM_SystemRootsLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Check(http::TlsClientConfig::New("")));
}
BENCHMARK(BM_SystemRootsLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ApplyIdentical(benchmark::State& state) {
  const GatewayMap& m = MapWith(static_cast<int>(state.range(0)));
  auto e = AppliedEngine(m);
  for (auto _ : state) Check(e->Apply(m.first));
  state.counters["peers"] = static_cast<double>(m.first.peers.size());
  e->Close();
}
BENCHMARK(BM_ApplyIdentical)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ApplyOnePeerMoved(benchmark::State& state) {
  const GatewayMap& m = MapWith(static_cast<int>(state.range(0)));
  auto e = AppliedEngine(m);
  bool moved = false;
  for (auto _ : state) {
    moved = !moved;
    Check(e->Apply(moved ? m.moved : m.first));
  }
  state.counters["peers"] = static_cast<double>(m.first.peers.size());
  e->Close();
}
BENCHMARK(BM_ApplyOnePeerMoved)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PeerByIP(benchmark::State& state) {
  const GatewayMap& m = MapWith(static_cast<int>(state.range(0)));
  auto e = AppliedEngine(m);
  const auto* impl = static_cast<const engine*>(e.get());
  const std::vector<netip::Addr> addrs = PeerAddresses(m.first);
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    auto k = impl->peerByIP(addrs[i]);
    found += k.has_value();
    benchmark::DoNotOptimize(k);
    if (++i == addrs.size()) i = 0;
  }
  if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("an address found no peer");
  state.counters["addresses"] = static_cast<double>(addrs.size());
  e->Close();
}
BENCHMARK(BM_PeerByIP)->Arg(10000)->Unit(benchmark::kNanosecond);

// The two halves of the lookup apart: taking the published state (an
// atomic shared pointer) and the longest-prefix match in it.
void BM_PeerByIPParts(benchmark::State& state) {
  const GatewayMap& m = MapWith(10000);
  auto e = AppliedEngine(m);
  const auto* impl = static_cast<const engine*>(e.get());
  const std::vector<netip::Addr> addrs = PeerAddresses(m.first);
  const auto held = impl->current();
  std::size_t i = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(impl->current());
    } else {
      auto k = held->byIP->Lookup(addrs[i]);
      benchmark::DoNotOptimize(k);
      if (++i == addrs.size()) i = 0;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "state load" : "table lookup");
  e->Close();
}
BENCHMARK(BM_PeerByIPParts)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

void BM_IdleEngines(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  rlimit lim{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &lim);
  for (auto _ : state) {
    SharedRuntime();
    NetstackEngine()->Close();  // what the process makes once,
    base::IgnoreFailure(http::SystemTlsClientConfig(), "a bench without relays");  // the relays' roots too
    malloc_trim(0);
    const std::size_t rss0 = ResidentBytes(), heap0 = HeapBytes();
    std::vector<std::shared_ptr<Engine>> engines;
    for (std::size_t i = 0; i < n; ++i) engines.push_back(NetstackEngine());
    std::this_thread::sleep_for(2s);  // let start-up work settle
    const std::size_t rss = ResidentBytes() - rss0, heap = HeapBytes() - heap0;
    const std::uint64_t sw0 = Switches();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t sw = Switches() - sw0;
    for (auto& e : engines) e->Close();
    engines.clear();

    // The same engines on a manual clock: the timers each keeps armed.
    base::ManualClock clock(std::chrono::system_clock::now());
    const std::size_t armed0 = clock.ArmedTimers();
    for (std::size_t i = 0; i < n; ++i) engines.push_back(NetstackEngine(&clock));
    std::this_thread::sleep_for(1s);
    const std::size_t armed = clock.ArmedTimers() - armed0;
    for (auto& e : engines) e->Close();
    engines.clear();

    state.counters["engines"] = static_cast<double>(n);
    state.counters["rss_KiB_each"] = static_cast<double>(rss) / 1024.0 / static_cast<double>(n);
    state.counters["heap_KiB_each"] = static_cast<double>(heap) / 1024.0 / static_cast<double>(n);
    state.counters["wakeups_per_s_each"] = static_cast<double>(sw) / secs / static_cast<double>(n);
    state.counters["timers_each"] = static_cast<double>(armed) / static_cast<double>(n);
  }
}
BENCHMARK(BM_IdleEngines)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kestramar::dataplane

BENCHMARK_MAIN();
