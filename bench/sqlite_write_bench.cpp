// The store's write workload on plain SQLite: what store_bench's BM_Write
// is measured against. The same rows (a team and its audit row per write)
// in the same migrated schema, written through one raw connection of
// SQLite's own default file layer in WAL mode with synchronous=NORMAL and
// foreign keys enforced, its statements prepared once. Writers share that
// connection under a mutex, one transaction per write (plain SQLite has no
// batching of its own); SQLite's automatic checkpoint is replaced by the
// same rule (a passive checkpoint per 1,000 frames written to the log) run on
// a thread and connection of its own, so that no commit pays for it.
//
// Counters, as BM_Write's: items_per_second (writes a second), cpu_us (the
// whole process's CPU time per write, the checkpoint thread's included),
// wait_us (mean time from the start of a write to its BEGIN IMMEDIATE
// having returned), max_wait_us (each thread's worst, averaged over the
// threads) and worst_wait_us (the worst of any write). Compare the two in
// alternating rounds of one session on the same cores:
//
//   for r in 1 2 3; do
//     taskset -c 11,12 store_bench --benchmark_filter='BM_Write/threads:(1|4)$'
//     taskset -c 11,12 sqlite_write_bench
//   done

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "internal/db/db.h"
#include "internal/secrets/ids.h"

namespace kestramar {
namespace {

const std::string kOrg = "0190a1b2-0000-7000-8000-000000000001";
constexpr int kCheckpointFrames = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sqlite_write_bench: %s\n", what.c_str());
  std::abort();
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    Die(std::string(sql) + ": " + msg);
  }
}

sqlite3* OpenPlain(const std::string& path) {
  sqlite3* db = nullptr;
  // The default file layer: no name given.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Die("open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
  }
  Exec(db,
       "PRAGMA foreign_keys = 1; PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL;"
       "PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY;");
  return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    Die(std::string("prepare ") + sql + ": " + sqlite3_errmsg(db));
  }
  return stmt;
}

void BindText(sqlite3_stmt* stmt, int n, const std::string& s) {
  sqlite3_bind_text(stmt, n, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// Steps a statement that returns no rows and resets it; false on failure.
bool Run(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A checkpoint thread with a connection of its own: the writer's commits
// report the log's size, and each time it has grown by kCheckpointFrames
// since the last request (or since it began again) the thread is woken for
// a passive checkpoint, which the writer never waits for. So it checkpoints
// as often as SQLite's own rule would, not on every commit while one runs.
class Checkpoints {
 public:
  explicit Checkpoints(const std::string& path) : db_(OpenPlain(path)), thread_([this] { Run(); }) {}
  ~Checkpoints() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    sqlite3_close(db_);
  }
  Checkpoints(const Checkpoints&) = delete;
  Checkpoints& operator=(const Checkpoints&) = delete;

  void Attach(sqlite3* writer) { sqlite3_wal_hook(writer, &Checkpoints::OnCommit, this); }
  std::int64_t rounds() const { return rounds_.load(); }

 private:
  // On the writer's thread, one commit at a time.
  static int OnCommit(void* self, sqlite3*, const char*, int frames) {
    auto* c = static_cast<Checkpoints*>(self);
    if (frames < c->requested_at_) c->requested_at_ = 0;  // the log began again
    if (frames - c->requested_at_ >= kCheckpointFrames) {
      c->requested_at_ = frames;
      {
        std::lock_guard lock(c->mu_);
        c->requested_ = true;
      }
      c->wake_.notify_one();
    }
    return SQLITE_OK;
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || requested_; });
      if (stop_) return;
      requested_ = false;
      lock.unlock();
      int log = 0, copied = 0;
      const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        std::fprintf(stderr, "sqlite_write_bench: checkpoint: %s\n", sqlite3_errmsg(db_));
      }
      rounds_.fetch_add(1);
      lock.lock();
    }
  }

  sqlite3* db_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stop_ = false;
  int requested_at_ = 0;  // the log's size at the last request (the writer's own)
  std::atomic<std::int64_t> rounds_{0};
  std::thread thread_;
};

// The database, migrated by the store's own open with the organisation
// the rows belong to, then written through plain connections only.
struct Env {
  std::string dir;
  sqlite3* writer = nullptr;
  std::unique_ptr<Checkpoints> checkpoints;
  std::mutex write_mu;  // one write transaction at a time on the one connection
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  sqlite3_stmt* insert_team = nullptr;
  sqlite3_stmt* insert_audit = nullptr;
  std::atomic<double> worst_wait_ns{0};

