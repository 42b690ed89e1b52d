// Policy compiler at organisation scale: a synthetic organisation of 10,000
// devices (and for the main rows also 30,000, with the hub gateway's and the
// hub exit's shares of the devices kept) and 1,000 rules (ids in UUID form, two partners). Measures the
// access computation, compiling every map on one thread and on several, a
// live patch end to end (clone, patch, Affected, compile, Diff), a wave of
// online patches brought into the previous maps (CompileLive), an
// administrator's rule change end to end (snapshot build, every map or the
// maps the comparison with the published snapshot names compiled, Diff),
// the bytes of full maps and deltas on a compressed map stream for a client
// with about 50 peers, a gateway with about 5,000 and an exit with 1,000
// users, and the memory a snapshot, its access record and its maps take per
// device.
//
// Bars at 30,000 devices: access <= 150 ms, all maps <= 1.5 s on one core
// in every iteration (the first included: `first_ms` and `max_ms`), live
// patch <= 50 ms on the pool and as the server's worker brings it in; at
// 10,000 devices the rule change with every map compiled <= 600 ms. The
// size is the first argument of a row.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/controlproto/delta.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "internal/controlproto/time.h"
#include "internal/policy/access.h"
#include "internal/policy/compiler.h"
#include "internal/policy/impact.h"
#include "internal/policy/live.h"
#include "internal/policy/synth.h"
#include "platform/base/worker_pool.h"

