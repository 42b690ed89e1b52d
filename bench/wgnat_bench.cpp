// The LAN translation of hosted WireGuard clients, on one core.
//
//   Pair/udp, Pair/tcp     outbound then inbound of a 1,280-byte packet of an existing
//                          mapping (with allocations per pair)
//   NewMapping             a new flow beside 8,000 live mappings
//   WorstPortSearch        a new flow whose port search passes 8,191 taken ports (one
//                          table, the new mapping swept out between searches)
//   ClampMSS               the MSS clamp of a SYN
//   Sweep                  a pass over 8,192 mappings, half of them expired

#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/alloc_counter.h"
#include "internal/dataplane/packet_check.h"
#include "internal/dataplane/wgnat.h"

namespace kestramar::dataplane {
namespace {

const IPv4Bytes kExt{100, 64, 0, 7};
const IPv4Bytes kRemote{100, 64, 0, 1};

base::TimePoint At(double seconds) {
  return base::TimePoint(std::chrono::seconds(1'700'000'000)) +
         std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::duration<double>(seconds));
}
IPv4Bytes LanHost(std::size_t i) { return {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                           static_cast<std::uint8_t>(i)}; }
std::vector<std::uint8_t> Packet(std::uint8_t proto, const IPv4Bytes& src, std::uint16_t sport, const IPv4Bytes& dst,
                                 std::uint16_t dport, std::size_t size = 64) {
  const std::size_t header = proto == 6 ? 40 : 28;
  return testing::BuildIpv4({.proto = proto, .src = src, .dst = dst, .sport = sport, .dport = dport,
                             .payload = std::vector<std::uint8_t>(size - header, 0x5a)});
}

void BM_Pair(benchmark::State& state) {
  const std::uint8_t proto = static_cast<std::uint8_t>(state.range(0));
  lanNAT nat(kExt);
  const IPv4Bytes host{192, 168, 1, 10};
  const auto out_template = Packet(proto, host, 40000, kRemote, 443, 1280);
  const auto in_template = Packet(proto, kRemote, 443, kExt, 40000, 1280);
  auto out = out_template;
  auto in = in_template;
  if (!nat.outbound(out, At(0)) || !nat.inbound(in, At(0))) {
    state.SkipWithError("the flow did not translate");
    return;
  }
  const std::uint64_t allocations = benchutil::allocations.load();
  for (auto _ : state) {
    std::memcpy(out.data(), out_template.data(), 40);  // the headers the last pair rewrote
    std::memcpy(in.data(), in_template.data(), 40);
    benchmark::DoNotOptimize(nat.outbound(out, At(1)));
    benchmark::DoNotOptimize(nat.inbound(in, At(1)));
  }
  state.counters["allocs/pair"] = benchmark::Counter(
      static_cast<double>(benchutil::allocations.load() - allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Pair)->Name("Pair/udp")->Arg(17);
BENCHMARK(BM_Pair)->Name("Pair/tcp")->Arg(6);

// A table of `n` UDP mappings to one remote, host i from its port 1024 + i
// (each keeps its LAN port), made at time `t`.
void Fill(lanNAT& nat, std::size_t n, double t, std::size_t first = 0) {
  for (std::size_t i = first; i < first + n; ++i) {
    auto p = Packet(17, LanHost(i), static_cast<std::uint16_t>(1024 + i), kRemote, 53);
    if (!nat.outbound(p, At(t))) std::abort();
  }
}

void BM_NewMapping(benchmark::State& state) {
  std::unique_ptr<lanNAT> nat;
  std::vector<std::vector<std::uint8_t>> fresh;  // the new flows until the table is full
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == fresh.size()) {
      state.PauseTiming();
      nat = newLANNAT(kExt);
      Fill(*nat, 8000, 0);
      fresh.clear();
      for (std::size_t i = 8000; i < lanNAT::kMaxMappings; ++i) {
        fresh.push_back(Packet(17, LanHost(i), static_cast<std::uint16_t>(1024 + i), kRemote, 53));
      }
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(nat->outbound(fresh[next++], At(1)));
  }
}
BENCHMARK(BM_NewMapping)->Name("NewMapping");

void BM_WorstPortSearch(benchmark::State& state) {
  // One table for every search: its mappings live until 40 s, each search's
  // new one, made at 1 s, until 31 s, so a sweep at 35 s takes back just
  // that one and the cursor is set back for the next search.
  lanNAT nat(kExt);
  Fill(nat, lanNAT::kMaxMappings - 1, 10);  // ports 1024 to 9214 taken
  const auto flow = Packet(17, LanHost(100000), 1024, kRemote, 53);
  auto p = flow;
  for (auto _ : state) {
    state.PauseTiming();
    nat.sweep(At(35));
    nat.setCursorForTest(lanNAT::kFirstCursorPort);
    std::memcpy(p.data(), flow.data(), flow.size());
    state.ResumeTiming();
    if (!nat.outbound(p, At(1))) {
      state.SkipWithError("no port found");
      return;
    }
  }
}
BENCHMARK(BM_WorstPortSearch)->Name("WorstPortSearch")->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_ClampMSS(benchmark::State& state) {
  const auto syn = testing::BuildIpv4({.proto = 6, .src = {192, 168, 1, 10}, .dst = kRemote, .sport = 40000,
                                       .dport = 443, .tcp_flags = 0x02, .tcp_options = {2, 4, 0x05, 0xB4}});
  auto p = syn;
  for (auto _ : state) {
    std::memcpy(p.data(), syn.data(), syn.size());
    clampMSS(p);
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_ClampMSS)->Name("ClampMSS");

void BM_Sweep(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    lanNAT nat(kExt);
    Fill(nat, lanNAT::kMaxMappings / 2, 0);
    Fill(nat, lanNAT::kMaxMappings / 2, 20, lanNAT::kMaxMappings / 2);
    state.ResumeTiming();
    nat.sweep(At(40));  // the first half has expired
  }
}
BENCHMARK(BM_Sweep)->Name("Sweep")->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
}  // namespace kestramar::dataplane

BENCHMARK_MAIN();
