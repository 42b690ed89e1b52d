// Mesh DNS verdicts: Resolve on a warm snapshot of a synthetic organisation
// of 1,000 devices, with a realistic mix of queries (authorised domains,
// device names in the zone, names of non-peers, public names that pass the
// personal rules and two filter lists, blocked names, exit-mapped names),
// on one thread and on all threads. After the Google Benchmark runs, a
// timed pass per thread count prints queries per second and the latency
// percentiles over every single query.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "internal/controlproto/time.h"
#include "internal/policy/access.h"
#include "internal/policy/dns.h"
#include "internal/policy/synth.h"

namespace kestramar::policy {
namespace {

using Clock = std::chrono::steady_clock;

// One fixed instant serves the synthesis, the warm-up and each Resolve call, so the workload does
// not shift with the wall clock.
const TimePoint kNow = *controlproto::ParseTime("2026-03-01T12:00:00Z");

// Together with std::equal_to<>, the is_transparent tag lets find take a string_view directly, so
// a filter lookup builds no temporary std::string inside the timed call.
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Filter lists held in memory, as the answerer's cache holds them once
// loaded: "ads" blocks 20,000 names, "malware" 5,000.
class MemoryFilters : public Filters {
 public:
  MemoryFilters() {
    for (int i = 0; i < 20000; ++i) ads_.insert(fmt::format("ads{}.tracker.test", i));
    for (int i = 0; i < 5000; ++i) malware_.insert(fmt::format("bad{}.malware.test", i));
  }
  // Matches whole names only; any list other than "fl-ads" is looked up in malware_. The sets do
  // not change after construction, so the benchmark threads can share them without a lock.
  FilterVerdict Verdict(std::string_view list, std::string_view name) override {
    const auto& set = list == "fl-ads" ? ads_ : malware_;
    return FilterVerdict{set.find(name) != set.end(), false};
  }

 private:
  std::unordered_set<std::string, Hash, std::equal_to<>> ads_, malware_;
};

struct Query {
  std::string device;
  std::string name;
};

struct Workload {
  std::shared_ptr<OrgState> snapshot;
  MemoryFilters filters;
  std::vector<Query> queries;
};

// The static initialiser runs once even when several benchmark threads arrive together; the others
// wait for it. The workload is never deleted, so references to it hold until the process ends.
Workload& Load() {
  static Workload* w = [] {
    auto* out = new Workload;
    SynthOptions opt;
    opt.devices = 1000;
    opt.rules = 150;
    opt.domains = 100;
    opt.now = kNow;
    SynthOrg org = Synthesize(opt);
    out->snapshot = BuildSnapshot(std::move(org.rows));
    const OrgState& s = *out->snapshot;
    std::shared_ptr<Access> acc = s.accessAt(kNow);  // warm
    std::vector<std::string> patterns;
    for (const auto& [id, app] : s.apps())
      for (const std::string& p : app.Patterns) patterns.push_back(p);
    int n = 0;
    // With 1,000 devices the step of 3 visits 0, 3, ... 999, at most 334 devices, fewer once
    // unusable or ownerless ones are skipped.
    for (DevIdx i = 0; i < s.DeviceCount(); i += 3) {
      const Device& d = s.DeviceAt(i);
      if (!s.usable(d, kNow) || d.OwnerUserID.empty()) continue;
      auto add = [&](std::string name) { out->queries.push_back({d.ID, std::move(name)}); };
      for (const std::string& dom : viewDomains(s, d, *acc)) add(dom);
      int peers = 0;
      for (std::uint32_t fi : acc->FlowsOf(0, i)) {
        const Flow& f = acc->flows[fi];
        const End& other = f.src.is(i) ? f.dst : f.src;
        // The && order matters: peers advances only for flows with both ends local, so other flows
        // do not use up the limit of three names.
        if (f.dst.local() && f.src.local() && peers++ < 3) add(deviceOf(s, other).Name + ".corp.internal");
      }
      // Picked by arithmetic without consulting the flows: of 1,000 devices, i = 3 gives (21 + 11)
      // % 1000 = 32.
      add(s.DeviceAt((i * 7 + 11) % s.DeviceCount()).Name + ".corp.internal");
      add("corp.internal");
      // Each device gets its own six names: n = 2 yields site12 to site17.
      for (int k = 0; k < 6; ++k) add(fmt::format("www.site{}.example.com", n * 6 + k));
      // The modulo keeps the number within the 20,000 names MemoryFilters holds, so this name is
      // in the ads set.
      add(fmt::format("ads{}.tracker.test", n % 20000));
      add("feed.social.test");
      if (!patterns.empty()) {
        const std::string& p = patterns[static_cast<std::size_t>(n) % patterns.size()];
        // substr(1) drops only the star and keeps the dot: "*.example.com" becomes
        // "cdn.example.com".
        add(p.starts_with("*.") ? "cdn" + p.substr(1) : p);
      }
      ++n;
    }
    // Interleave devices and kinds of names.
    std::vector<Query> mixed(out->queries.size());
    // 7919 is prime, so the walk takes each query exactly once unless the count is a multiple of
    // it. With 10 queries, j runs 0, 9, 8, 7 and so on.
    for (std::size_t k = 0, j = 0; k < out->queries.size(); ++k, j = (j + 7919) % out->queries.size()) {
      mixed[k] = out->queries[j];
    }
    out->queries = std::move(mixed);
    return out;
  }();
  return *w;
}

void BM_Resolve(benchmark::State& state) {
  Workload& w = Load();
  // Staggered starts keep the threads from asking the same queries in step.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const Query& q = w.queries[i++ % w.queries.size()];
    Verdict v = Resolve(*w.snapshot, q.device, q.name, kNow, false, &w.filters);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Resolve)->Threads(1)->UseRealTime();
// hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
BENCHMARK(BM_Resolve)->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))->UseRealTime();

