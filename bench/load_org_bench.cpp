// The organisation loader on one core: loadOrg of a generated organisation
// of 10,000 devices, 1,000 rules and 2 partners, written into a real
// database by the test writer, and the DNS version of its rows. The
// statements one load runs are counted for the large organisation and for
// one of a tenth of its size: the count must not grow with the
// organisation.
//
// Each load runs beside the snapshot it replaces, which is released after
// the timed load as the worker releases it after publishing.
//
// Bars: loadOrg < 200 ms; DNS version < 5 ms.

#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/control_fixture.h"
#include "internal/control/db_writer.h"
#include "internal/control/load_org.h"

namespace kestramar::control {
namespace {

// A database holding one generated organisation with two partners.
struct LoadWorld {
  bench::ControlFixture cf{"km-load-org-bench"};
  std::string org;

  LoadWorld(int devices, int rules) {
    policy::SynthOptions o;
    o.devices = devices;
    o.rules = rules;
    o.partners = 2;
    o.uuid_ids = true;
    o.now = std::chrono::system_clock::now();
    org = bench::Check(testing::WriteSynth(base::Context::Background(), *cf.fx.store, o)).rows.Org.ID;
    cf.Start();
  }
  std::size_t Statements() {
    return cf.fx.Statements([&] { bench::Check(loadOrg(base::Context::Background(), *cf.srv, org)); });
  }
};

LoadWorld& TheWorld() {
  static LoadWorld w(10000, 1000);
  return w;
}

void BM_LoadOrg(benchmark::State& state) {
  LoadWorld& w = TheWorld();
  const auto ctx = base::Context::Background();
  std::size_t devices = 0;
  // As in the worker: the previous snapshot stays alive while the next one
  // loads and is released after the next one is published, off the load.
  std::shared_ptr<policy::OrgState> published;
  for (auto _ : state) {
    auto snap = bench::Check(loadOrg(ctx, *w.cf.srv, w.org));
    devices = snap->DeviceCount();
    benchmark::DoNotOptimize(snap);
    state.PauseTiming();
    published = std::move(snap);
    state.ResumeTiming();
  }
  published.reset();
  state.counters["devices"] = static_cast<double>(devices);
  state.counters["statements"] = static_cast<double>(w.Statements());
  LoadWorld tenth(1000, 100);
  state.counters["statements_tenth"] = static_cast<double>(tenth.Statements());
}
BENCHMARK(BM_LoadOrg)->Unit(benchmark::kMillisecond);

void BM_DNSVersion(benchmark::State& state) {
  LoadWorld& w = TheWorld();
  const policy::OrgRows rows = bench::Check(loadBaseRows(base::Context::Background(), *w.cf.srv, w.org));
  std::vector<listVersion> lists;
  for (const auto& s : rows.Subscriptions) lists.push_back(listVersion{s.ListID, "etag-" + s.ListID, 1000, 1});
  for (auto _ : state) benchmark::DoNotOptimize(dnsVersion(rows, lists, 7));
  state.counters["domains"] = static_cast<double>(rows.Domains.size());
  state.counters["dns_rules"] = static_cast<double>(rows.DNSRules.size());
}
BENCHMARK(BM_DNSVersion)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestramar::control

BENCHMARK_MAIN();
