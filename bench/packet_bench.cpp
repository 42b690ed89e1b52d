// The packet layer's hot paths.
//
//   Checksum/<bytes>                 RFC 1071 sum of 64 and 1,500 bytes (bytes per second)
//   PrefixTable/Lookup/<prefixes>    longest-prefix match among mixed IPv4 and IPv6 prefixes,
//                                    with the table's heap bytes per prefix
//   IPSet/Build/10000                a set from 10,000 random prefixes, and its Prefixes()
//   BufferPool/GetPut                a steady get and give back, with allocations per round

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <vector>

#include "bench/alloc_counter.h"
#include "platform/netip/bits.h"
#include "platform/netip/ip_set.h"
#include "platform/netip/prefix_table.h"
#include "platform/packet/buffer.h"
#include "platform/packet/checksum.h"

namespace kestramar {
namespace {

void BM_Checksum(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (auto _ : state) {
    benchmark::DoNotOptimize(packet::Checksum(data));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Checksum)->Name("Checksum")->Arg(64)->Arg(1500);

// Random prefixes: three in four IPv4 (lengths 8 to 32), the rest IPv6
// (lengths 16 to 128), as a mesh's routes and peers mix them.
netip::Prefix RandomPrefix(std::mt19937_64& rng) {
  if (rng() % 4) {
    const int bits = 8 + static_cast<int>(rng() % 25);
    return netip::Prefix::Make(netip::Addr::V4(static_cast<std::uint32_t>(rng())), bits)->Masked();
  }
  const netip::bits::U128 v = (static_cast<netip::bits::U128>(rng()) << 64) | rng();
  const int bits = 16 + static_cast<int>(rng() % 113);
  return netip::Prefix::Make(netip::bits::FromValue(v, true), bits)->Masked();
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_PrefixLookup(benchmark::State& state) {
  std::mt19937_64 rng(7);
  const std::size_t heap_before = HeapInUse();
  auto table = std::make_unique<netip::PrefixTable<std::uint32_t>>();
  std::vector<netip::Prefix> prefixes;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    prefixes.push_back(RandomPrefix(rng));
    table->Insert(prefixes.back(), static_cast<std::uint32_t>(i));
  }
  table->Optimize();
  const std::size_t table_bytes = HeapInUse() - heap_before - prefixes.capacity() * sizeof(netip::Prefix);
  // Addresses inside the stored prefixes, so that lookups walk deep.
  std::vector<netip::Addr> addrs;
  for (int i = 0; i < 4096; ++i) {
    const auto& p = prefixes[rng() % prefixes.size()];
    const int width = p.Is4() ? 32 : 128;
    const auto host = netip::bits::LowOnes(width - p.bits()) & ((static_cast<netip::bits::U128>(rng()) << 64) | rng());
    addrs.push_back(netip::bits::FromValue(netip::bits::Value(p.addr()) | host, p.Is6()));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->Lookup(addrs[i++ & 4095]));
  }
  state.counters["bytes/prefix"] = static_cast<double>(table_bytes) / static_cast<double>(table->Size());
}
BENCHMARK(BM_PrefixLookup)->Name("PrefixTable/Lookup")->Arg(1000)->Arg(100000);

void BM_IPSetBuild(benchmark::State& state) {
  std::mt19937_64 rng(9);
  std::vector<netip::Prefix> prefixes;
  for (std::int64_t i = 0; i < state.range(0); ++i) prefixes.push_back(RandomPrefix(rng));
  std::size_t out = 0;
  for (auto _ : state) {
    netip::IPSetBuilder b;
    for (const auto& p : prefixes) b.AddPrefix(p);
    auto set = b.Build();
    out = set->Prefixes().size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["prefixes_out"] = static_cast<double>(out);
}
BENCHMARK(BM_IPSetBuild)->Name("IPSet/Build")->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_PoolGetPut(benchmark::State& state) {
  packet::BufferPool pool;
  pool.Get().Reset();
  const auto before = benchutil::allocations.load();
  for (auto _ : state) {
    packet::Buffer b = pool.Get();
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["allocs/round"] = benchmark::Counter(static_cast<double>(benchutil::allocations.load() - before),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PoolGetPut)->Name("BufferPool/GetPut");

}  // namespace
}  // namespace kestramar

BENCHMARK_MAIN();