namespace kestramar::policy {
namespace {

constexpr int kRules = 1000;

TimePoint Now() {
  static const TimePoint t = *controlproto::ParseTime("2026-03-01T12:00:00Z");
  return t;
}

SynthOptions Options(int devices) {
  SynthOptions o;
  o.devices = devices;
  o.rules = kRules;
  o.hub_peers = devices / 2;
  o.exit_users = devices / 10;
  o.uuid_ids = true;
  o.now = Now();
  return o;
}

// The organisation, its published snapshot (access computed) and the maps
// last sent to every device.
struct World {
  int devices = 0;
  SynthOrg org;
  std::shared_ptr<OrgState> published;
  std::map<std::string, controlproto::Netmap> sent;
};

// One organisation is held at a time: a row of another size replaces it.
std::unique_ptr<World>& Held() {
  static std::unique_ptr<World> w;
  return w;
}

World& W() { return *Held(); }

// Makes the organisation of the row's size (its first argument) the held one.
World& Use(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  std::unique_ptr<World>& w = Held();
  if (!w || w->devices != devices) {
    w.reset();
    malloc_trim(0);
    w = std::make_unique<World>();
    w->devices = devices;
    w->org = Synthesize(Options(devices));
    w->published = BuildSnapshot(w->org.rows);
    w->sent = Compile(*w->published, Now(), nullptr).maps;
  }
  return *w;
}

using Clock = std::chrono::steady_clock;
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ComputeAccess(benchmark::State& state) {
  const OrgState& s = *Use(state).published;
  std::size_t flows = 0;
  for (auto _ : state) {
    auto acc = computeAccess(s, Now());
    flows = acc->flows.size();
    benchmark::DoNotOptimize(acc);
  }
  state.counters["flows"] = static_cast<double>(flows);
}
BENCHMARK(BM_ComputeAccess)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->MinTime(2);

// A snapshot built afresh from the rows, as after a reload; copying the
// rows is not timed.
std::shared_ptr<OrgState> Fresh(benchmark::State& state) {
  state.PauseTiming();
  OrgRows rows = W().org.rows;
  state.ResumeTiming();
  return BuildSnapshot(std::move(rows));
}

// Building a snapshot from the rows (and freeing it).
void BM_BuildSnapshot(benchmark::State& state) {
  Use(state);
  for (auto _ : state) benchmark::DoNotOptimize(Fresh(state));
}
BENCHMARK(BM_BuildSnapshot)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->MinTime(2);

// Every map of a fresh snapshot, its build and access computation
// included, on one thread. `first_ms` and `max_ms` are the first and the
// slowest iteration (building and freeing), as the bar holds for each.
void BM_CompileAllOneThread(benchmark::State& state) {
  const World& w = Use(state);
  std::size_t peers = 0;
  double first = -1, slowest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    OrgRows rows = w.org.rows;
    state.ResumeTiming();
    const Clock::time_point t0 = Clock::now();
    {
      auto s = BuildSnapshot(std::move(rows));
      Compiled c = Compile(*s, Now(), nullptr);
      peers = 0;
      for (const auto& [id, nm] : c.maps) peers += nm.peers.size();
      benchmark::DoNotOptimize(c);
    }
    const double ms = Millis(Clock::now() - t0);
    if (first < 0) first = ms;
    slowest = std::max(slowest, ms);
  }
  state.counters["maps"] = w.devices;
  state.counters["peers"] = static_cast<double>(peers);
  state.counters["peers_per_map"] = static_cast<double>(peers) / w.devices;
  state.counters["first_ms"] = first;
  state.counters["max_ms"] = slowest;
}
BENCHMARK(BM_CompileAllOneThread)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->MinTime(3);

// The devices in `n` interleaved slices of ids.
std::vector<std::vector<std::string>> Slices(const OrgState& s, int n) {
  std::vector<std::vector<std::string>> slices(static_cast<std::size_t>(n));
  for (DevIdx i = 0; i < s.DeviceCount(); ++i) slices[i % slices.size()].push_back(s.DeviceAt(i).ID);
  return slices;
}

// Compiles each slice as one job of the worker pool, as the server compiles
// many maps, and waits for all. Each job also frees its maps, so that no
// single thread pays for all of them.
void CompileSlices(base::WorkerPool& pool, const OrgState& s,
                   const std::vector<std::vector<std::string>>& slices) {
  std::latch done(static_cast<std::ptrdiff_t>(slices.size()));
  for (const std::vector<std::string>& slice : slices) {
    pool.Submit([&s, &slice, &done] {
      Compiled c = Compile(s, Now(), &slice);
      benchmark::DoNotOptimize(c);
      done.count_down();
    });
  }
  done.wait();
}

// The same on N threads: the build and the access computation once, then
// the devices in N interleaved slices compiled at once against the shared
// record.
void BM_CompileAllThreads(benchmark::State& state) {
  const int n = static_cast<int>(state.range(1));
  const auto slices = Slices(*Use(state).published, n);
  base::WorkerPool pool(static_cast<unsigned>(n));
  for (auto _ : state) {
    auto s = Fresh(state);
    s->accessAt(Now());
    CompileSlices(pool, *s, slices);
  }
  state.counters["threads"] = n;
}
BENCHMARK(BM_CompileAllThreads)->Args({10000, 2})->Args({10000, 4})->Args({10000, 8})->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// The maps only, on N threads against the published snapshot's access
// record: the part of the work that divides among cores.
void BM_CompileMapsThreads(benchmark::State& state) {
  const int n = static_cast<int>(state.range(1));
  const OrgState& s = *Use(state).published;
  const auto slices = Slices(s, n);
  base::WorkerPool pool(static_cast<unsigned>(n));
  for (auto _ : state) CompileSlices(pool, s, slices);
  state.counters["threads"] = n;
}
BENCHMARK(BM_CompileMapsThreads)->ArgsProduct({{10000}, {1, 2, 4, 8}})->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// Compiling the maps only, against an access record already computed: what
// the threads above divide.
void BM_CompileAllMapsOnly(benchmark::State& state) {
  const OrgState& s = *Use(state).published;
  for (auto _ : state) {
    Compiled c = Compile(s, Now(), nullptr);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CompileAllMapsOnly)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->MinTime(3);

// What the organisation worker does after a change: ask Affected which
// maps to compile again, compile them and Diff each against the map last
// sent. With a pool, each map is compiled and diffed as a job of its own.
struct Pushed {
  std::size_t maps = 0;
  std::size_t messages = 0;
};

std::size_t CompileAndDiff(const OrgState& after, const std::vector<std::string>& ids) {
  const World& w = W();
  std::size_t messages = 0;
  for (const auto& [did, nm] : Compile(after, Now(), &ids).maps) {
    auto it = w.sent.find(did);
    if (controlproto::Diff(it == w.sent.end() ? nullptr : &it->second, nm)) ++messages;
  }
  return messages;
}

Pushed PushTo(const OrgState& after, const std::set<std::string>& set, base::WorkerPool* pool = nullptr) {
  std::vector<std::string> ids(set.begin(), set.end());
  Pushed out;
  out.maps = ids.size();
  if (!pool) {
    out.messages = CompileAndDiff(after, ids);
    return out;
  }
  std::atomic<std::size_t> messages = 0;
  std::latch done(static_cast<std::ptrdiff_t>(ids.size()));
  for (const std::string& one : ids) {
    pool->Submit([&, one] {
      messages += CompileAndDiff(after, {one});
      done.count_down();
    });
  }
  done.wait();
  out.messages = messages;
  return out;
}

Pushed Push(const OrgState& after, ChangeKind kind, const std::string& id, base::WorkerPool* pool = nullptr) {
  return PushTo(after, Affected(*W().published, after, static_cast<int>(kind), id, Now()), pool);
}

// One device comes online with a new endpoint: clone the published
// snapshot, patch the device, ask Affected, compile those devices and Diff
// each against the map last sent; on one thread, or (with an argument) on a
// pool of that many workers.
void BM_LivePatch(benchmark::State& state) {
  World& w = Use(state);
  const std::string id = w.org.roaming;
  std::optional<base::WorkerPool> pool;
  if (state.range(1) > 0) pool.emplace(static_cast<unsigned>(state.range(1)));
  Pushed pushed;
  std::uint16_t port = 1;
  for (auto _ : state) {
    auto s = w.published->Clone();
    ++port;
    s->PatchDevice(id, [&](Device& d) {
      d.Online = true;
      d.Endpoints = {AddrPort(Addr::V4(203, 0, 113, 9), port)};
    });
    pushed = Push(*s, ChangeKind::Device, id, pool ? &*pool : nullptr);
  }
  state.counters["affected"] = static_cast<double>(pushed.maps);
  state.counters["messages"] = static_cast<double>(pushed.messages);
}
BENCHMARK(BM_LivePatch)->ArgsProduct({{10000, 30000}, {0, 8}})->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// The same patch as the control server's worker brings it in: the maps
// Affected names are updated from the maps last sent (CompileLive, on the
// worker's thread) and each is diffed against the map last sent.
void BM_LivePatchServed(benchmark::State& state) {
  World& w = Use(state);
  const std::string id = w.org.roaming;
  const std::shared_ptr<const Access> basis = w.published->accessAt(Now());
  const PreviousMap previous = [&](const std::string& did) -> const controlproto::Netmap* {
    auto it = w.sent.find(did);
    return it == w.sent.end() ? nullptr : &it->second;
  };
  std::size_t maps = 0, updated = 0, messages = 0;
  std::uint16_t port = 1;
  for (auto _ : state) {
    auto s = w.published->Clone();
    ++port;
    s->PatchDevice(id, [&](Device& d) {
      d.Online = true;
      d.Endpoints = {AddrPort(Addr::V4(203, 0, 113, 9), port)};
    });
    const std::set<std::string> named = Affected(*w.published, *s, static_cast<int>(ChangeKind::Device), id, Now());
    const Compiled got = CompileLive(*w.published, *s, Now(), {named.begin(), named.end()}, basis, previous);
    messages = 0;
    for (const auto& [did, nm] : got.maps)
      if (controlproto::Diff(previous(did), nm)) ++messages;
    maps = got.maps.size();
    updated = got.updated;
  }
  state.counters["affected"] = static_cast<double>(maps);
  state.counters["updated"] = static_cast<double>(updated);
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_LivePatchServed)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// A wave of a mass reconnect: `state.range(1)` devices go online with new
// endpoints in one batch, and the maps Affected names are brought up to
// date from the maps last sent (CompileLive), as the control server's
// worker does for a batch of live patches. Each wave takes the next devices.
void BM_LiveWave(benchmark::State& state) {
  World& w = Use(state);
  const std::size_t wave = static_cast<std::size_t>(state.range(1));
  const std::shared_ptr<const Access> basis = w.published->accessAt(Now());
  const PreviousMap previous = [&](const std::string& id) -> const controlproto::Netmap* {
    auto it = w.sent.find(id);
    return it == w.sent.end() ? nullptr : &it->second;
  };
  std::size_t from = 0, maps = 0, updated = 0;
  for (auto _ : state) {
    auto s = w.published->Clone();
    std::set<std::string> affected;
    for (std::size_t k = 0; k < wave; ++k, from = (from + 1) % w.published->DeviceCount()) {
      const std::string& id = w.published->DeviceAt(static_cast<DevIdx>(from)).ID;
      s->PatchDevice(id, [&](Device& d) {
        d.Online = !d.Online;
        d.Endpoints = {AddrPort(Addr::V4(203, 0, 113, 9), static_cast<std::uint16_t>(1000 + k))};
      });
      affected.merge(Affected(*w.published, *s, static_cast<int>(ChangeKind::Device), id, Now()));
    }
    const std::vector<std::string> ids(affected.begin(), affected.end());
    const Compiled got = CompileLive(*w.published, *s, Now(), ids, basis, previous);
    maps = got.maps.size();
    updated = got.updated;
  }
  state.counters["maps"] = static_cast<double>(maps);
  state.counters["updated"] = static_cast<double>(updated);
}
BENCHMARK(BM_LiveWave)->Args({10000, 500})->Unit(benchmark::kMillisecond)->Iterations(10);

// An administrator gives one rule to another team: the worker builds a
// new snapshot from the rows, and compiles every map (0) or the maps that
// comparing the new snapshot with the published one names (1); each is
// diffed against the map last sent.
void BM_RuleChange(benchmark::State& state) {
  const bool compare = state.range(1) == 1;
  World& w = Use(state);
  Pushed pushed;
  for (auto _ : state) {
    state.PauseTiming();
    OrgRows rows = w.org.rows;  // what the worker reads from the database
    // The first plain team rule on a server's service moves to the team of
    // the next such rule.
    AccessRule* moved = nullptr;
    for (AccessRule& r : rows.AccessRules) {
      auto app = std::find_if(rows.Apps.begin(), rows.Apps.end(), [&](const App& a) { return a.ID == r.AppID; });
      if (r.Path != "any" || r.Subject.TeamID.empty() || app->HostDevice.empty() || r.NeedsApproval) continue;
      if (!moved) {
        moved = &r;
      } else if (r.Subject.TeamID != moved->Subject.TeamID) {
        moved->Subject.TeamID = r.Subject.TeamID;
        break;
      }
    }
    state.ResumeTiming();
    auto s = BuildSnapshot(std::move(rows));
    std::optional<std::set<std::string>> named;
    if (compare) named = AffectedByReload(*w.published, *s, Now());
    pushed = named ? PushTo(*s, *named) : Push(*s, ChangeKind::Any, "");
  }
  state.counters["maps"] = static_cast<double>(pushed.maps);
  state.counters["messages"] = static_cast<double>(pushed.messages);
}
BENCHMARK(BM_RuleChange)->ArgsProduct({{10000, 30000}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(3);

// Bytes on a map stream for one device: the full map as the first message,
// then the delta after one of its peers moved to a new endpoint.
struct StreamBytes {
  std::size_t json_full = 0, zstd_full = 0, json_delta = 0, zstd_delta = 0, peers = 0;
  std::string failure;  // a stream write that failed
};

StreamBytes Measure(const std::string& device) {
  World& w = W();
  StreamBytes b;
  const controlproto::Netmap& full = w.sent.at(device);
  b.peers = full.peers.size();
  std::string sink;
  auto writer = controlproto::NewStreamWriter([&](std::string_view bytes) {
    sink.append(bytes);
    return base::Ok();
  }).value();
  auto first = controlproto::Diff(nullptr, full);
  b.json_full = controlproto::ToJSON(*first).size();
  if (auto st = writer.Write(*first); !st) b.failure = st.error().message();
  b.zstd_full = sink.size();

  auto s = w.published->Clone();
  const std::string peer = full.peers.empty() ? device : full.peers.front().id;
  s->PatchDevice(peer, [](Device& d) { d.Endpoints = {AddrPort(Addr::V4(203, 0, 113, 77), 40000)}; });
  std::vector<std::string> ids{device};
  Compiled c = Compile(*s, Now(), &ids);
  auto delta = controlproto::Diff(&full, c.maps.at(device));
  if (delta) {
    b.json_delta = controlproto::ToJSON(*delta).size();
    std::size_t before = sink.size();
    if (auto st = writer.Write(*delta); !st) b.failure = st.error().message();
    b.zstd_delta = sink.size() - before;
  }
  return b;
}

void Report(benchmark::State& state, const std::string& device) {
  StreamBytes b;
  for (auto _ : state) b = Measure(device);
  if (!b.failure.empty()) state.SkipWithError(b.failure.c_str());
  state.counters["peers"] = static_cast<double>(b.peers);
  state.counters["full_json_B"] = static_cast<double>(b.json_full);
  state.counters["full_zstd_B"] = static_cast<double>(b.zstd_full);
  state.counters["delta_json_B"] = static_cast<double>(b.json_delta);
  state.counters["delta_zstd_B"] = static_cast<double>(b.zstd_delta);
}

void BM_StreamBytesClient(benchmark::State& state) { Report(state, Use(state).org.client); }
void BM_StreamBytesGateway(benchmark::State& state) { Report(state, Use(state).org.hub_gateway); }
void BM_StreamBytesExit(benchmark::State& state) { Report(state, Use(state).org.hub_exit); }
BENCHMARK(BM_StreamBytesClient)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StreamBytesGateway)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StreamBytesExit)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

std::size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Heap bytes per device of the snapshot (tables and device records), of
// its access record, and of every compiled map held at once.
void BM_MemoryPerDevice(benchmark::State& state) {
  const World& w = Use(state);
  const double devices = w.devices;
  double snap = 0, access = 0, maps = 0;
  for (auto _ : state) {
    malloc_trim(0);
    std::size_t h0 = HeapInUse();
    std::shared_ptr<OrgState> s;
    {
      OrgRows rows = w.org.rows;
      s = BuildSnapshot(std::move(rows));
    }
    std::size_t h1 = HeapInUse();
    s->accessAt(Now());
    std::size_t h2 = HeapInUse();
    Compiled c = Compile(*s, Now(), nullptr);
    std::size_t h3 = HeapInUse();
    snap = static_cast<double>(h1 > h0 ? h1 - h0 : 0) / devices;
    access = static_cast<double>(h2 - h1) / devices;
    maps = static_cast<double>(h3 - h2) / devices;
    benchmark::DoNotOptimize(c);
  }
  state.counters["snapshot_B_per_dev"] = snap;
  state.counters["access_B_per_dev"] = access;
  state.counters["maps_B_per_dev"] = maps;
}
BENCHMARK(BM_MemoryPerDevice)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kestramar::policy

BENCHMARK_MAIN();
