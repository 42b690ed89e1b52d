// The control server's worker at organisation scale: a synthetic
// organisation of 10,000 devices (the policy benchmark's), loaded through a
// loader that counts its reads, a stream subscribed for every device.
// Measures queuing a change, a live online patch from queuing until its
// streams are woken (p99, the process's CPU time per patch, also over the
// whole run with the release of replaced maps, and the streams woken as
// counters), a reconnect storm of 10,000 online
// patches, an access-rule change (the organisation loaded anew, the maps it
// changes compiled and published), Snapshot of a current worker and a
// cached ServerTarget.
//
// Bars: enqueue < 1 us; live patch woken < 20 ms p99; storm applied within
// 2 s on 2 cores without a database read; Snapshot < 1 us; cached
// ServerTarget < 200 ns.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "bench/domain_fixture.h"
#include "internal/control/control_server.h"
#include "internal/policy/builder.h"
#include "internal/policy/synth.h"
#include "platform/base/worker_pool.h"

namespace kestramar::control {
namespace {

constexpr int kServerDevices = 10000;
const std::string kOrg = "org-bench";
const std::string kHeld = "org-held";

struct ServerWorld {
  bench::DomainFixture fx{"km-control-bench"};
  policy::SynthOrg org;
  base::WorkerPool pool{2};
  boost::asio::io_context io;
  std::atomic<int> loads{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release_held = false;
  std::unique_ptr<ControlServer> srv;
  std::shared_ptr<orgMap> worker;
  std::vector<std::shared_ptr<stream>> streams;
  policy::ServerReach reach;

  ServerWorld() {
    policy::SynthOptions o;
    o.devices = kServerDevices;
    o.rules = 1000;
    o.hub_peers = 5000;
    o.exit_users = 1000;
    o.uuid_ids = true;
    o.now = std::chrono::system_clock::now();
    org = policy::Synthesize(o);
    for (const auto& a : org.rows.Apps) {
      if (!a.Ports.empty() && a.Ports[0].Proto == 6) {
        reach = {a.ID, static_cast<std::uint16_t>(a.Ports[0].First)};
        break;
      }
    }
    org.rows.ServerReaches.push_back(reach);
    bench::Check(fx.svc->EnsureInstance(base::Context::Background()));
    Options opts;
    opts.io = &io;
    opts.pool = &pool;
    opts.loader = [this](const base::Context& ctx, ControlServer&,
                         const std::string& id) -> base::Result<std::shared_ptr<policy::OrgState>> {
      if (id == kHeld) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release_held || ctx.Done(); });
        return base::Fail("held");
      }
      ++loads;
      policy::OrgRows rows;
      {
        std::lock_guard lk(mu);
        rows = org.rows;
      }
      return policy::BuildSnapshot(std::move(rows));
    };
    opts.sessions = [](const base::Context&, const policy::OrgState&) { return base::Ok(); };
    opts.allocate = [](const base::Context&, const std::vector<policy::AddrNeed>&,
                       const std::vector<policy::AppNeed>&) { return base::Ok(); };
    srv = bench::Check(New(base::Context::Background(), *fx.svc, base::Logger(), std::move(opts)));
    worker = srv->org(kOrg);
    bench::Check(worker->waitLoaded(base::Context::Background()));
    auto snap = worker->snapshot();
    for (std::size_t i = 0; i < snap->DeviceCount(); ++i) {
      auto s = std::make_shared<stream>(nullptr, nullptr);
      worker->subscribe(snap->DeviceAt(static_cast<policy::DevIdx>(i)).ID, s);
      s->take();
      streams.push_back(std::move(s));
    }
    srv->waitIdle();
  }
  ~ServerWorld() {
    {
      std::lock_guard lk(mu);
      release_held = true;
    }
    cv.notify_all();
    srv->Close();
  }
};

ServerWorld& ServerW() {
  static ServerWorld* w = new ServerWorld;
  return *w;
}

// User and system time of all of the process's threads.
double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

patchFunc OnlinePatch(const std::string& id, bool online, base::TimePoint t) {
  return [id, online, t](policy::OrgState& s) {
    s.PatchDevice(id, [&](policy::Device& d) {
      d.Online = online;
      d.LastSeen = t;
    });
  };
}

