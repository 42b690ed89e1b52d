// Relay admission on one core: the admitted keys of a 10,000-device
// organisation with two partners, and a hub refresh of 10,000 watchers.
//
// Bars: admittedKeys < 5 ms; refresh of 10,000 watchers < 2 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "internal/control/admit.h"
#include "internal/control/admit_hub.h"
#include "internal/policy/builder.h"
#include "internal/policy/synth.h"

namespace kestramar::control {
namespace {

void BM_AdmittedKeys(benchmark::State& state) {
  policy::SynthOptions o;
  o.devices = 10000;
  o.partners = 2;
  o.now = std::chrono::system_clock::now();
  const auto snap = policy::BuildSnapshot(policy::Synthesize(o).rows);
  std::size_t n = 0;
  for (auto _ : state) {
    auto keys = admittedKeys(*snap, o.now);
    n = keys.size();
    benchmark::DoNotOptimize(keys.data());
  }
  state.counters["keys"] = static_cast<double>(n);
}
BENCHMARK(BM_AdmittedKeys)->Unit(benchmark::kMillisecond);

void BM_Refresh10000Watchers(benchmark::State& state) {
  base::ManualClock clock(std::chrono::system_clock::now());
  admitHub hub(clock);
  std::vector<std::shared_ptr<stream>> watchers;
  for (int i = 0; i < 10000; ++i) watchers.push_back(hub.watchRelays([] {}));
  for (auto _ : state) {
    hub.refresh();
    state.PauseTiming();
    for (auto& w : watchers) w->take();  // each refresh signals every watcher afresh
    state.ResumeTiming();
  }
  for (auto& w : watchers) hub.unwatchRelays(w);
}
BENCHMARK(BM_Refresh10000Watchers)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestramar::control

BENCHMARK_MAIN();
