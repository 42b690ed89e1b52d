// The store's hot paths on a real database file: a write transaction of one
// row, one audit row and one event, from one and from several threads (with
// the time each Write waited for the writer), and point reads of devices
// across the read-only pool, beside the same statement prepared by hand on
// a connection of each thread's own with the pool's settings (what the
// store adds is the difference), and the store's point reads while another
// thread commits a write every millisecond (each commit makes every reader
// read its pages again). On a busy machine compare the two in alternating
// rounds of one run:
//
//   store_bench --benchmark_filter=PointRead --benchmark_repetitions=8
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <optional>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "internal/audit/audit.h"
#include "internal/db/conn.h"
#include "internal/db/db.h"
#include "internal/db/sqlcgen/catalogue.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::store {
namespace {

constexpr int kDevices = 2000;
const std::string kOrg = "0190a1b2-0000-7000-8000-000000000001";

// One migrated database with an organisation and its devices, shared by
// every benchmark and thread of the run.
struct Env {
  std::string dir;
  std::unique_ptr<db::DB> db;
  events::Bus bus;
  std::unique_ptr<Store> store;
  std::vector<std::string> devices;
  std::atomic<std::int64_t> delivered{0};
  // Writes that waited for the checkpointer with the log at its cap (over
  // the backlog a write pauses briefly instead), over the whole run.
  std::atomic<std::int64_t> holds{0};
  // The writer's commits, over the whole run: writes that shared a
  // transaction share one.
  struct CommitCounter final : db::StatementObserver {
    std::atomic<std::int64_t> commits{0};
    void OnStatement(std::string_view sql) override {
      if (sql == "COMMIT") commits.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::shared_ptr<CommitCounter> commits = std::make_shared<CommitCounter>();
  // The worst wait of any Write in the current BM_Write run.
  std::atomic<double> worst_wait_ns{0};
  // The longest the checkpointer held the writer lock in the current
  // BM_Write run.
  std::atomic<double> worst_locked_ns{0};

  Env() {
    std::string templ = (std::filesystem::temp_directory_path() / "km-store-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    dir = templ;
    auto ctx = base::Context::Background();
    db::Options options;
    options.checkpoint.on_hold = [this] { holds.fetch_add(1, std::memory_order_relaxed); };
    options.checkpoint.on_locked = [this](std::chrono::nanoseconds held, int) {
      bench::RaiseTo(worst_locked_ns, static_cast<double>(held.count()));
    };
    db = Check(db::Open(ctx, dir, options));
    store = New(*db, Check(secrets::NewBox(std::string(32, 'k'), "db")), bus);
    bus.Subscribe([this](const events::Event&) { delivered.fetch_add(1, std::memory_order_relaxed); });

    auto& w = db->Writer();
    Check(w.ExecContext(ctx, "INSERT INTO orgs (id, name, slug, status, created_at, updated_at) "
                             "VALUES (?1, 'Bench', 'bench', 'active', 1, 1)",
                        std::vector<db::Value>{kOrg}));
    Check(w.ExecContext(ctx, "INSERT INTO users (id, org_id, issuer, subject, email, name, status, org_role, "
                             "created_at, updated_at) VALUES ('owner', ?1, '', 'owner', 'owner@example.test', "
                             "'Owner', 'active', 'user', 1, 1)",
                        std::vector<db::Value>{kOrg}));
    Check(store->Write(ctx, [&](Tx& tx) -> base::Status {
      for (int i = 0; i < kDevices; ++i) {
        sqlcgen::CreateDeviceParams p;
        p.ID = secrets::NewID();
        p.OrgID = kOrg;
        p.Name = "device-" + std::to_string(i);
        p.Kind = "stationary_user";
        p.OwnerUserID = "owner";
        p.MachineKey = "mkey:" + std::to_string(i);
        p.NodeKey = "nodekey:" + std::to_string(i);
        p.IPv4 = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        p.IPv6 = "fd7a:115c:a1e0::" + std::to_string(i + 1);
        p.Hostname = "host-" + std::to_string(i);
        p.HostCapabilities = "[\"tun\"]";
        p.Approved = 1;
        p.ApprovedBy = "auto";
        p.CreatedAt = tx.NowMillis();
        p.UpdatedAt = tx.NowMillis();
        KM_TRY(tx.Org(kOrg).CreateDevice(base::Context::Background(), p));
        devices.push_back(p.ID);
      }
      return base::Ok();
    }));
  }
  ~Env() {
    store.reset();
    if (auto st = db->Close(); !st) std::fprintf(stderr, "close database: %s\n", st.error().message().c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  template <class T>
  static T Check(base::Result<T> r) {
    if (!r) {
      fprintf(stderr, "store_bench: %s\n", r.error().message().c_str());
      std::abort();
    }
    return std::move(*r);
  }
  static void Check(base::Status s) {
    if (!s) {
      fprintf(stderr, "store_bench: %s\n", s.error().message().c_str());
      std::abort();
    }
  }
};

Env& Shared() {
  static Env env;
  return env;
}

// One Write: a new team, its audit row and one event. wait_us is the mean
// time from calling Write to the callback starting (the writer queue and
// the begin); max_wait_us the worst such time of a thread, averaged over
// the threads, worst_wait_us the worst of any; writes_per_commit how many
// writes shared a commit on average (concurrent writes queued behind the
// writer share one); cpu_us the whole process's CPU time per write (the
// checkpointer's and the event delivery's included). sqlite_write_bench
// runs the same writes on plain SQLite.
void BM_Write(benchmark::State& state) {
  Env& env = Shared();
  // The commits are counted only while writes are measured: the observer
  // sees every statement of every connection, the point reads' too, which
  // a server without one never pays for. Set before the threads' loops
  // start together and cleared after they end together.
  double cpu_before = 0;
  if (state.thread_index() == 0) {
    env.db->SetStatementObserver(env.commits);
    env.worst_wait_ns.store(0);
    env.worst_locked_ns.store(0);
    cpu_before = bench::ProcessCpuSeconds();
  }
  const std::int64_t commits_before = env.commits->commits.load();
  auto ctx = base::Context::Background();
  const audit::Actor actor{"user", "0190a1b2-0000-7000-8000-0000000000aa", "Bench User", "192.0.2.10", ""};
  double wait_ns = 0, max_wait_ns = 0;
  for (auto _ : state) {
    const std::string id = secrets::NewID();
    const auto called = std::chrono::steady_clock::now();
    auto st = env.store->Write(ctx, [&](Tx& tx) -> base::Status {
      const double waited = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - called).count();
      wait_ns += waited;
      if (waited > max_wait_ns) {
        max_wait_ns = waited;
        bench::RaiseTo(env.worst_wait_ns, waited);
      }
      KM_TRY(tx.Org(kOrg).CreateTeam(ctx, {.ID = id, .OrgID = "", .Name = id, .Description = "bench",
                                           .CreatedAt = tx.NowMillis(), .UpdatedAt = tx.NowMillis()}));
      KM_TRY(audit::Org(ctx, tx, kOrg, actor, "team.create", "team", id, {{"name", id}}));
      tx.Emit(events::kOrgTeams, kOrg, id);
      return base::Ok();
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["holds"] = static_cast<double>(env.holds.load());
  if (state.thread_index() == 0) {
    env.db->SetStatementObserver(nullptr);
    const auto commits = static_cast<double>(env.commits->commits.load() - commits_before);
    if (commits > 0) state.counters["writes_per_commit"] = static_cast<double>(state.iterations()) * state.threads() / commits;
    const double writes = static_cast<double>(state.iterations()) * state.threads();
    if (writes > 0) state.counters["cpu_us"] = (bench::ProcessCpuSeconds() - cpu_before) * 1e6 / writes;
    state.counters["worst_wait_us"] = env.worst_wait_ns.load() / 1000;
    state.counters["worst_locked_us"] = env.worst_locked_ns.load() / 1000;
  }
  state.counters["wait_us"] = benchmark::Counter(wait_ns / 1000, benchmark::Counter::kAvgIterations);
  state.counters["max_wait_us"] = benchmark::Counter(max_wait_ns / 1000, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Write)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Reads a device picked at random for every iteration of the thread's loop.
void ReadDevices(benchmark::State& state, Env& env) {
  auto ctx = base::Context::Background();
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::uniform_int_distribution<int> pick(0, kDevices - 1);
  for (auto _ : state) {
    auto device = env.store->Org(kOrg).GetDevice(ctx, env.devices[pick(rng)]);
    if (!device) {
      state.SkipWithError(device.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(device);
  }
  state.SetItemsProcessed(state.iterations());
}

// A device by id through an organisation scope over the read-only pool.
void BM_PointRead(benchmark::State& state) { ReadDevices(state, Shared()); }
BENCHMARK(BM_PointRead)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Writes a new team every `every` on a thread of its own while it lives:
// each commit leaves every reader connection's page cache out of date, so
// that the next read on each reads its pages again.
class PacedWriter {
 public:
  PacedWriter(Env& env, std::chrono::microseconds every) : thread_([this, &env, every] { Run(env, every); }) {}
  ~PacedWriter() {
    stop_.store(true);
    thread_.join();
  }
  PacedWriter(const PacedWriter&) = delete;
  PacedWriter& operator=(const PacedWriter&) = delete;
  std::int64_t commits() const { return commits_.load(); }

 private:
  void Run(Env& env, std::chrono::microseconds every) {
    auto ctx = base::Context::Background();
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      const std::string id = secrets::NewID();
      auto st = env.store->Write(ctx, [&](Tx& tx) -> base::Status {
        return tx.Org(kOrg).CreateTeam(ctx, {.ID = id, .OrgID = "", .Name = id, .Description = "bench",
                                             .CreatedAt = tx.NowMillis(), .UpdatedAt = tx.NowMillis()});
      });
      if (!st) {
        std::fprintf(stderr, "store_bench: paced write: %s\n", st.error().message().c_str());
        return;
      }
      commits_.fetch_add(1);
      next += every;
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> commits_{0};
  std::thread thread_;
};

// BM_PointRead while another thread commits a small write every
// millisecond (the commits a second are reported).
void BM_GetDeviceWhileWriting(benchmark::State& state) {
  Env& env = Shared();
  std::optional<PacedWriter> writer;
  if (state.thread_index() == 0) writer.emplace(env, std::chrono::milliseconds(1));
  const auto began = std::chrono::steady_clock::now();
  ReadDevices(state, env);
  if (writer) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.counters["commits_per_s"] = static_cast<double>(writer->commits()) / seconds;
  }
}
BENCHMARK(BM_GetDeviceWhileWriting)->Threads(1)->Threads(4)->UseRealTime();

// GetDevice's text, prepared once per thread on a reader connection of its
// own (opened as the pool opens its connections), bound without copies,
// every column read into an owned value as the record's fields are.
void BM_PointReadHandPrepared(benchmark::State& state) {
  Env& env = Shared();
  const sqlcgen::CatalogueStatement* get = nullptr;
  for (const auto& st : sqlcgen::Statements()) {
    if (st.name == "GetDevice") get = &st;
  }
  auto conn = db::Conn::Open(env.db->Path(), db::ConnRole::kReader, db::kReaderCacheKiB,
                                   db::Options{}.reader_map_bytes);
  sqlite3_stmt* stmt = nullptr;
  if (!get || !conn ||
      sqlite3_prepare_v3((*conn)->handle(), get->sql.data(), static_cast<int>(get->sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    state.SkipWithError("prepare GetDevice");
    return;
  }
  const int columns = static_cast<int>(get->results.size());
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::uniform_int_distribution<int> pick(0, kDevices - 1);
  for (auto _ : state) {
    const std::string& id = env.devices[pick(rng)];
    sqlite3_bind_text(stmt, 1, kOrg.data(), static_cast<int>(kOrg.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      state.SkipWithError("no row");
      break;
    }
    std::array<std::optional<std::string>, 64> text;
    std::array<std::int64_t, 64> ints{};
    for (int c = 0; c < columns && c < 64; ++c) {
      auto type = get->results[static_cast<std::size_t>(c)].type;
      if (type == sqlcgen::FieldType::kInt || type == sqlcgen::FieldType::kOptInt) {
        ints[static_cast<std::size_t>(c)] = sqlite3_column_int64(stmt, c);
      } else if (const auto* p = sqlite3_column_text(stmt, c)) {
        text[static_cast<std::size_t>(c)].emplace(reinterpret_cast<const char*>(p),
                                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      }
    }
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(ints);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointReadHandPrepared)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kestramar::store

BENCHMARK_MAIN();