// Queuing one change on a worker whose task is busy (its load is held), so
// only the queuing is timed.
void BM_Enqueue(benchmark::State& state) {
  ServerWorld& w = ServerW();
  auto held = w.srv->org(kHeld);
  const patchFunc patch = OnlinePatch(w.org.roaming, true, std::chrono::system_clock::now());
  for (auto _ : state) w.srv->enqueue(kHeld, changeDevice, w.org.roaming, patch, true);
  // After the timed loop: frees the pool thread the held load occupies; the queued changes go
  // with the failed batch.
  {
    std::lock_guard lk(w.mu);
    w.release_held = true;
  }
  w.cv.notify_all();
  w.srv->dropOrg(kHeld);
  w.srv->waitIdle();
}
BENCHMARK(BM_Enqueue)->Iterations(2'000'000);

// A device goes online (then offline): from queuing the patch until the
// batch is published and the device's streams are woken.
void BM_LiveOnlinePatch(benchmark::State& state) {
  ServerWorld& w = ServerW();
  const int loads = w.loads;
  std::shared_ptr<stream> own;
  auto snap = w.worker->snapshot();
  own = w.streams.at(*snap->DeviceIndex(w.org.roaming));
  std::vector<double> ms;
  double cpu = 0;
  std::size_t woken = 0;
  bool online = true;
  for (std::size_t i = 0; i < w.streams.size(); ++i) w.streams[i]->take();
  const double cpu_all_start = ProcessCPUSeconds();
  for (auto _ : state) {
    const double cpu_start = ProcessCPUSeconds();
    const auto start = std::chrono::steady_clock::now();
    w.srv->enqueue(kOrg, changeDevice, w.org.roaming, OnlinePatch(w.org.roaming, online, std::chrono::system_clock::now()),
                   true);
    bench::Check(w.worker->current(base::Context::Background()));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += ProcessCPUSeconds() - cpu_start;
    if (!own->take()) state.SkipWithError("the device's stream was not woken");
    for (const auto& s : w.streams) woken += s->take() ? 1 : 0;
    state.SetIterationTime(took);
    ms.push_back(took * 1e3);
    online = !online;
  }
  // The worker releases a batch's replaced maps after telling its waiters,
  // so the CPU time of the whole run, that release included, also counts.
  w.srv->waitIdle();
  const double cpu_all = ProcessCPUSeconds() - cpu_all_start;
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    const double n = static_cast<double>(ms.size());
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    // CPU time of every thread of the process (the pool's included) per
    // patch, and the other streams woken with the device's own.
    state.counters["cpu_ms"] = cpu * 1e3 / n;
    state.counters["cpu_all_ms"] = cpu_all * 1e3 / n;
    state.counters["woken"] = static_cast<double>(woken) / n + 1;
  }
  state.counters["db_reads"] = w.loads - loads;
}
BENCHMARK(BM_LiveOnlinePatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// Every device reconnects at once: 10,000 online patches, applied in
// coalesced batches.
void BM_ReconnectStorm(benchmark::State& state) {
  ServerWorld& w = ServerW();
  auto snap = w.worker->snapshot();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < snap->DeviceCount(); ++i) ids.push_back(snap->DeviceAt(static_cast<policy::DevIdx>(i)).ID);
  const int loads = w.loads;
  bool online = true;
  for (auto _ : state) {
    const auto t = std::chrono::system_clock::now();
    for (const auto& id : ids) w.srv->enqueue(kOrg, changeDevice, id, OnlinePatch(id, online, t), true);
    bench::Check(w.worker->current(base::Context::Background()));
    online = !online;
  }
  state.counters["patches"] = static_cast<double>(ids.size());
  state.counters["db_reads"] = w.loads - loads;
}
BENCHMARK(BM_ReconnectStorm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Every device reconnects over a few seconds, as nodes finish their
// handshakes: the online patches arrive in waves of `state.range(0)`, each
// applied as one batch before the next comes. CPU time of the process per
// wave.
void BM_ReconnectWaves(benchmark::State& state) {
  ServerWorld& w = ServerW();
  auto snap = w.worker->snapshot();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < snap->DeviceCount(); ++i) ids.push_back(snap->DeviceAt(static_cast<policy::DevIdx>(i)).ID);
  const std::size_t wave = static_cast<std::size_t>(state.range(0));
  const int loads = w.loads;
  bool online = true;
  double cpu = 0;
  std::size_t waves = 0;
  for (auto _ : state) {
    const double cpu_start = ProcessCPUSeconds();
    const auto t = std::chrono::system_clock::now();
    for (std::size_t from = 0; from < ids.size(); from += wave, ++waves) {
      for (std::size_t i = from; i < std::min(ids.size(), from + wave); ++i)
        w.srv->enqueue(kOrg, changeDevice, ids[i], OnlinePatch(ids[i], online, t), true);
      bench::Check(w.worker->current(base::Context::Background()));
    }
    w.srv->waitIdle();
    cpu += ProcessCPUSeconds() - cpu_start;
    online = !online;
  }
  state.counters["cpu_ms_per_wave"] = waves ? cpu * 1e3 / static_cast<double>(waves) : 0;
  state.counters["db_reads"] = w.loads - loads;
}
BENCHMARK(BM_ReconnectWaves)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// An administrator gives a server's service to the team whose members hold
// nearest 1,000 devices (0), or the most (1), then takes it back: each
// change is an access-rule event, so the worker loads the organisation anew
// and compiles the maps it can change. Wall time from queuing until applied,
// the process's CPU time per change (the release of replaced maps
// included) and the streams woken per change.
void BM_AccessRuleChange(benchmark::State& state) {
  ServerWorld& w = ServerW();
  const bool biggest = state.range(0) == 1;
  std::string team, resource;
  {
    std::lock_guard lk(w.mu);
    const policy::OrgRows& rows = w.org.rows;
    std::map<std::string, int> owned, team_devices;
    for (const auto& d : rows.Devices)
      if (!d.OwnerUserID.empty()) ++owned[d.OwnerUserID];
    for (const auto& [user, m] : rows.Memberships)
      if (!m.TeamID.empty()) team_devices[m.TeamID] += owned[user];
    int best = 0;
    for (const auto& [id, n] : team_devices) {
      const bool better = biggest ? n > best : std::abs(n - 1000) < std::abs(best - 1000);
      if (team.empty() || better) team = id, best = n;
    }
    state.counters["team_devices"] = best;
    // A service on a server that may use the mesh, so that the rule reaches
    // its subject.
    const policy::Snapshot snap = w.worker->snapshot();
    for (const auto& app : rows.Apps) {
      if (app.Kind != policy::AppKind::kApp || app.HostDevice.empty()) continue;
      const policy::Device* host = snap->FindDevice(app.HostDevice);
      if (!host || !snap->usable(*host, std::chrono::system_clock::now())) continue;
      if (std::none_of(rows.AccessRules.begin(), rows.AccessRules.end(), [&](const policy::AccessRule& r) {
            return r.AppID == app.ID && (r.Subject.Everyone || r.Subject.TeamID == team);
          })) {
        resource = app.ID;
        break;
      }
    }
  }
  if (resource.empty()) return state.SkipWithError("no server's service for the rule changes");
  policy::AccessRule rule;
  rule.ID = "bench-rule";
  rule.Subject.TeamID = team;
  rule.AppID = resource;
  rule.Path = "any";
  rule.Created = std::chrono::system_clock::now();
  w.srv->waitIdle();
  for (const auto& s : w.streams) s->take();
  double cpu = 0;
  std::size_t woken = 0, changes = 0;
  bool add = true;
  for (auto _ : state) {
    {
      std::lock_guard lk(w.mu);
      auto& rules = w.org.rows.AccessRules;
      if (add) {
        rules.push_back(rule);
      } else {
        std::erase_if(rules, [&](const policy::AccessRule& r) { return r.ID == rule.ID; });
      }
    }
    const double cpu_start = ProcessCPUSeconds();
    w.srv->enqueue(kOrg, changeAll);
    bench::Check(w.worker->current(base::Context::Background()));
    state.PauseTiming();
    w.srv->waitIdle();
    cpu += ProcessCPUSeconds() - cpu_start;
    for (const auto& s : w.streams) woken += s->take() ? 1 : 0;
    ++changes;
    add = !add;
    state.ResumeTiming();
  }
  if (changes > 0) {
    state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(changes);
    state.counters["woken"] = static_cast<double>(woken) / static_cast<double>(changes);
  }
}
BENCHMARK(BM_AccessRuleChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_Snapshot(benchmark::State& state) {
  ServerWorld& w = ServerW();
  const auto ctx = base::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(w.srv->Snapshot(ctx, kOrg));
}
BENCHMARK(BM_Snapshot);

void BM_ServerTargetCached(benchmark::State& state) {
  ServerWorld& w = ServerW();
  const auto ctx = base::Context::Background();
  bench::Check(w.srv->ServerTarget(ctx, kOrg, w.reach.AppID, w.reach.Port));
  for (auto _ : state) benchmark::DoNotOptimize(w.srv->ServerTarget(ctx, kOrg, w.reach.AppID, w.reach.Port));
}
BENCHMARK(BM_ServerTargetCached);

}  // namespace
}  // namespace kestramar::control

BENCHMARK_MAIN();
