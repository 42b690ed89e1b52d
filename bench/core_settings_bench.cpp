// Reads of the cached instance settings, which many request paths make (the
// public URL above all): the settings record and the public URL text from
// one and from eight threads, with the allocations each read makes, beside
// a plain atomic shared pointer load as the hand-out the cache avoids.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "bench/domain_fixture.h"
#include "internal/core/core.h"

// Counts the allocations of the calling thread, for the allocs/read figure.
namespace {
thread_local std::uint64_t t_allocations = 0;
}  // namespace

// Out of line, so that the compiler pairs each delete with this new.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kestramar::core {
namespace {

using bench::Check;

// One migrated database with its instance row and a service over it,
// shared by every benchmark and thread of the run.
struct Env : bench::DomainFixture {
  Env() : DomainFixture("km-core-bench", "https://access.example.test:8443") {
    auto ctx = base::Context::Background();
    Check(svc->EnsureInstance(ctx));
    svc->InstanceSettings(ctx);  // fills the cache
  }
};

Env& Shared() {
  static Env env;
  return env;
}

void CountAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/read"] =
      benchmark::Counter(static_cast<double>(t_allocations - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void BM_InstanceSettings(benchmark::State& state) {
  Env& env = Shared();
  const auto ctx = base::Context::Background();
  const std::uint64_t before = t_allocations;
  for (auto _ : state) {
    auto s = env.svc->InstanceSettings(ctx);
    benchmark::DoNotOptimize(s.get());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_InstanceSettings)->Threads(1)->Threads(8)->UseRealTime();

void BM_PublicURL(benchmark::State& state) {
  Env& env = Shared();
  const std::uint64_t before = t_allocations;
  for (auto _ : state) {
    std::string url = env.svc->PublicURL();
    benchmark::DoNotOptimize(url.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_PublicURL)->Threads(1)->Threads(8)->UseRealTime();

// What each read would cost as a load of one atomic shared pointer.
void BM_AtomicSharedPtrLoad(benchmark::State& state) {
  static std::atomic<std::shared_ptr<const InstanceSettings>> value{std::make_shared<const InstanceSettings>()};
  for (auto _ : state) {
    auto s = value.load();
    benchmark::DoNotOptimize(s.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtomicSharedPtrLoad)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