  Env() {
    std::string templ = (std::filesystem::temp_directory_path() / "km-sqlite-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) Die("mkdtemp");
    dir = templ;
    std::string path;
    {
      auto ctx = base::Context::Background();
      auto db = db::Open(ctx, dir);
      if (!db) Die(db.error().message());
      auto st = (*db)->Writer().ExecContext(ctx,
                                             "INSERT INTO orgs (id, name, slug, status, created_at, updated_at) "
                                             "VALUES (?1, 'Bench', 'bench', 'active', 1, 1)",
                                             std::vector<db::Value>{kOrg});
      if (!st) Die(st.error().message());
      path = (*db)->Path();
      if (auto closed = (*db)->Close(); !closed) Die(closed.error().message());
    }
    writer = OpenPlain(path);
    Exec(writer, "PRAGMA wal_autocheckpoint = 0;");
    checkpoints = std::make_unique<Checkpoints>(path);
    checkpoints->Attach(writer);
    begin = Prepare(writer, "BEGIN IMMEDIATE");
    commit = Prepare(writer, "COMMIT");
    rollback = Prepare(writer, "ROLLBACK");
    insert_team = Prepare(writer,
                          "INSERT INTO teams (id, org_id, name, description, created_at, updated_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert_audit = Prepare(writer,
                           "INSERT INTO audit_events (id, org_id, ts, actor_type, actor_id, actor_name, action, "
                           "target_type, target_id, details, ip) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  }
  ~Env() {
    for (sqlite3_stmt* s : {begin, commit, rollback, insert_team, insert_audit}) sqlite3_finalize(s);
    checkpoints.reset();
    if (sqlite3_close(writer) != SQLITE_OK) std::fprintf(stderr, "sqlite_write_bench: close: %s\n", sqlite3_errmsg(writer));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // One write: BEGIN IMMEDIATE, the team, its audit row, COMMIT. Adds the
  // time until the begin returned to `waited_ns`. Empty on success.
  std::string Write(double& waited_ns) {
    const std::string id = secrets::NewID();
    const std::string audit_id = secrets::NewID();
    const std::string details = "{\"name\":\"" + id + "\"}";
    const auto called = std::chrono::steady_clock::now();
    std::lock_guard lock(write_mu);
    if (!Run(begin)) return std::string("begin: ") + sqlite3_errmsg(writer);
    waited_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - called).count();
    const std::int64_t now = NowMillis();
    BindText(insert_team, 1, id);
    BindText(insert_team, 2, kOrg);
    BindText(insert_team, 3, id);
    sqlite3_bind_text(insert_team, 4, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert_team, 5, now);
    sqlite3_bind_int64(insert_team, 6, now);
    bool ok = Run(insert_team);
    if (ok) {
      BindText(insert_audit, 1, audit_id);
      BindText(insert_audit, 2, kOrg);
      sqlite3_bind_int64(insert_audit, 3, now);
      sqlite3_bind_text(insert_audit, 4, "user", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_audit, 5, "0190a1b2-0000-7000-8000-0000000000aa", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_audit, 6, "Bench User", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_audit, 7, "team.create", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_audit, 8, "team", -1, SQLITE_STATIC);
      BindText(insert_audit, 9, id);
      BindText(insert_audit, 10, details);
      sqlite3_bind_text(insert_audit, 11, "192.0.2.10", -1, SQLITE_STATIC);
      ok = Run(insert_audit);
    }
    if (ok) ok = Run(commit);
    if (!ok) {
      std::string msg = sqlite3_errmsg(writer);
      if (!sqlite3_get_autocommit(writer)) Run(rollback);
      return msg;
    }
    return {};
  }
};

Env& Shared() {
  static Env env;
  return env;
}

void BM_PlainWrite(benchmark::State& state) {
  Env& env = Shared();
  double cpu_before = 0;
  std::int64_t rounds_before = 0;
  // Before the threads' loops start together: nothing else writes yet.
  if (state.thread_index() == 0) {
    env.worst_wait_ns.store(0);
    rounds_before = env.checkpoints->rounds();
    cpu_before = bench::ProcessCpuSeconds();
  }
  double wait_ns = 0, max_wait_ns = 0;
  for (auto _ : state) {
    double waited = 0;
    if (std::string err = env.Write(waited); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    wait_ns += waited;
    if (waited > max_wait_ns) {
      max_wait_ns = waited;
      bench::RaiseTo(env.worst_wait_ns, waited);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["wait_us"] = benchmark::Counter(wait_ns / 1000, benchmark::Counter::kAvgIterations);
  state.counters["max_wait_us"] = benchmark::Counter(max_wait_ns / 1000, benchmark::Counter::kAvgThreads);
  // After the loops ended together: every write's wait is in.
  if (state.thread_index() == 0) {
    const double writes = static_cast<double>(state.iterations()) * state.threads();
    if (writes > 0) state.counters["cpu_us"] = (bench::ProcessCpuSeconds() - cpu_before) * 1e6 / writes;
    state.counters["worst_wait_us"] = env.worst_wait_ns.load() / 1000;
    state.counters["checkpoints"] = static_cast<double>(env.checkpoints->rounds() - rounds_before);
  }
}
BENCHMARK(BM_PlainWrite)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace kestramar

BENCHMARK_MAIN();