// Every query of `per_thread` per thread timed on its own.
void Percentiles(int threads, std::size_t per_thread) {
  Workload& w = Load();
  // Sized before the threads start, so each one appends to its own vector without locking.
  std::vector<std::vector<std::int64_t>> ns(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& mine = ns[static_cast<std::size_t>(t)];
      mine.reserve(per_thread);
      // Threads spin here until all have arrived, so even the first timed queries run alongside
      // the others.
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      std::size_t i = static_cast<std::size_t>(t) * 7919;
      for (std::size_t k = 0; k < per_thread; ++k) {
        const Query& q = w.queries[i++ % w.queries.size()];
        auto a = Clock::now();
        Verdict v = Resolve(*w.snapshot, q.device, q.name, kNow, false, &w.filters);
        auto b = Clock::now();
        benchmark::DoNotOptimize(v);
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
      }
    });
  }
  for (std::thread& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<std::int64_t> all;
  for (auto& v : ns) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Truncates to an index in the sorted samples and turns nanoseconds into microseconds; needs at
  // least one sample. For 200,000 samples, p = 0.99 gives index 197,999.
  auto pct = [&](double p) { return static_cast<double>(all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]) / 1000.0; };
  std::printf("Resolve %2d thread(s): %9.0f queries/s  p50 %6.2f us  p99 %6.2f us  p99.9 %6.2f us  max %7.1f us\n",
              threads, static_cast<double>(all.size()) / secs, pct(0.5), pct(0.99), pct(0.999),
              static_cast<double>(all.back()) / 1000.0);
}

}  // namespace
}  // namespace kestramar::policy

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Builds the workload here if the chosen benchmark filter ran nothing that needed it.
  auto& w = kestramar::policy::Load();
  std::printf("workload: %zu devices, %zu domains, %zu distinct queries\n", w.snapshot->DeviceCount(),
              w.snapshot->domains().size(), w.queries.size());
  int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  kestramar::policy::Percentiles(1, 200000);
  kestramar::policy::Percentiles(all, 200000);
  return 0;
}
