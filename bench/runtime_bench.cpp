// The runtime's hot paths: the coroutine-to-pool round trip, and timers.
//
//   Offload/RoundTrip/<pool threads>     one coroutine awaiting one job at a time
//   Offload/Paced/<gap µs>               one job per gap: round trip and processor time
//   Offload/Throughput/<threads>         64 coroutines in flight; io and pool threads alike
//   Timer/ArmCancel                      arming and cancelling on the real clock
//   Timer/Armed100k                      heap bytes per armed timer, and firing lateness

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/offload.h"
#include "platform/base/worker_pool.h"

namespace kestramar {
namespace {

namespace asio = boost::asio;
using base::Task;

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void OffloadRoundTrip(benchmark::State& state) {
  base::WorkerPool pool(static_cast<unsigned>(state.range(0)));
  asio::io_context io(1);
  auto loop = [&]() -> Task<void> {
    int sink = 0;
    for (auto _ : state) {
      auto r = co_await base::Offload(pool, [&sink] { return ++sink; });
      if (!r) state.SkipWithError("offload failed");
      benchmark::DoNotOptimize(r);
    }
  };
  asio::co_spawn(io, loop(), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
  const auto stats = pool.GetStats();
  state.counters["queue_wait_ns"] =
      stats.started ? static_cast<double>(stats.total_wait.count()) / static_cast<double>(stats.started) : 0;
}
BENCHMARK(OffloadRoundTrip)->Name("Offload/RoundTrip")->Arg(1)->Arg(8)->UseRealTime();

// One tiny job every `gap` microseconds, the pace of a quiet server: what a
// round trip costs when the workers have gone back to sleep or are about
// to, and what the pool's spinning before sleep costs in processor time
// (cpu_per_s: the process's processor seconds per second, every thread).
void OffloadPaced(benchmark::State& state) {
  const auto gap = std::chrono::microseconds(state.range(0));
  base::WorkerPool pool(8);
  asio::io_context io(1);
  std::int64_t total_ns = 0;
  std::int64_t n = 0;
  const double cpu_before = ProcessCpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  auto loop = [&]() -> Task<void> {
    asio::steady_timer timer(io);
    for (auto _ : state) {
      timer.expires_after(gap);
      co_await timer.async_wait(asio::use_awaitable);
      const auto start = std::chrono::steady_clock::now();
      auto r = co_await base::Offload(pool, [] { return 1; });
      total_ns += (std::chrono::steady_clock::now() - start).count();
      ++n;
      benchmark::DoNotOptimize(r);
    }
  };
  asio::co_spawn(io, loop(), asio::detached);
  io.run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  state.counters["round_trip_us"] = n ? static_cast<double>(total_ns) / static_cast<double>(n) / 1e3 : 0;
  state.counters["cpu_per_s"] = (ProcessCpuSeconds() - cpu_before) / wall;
}
BENCHMARK(OffloadPaced)->Name("Offload/Paced")->Arg(20)->Arg(100)->Arg(1000)->UseRealTime();

void OffloadThroughput(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kInFlight = 64;
  constexpr int kPerBatch = 20'000;
  base::WorkerPool pool(static_cast<unsigned>(threads));
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    asio::io_context io(threads);
    std::atomic<int> left{kPerBatch};
    auto worker = [&]() -> Task<void> {
      while (left.fetch_sub(1, std::memory_order_relaxed) > 0) {
        auto r = co_await base::Offload(pool, [] { return 1; });
        if (!r) failed.store(true, std::memory_order_relaxed);
        benchmark::DoNotOptimize(r);
      }
    };
    for (int i = 0; i < kInFlight; ++i) asio::co_spawn(io, worker(), asio::detached);
    std::vector<std::thread> runners;
    for (int i = 1; i < threads; ++i) runners.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : runners) t.join();
  }
  if (failed) state.SkipWithError("offload failed");
  state.SetItemsProcessed(state.iterations() * kPerBatch);
}
BENCHMARK(OffloadThroughput)->Name("Offload/Throughput")->Arg(1)->Arg(8)->UseRealTime();

void TimerArmCancel(benchmark::State& state) {
  base::SystemClock clock;
  // Some timers stay armed, as on a server, so the heap is not trivial.
  std::vector<base::Timer> background;
  for (int i = 0; i < 1000; ++i) background.push_back(clock.After(std::chrono::hours(1) + std::chrono::seconds(i), [] {}));
  for (auto _ : state) {
    base::Timer t = clock.After(std::chrono::seconds(30), [] {});
    benchmark::DoNotOptimize(t.Cancel());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TimerArmCancel)->Name("Timer/ArmCancel");

void ArmedTimers(benchmark::State& state) {
  constexpr int kTimers = 100'000;
  const auto spread = std::chrono::milliseconds(500);
  for (auto _ : state) {
    base::SystemClock clock;
    base::Timer warm = clock.After(std::chrono::hours(1), [] {});  // starts the timer thread before measuring
    std::vector<std::int64_t> late_ns(kTimers, -1);
    std::vector<base::Timer> timers;
    std::latch fired(kTimers);
    malloc_trim(0);
    const auto before = mallinfo2();
    timers.reserve(kTimers);
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (int i = 0; i < kTimers; ++i) {
      const auto due = start + spread * i / kTimers;
      timers.push_back(clock.After(due - std::chrono::steady_clock::now(), [&late_ns, &fired, i, due] {
        late_ns[static_cast<std::size_t>(i)] = (std::chrono::steady_clock::now() - due).count();
        fired.count_down();
      }));
    }
    const auto after = mallinfo2();
    fired.wait();
    std::sort(late_ns.begin(), late_ns.end());
    // Blocks malloc maps on their own (large vectors, until glibc raises
    // its mapping threshold after the first is freed) count too.
    const double heap = static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd));
    state.counters["heap_MB"] = heap / 1e6;
    state.counters["bytes_per_timer"] = heap / kTimers;
    state.counters["late_p50_us"] = static_cast<double>(late_ns[kTimers / 2]) / 1e3;
    state.counters["late_p99_us"] = static_cast<double>(late_ns[kTimers * 99 / 100]) / 1e3;
    state.counters["late_max_us"] = static_cast<double>(late_ns.back()) / 1e3;
    state.counters["early"] = static_cast<double>(std::count_if(late_ns.begin(), late_ns.end(), [](auto v) { return v < 0; }));
  }
}
BENCHMARK(ArmedTimers)->Name("Timer/Armed100k")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestramar

BENCHMARK_MAIN();
