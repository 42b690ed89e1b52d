#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/base/worker_pool.h"
#include "platform/replication/format.h"
#include "platform/replication/replication.h"
#include "platform/replication/wal.h"

namespace kestramar::replication {
namespace {

using std::chrono::milliseconds;

std::string SqliteError(sqlite3* db, int rc) {
  return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

base::Status Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return base::Ok();
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return base::Fail(msg);
}

base::Result<std::string> QueryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return base::Fail(SqliteError(db, 0));
  std::string out;
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(SqliteError(db, rc));
  return out;
}

// SQLite's answer to "PRAGMA page_size": a power of two from 512 to 65536.
base::Result<std::uint32_t> ParsePageSize(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 512 || v > 65536 || (v & (v - 1)) != 0)
    return base::Fail("snapshot: unexpected page size " + std::string(text));
  return v;
}

base::Result<sqlite3*> OpenConnection(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = SqliteError(db, rc);
    sqlite3_close(db);
    return base::Fail("open " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db, 5000);
  // These connections never write, so they must never checkpoint on their
  // own either: checkpoints happen only where this code decides.
  if (auto st = Exec(db, "PRAGMA wal_autocheckpoint=0"); !st) {
    sqlite3_close(db);
    return base::Fail("open " + path + ": turn off automatic checkpoints: " + st.error().message());
  }
  return db;
}

}  // namespace

struct Database::Impl {
  explicit Impl(std::string p) : path(std::move(p)) {}

  // Settings.
  std::string path;
  Log log;
  std::shared_ptr<Replica> replica;
  std::shared_ptr<const base::Clock> clock;
  std::vector<CompactionLevel> levels;

  // Connections: `w` takes the write lock for snapshots and checkpoints;
  // r[active] holds the read transaction that keeps the log in place.
  sqlite3* w = nullptr;
  sqlite3* r[2] = {nullptr, nullptr};
  int active = 0;
  bool reading = false;

  // Position in the log.
  bool wal_known = false;
  WalHeader wal{};
  std::uint64_t wal_frames = 0;  // frames consumed, up to the last commit
  std::uint32_t s1 = 0, s2 = 0;  // running checksum after them
  std::uint32_t page_size = 0;

  // Replication state (owned by the task).
  std::string gen;
  base::TimePoint gen_started{};
  bool need_generation = true;
  std::string snapshot_upload;  // encoded snapshot not yet stored
  std::uint64_t txid = 0;       // last captured transaction
  PageSet pending;              // captured, not yet shipped
  struct FileRef {
    std::uint64_t min = 0, max = 0;
    std::string key;
  };
  std::vector<std::vector<FileRef>> files;  // per level, ascending
  std::vector<std::uint64_t> next_start;    // per level: first txid a new file covers
  std::vector<base::TimePoint> last_compaction;
  base::TimePoint last_retention{};
  milliseconds backoff{0};

  std::atomic<std::int64_t> last_sync_ms{0};
  mutable std::mutex pos_mu;
  Position shipped;

  // Task and its requests. Rounds run one at a time on a worker of their
  // own (they block on SQLite and the network), handed over by the clock's
  // timer on the shipping schedule and by Sync.
  std::unique_ptr<base::WorkerPool> worker;
  std::mutex mu;
  std::condition_variable cv;  // a Sync's round has ended
  bool running = false;        // guarded by mu, as are stop, tick and next_round
  bool stop = false;
  base::Timer tick;            // the next scheduled round
  base::TimePoint next_round{};
  std::uint64_t sync_requested = 0;
  std::uint64_t sync_done = 0;
  base::Status sync_result = base::Ok();
  std::function<void(const base::Status&)> round_observer;
  // The rounds' requests run under it: a child of the context the store
  // started with, cancelled when the store closes.
  base::Context run_ctx = base::Context::Background();

  const ReplicaOptions& opts() const { return replica->options(); }
  ReplicaClient& client() const { return *replica->client(); }
  base::TimePoint Now() const { return clock->Now(); }

  // ---- read transactions ---------------------------------------------

  base::Status BeginRead(sqlite3* db) {
    // Reading the schema's first page starts the read transaction; the
    // explicit BEGIN keeps it open after the statement ends.
    auto st = Exec(db, "BEGIN; SELECT 1 FROM sqlite_schema LIMIT 1");
    if (!st) {
      base::IgnoreFailure(Exec(db, "ROLLBACK"), "the begin's own failure is reported");
      return base::Fail(st.error().Wrap("begin read"));
    }
    return base::Ok();
  }
  // Ending a read transaction fails only on a connection SQLite has lost;
  // the next BeginRead on it reports that.
  void EndRead(sqlite3* db) {
    base::IgnoreFailure(Exec(db, "ROLLBACK"), "the next BeginRead reports a lost connection");
  }

  // Moves the read transaction to the newest snapshot without a moment in
  // which none is held.
  base::Status RefreshRead() {
    const int other = 1 - active;
    KM_TRY(BeginRead(r[other]));
    if (reading) EndRead(r[active]);
    active = other;
    reading = true;
    return base::Ok();
  }

  // ---- the log ---------------------------------------------------------

  base::Result<sqlite3_file*> WalFile() {
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(r[0], "main", SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK || !f || !f->pMethods)
      return base::Fail("the write-ahead log is not open");
    return f;
  }

  // Reads up to `n` bytes at `off`; fewer when the file is shorter.
  static base::Status ReadAt(sqlite3_file* f, std::string& buf, std::size_t n, std::int64_t off) {
    buf.resize(n);
    const int rc = f->pMethods->xRead(f, buf.data(), static_cast<int>(n), off);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return base::Fail(std::string("read log: ") + sqlite3_errstr(rc));
    return base::Ok();
  }

  // Consumes the committed frames after the current position; with
  // `collect`, their pages join `pending`.
  base::Status ReadFrames(bool collect) {
    KM_ASSIGN_OR_RETURN(sqlite3_file * f, WalFile());
    sqlite3_int64 size = 0;
    if (int rc = f->pMethods->xFileSize(f, &size); rc != SQLITE_OK)
      return base::Fail(std::string("log size: ") + sqlite3_errstr(rc));
    if (size < static_cast<sqlite3_int64>(kWalHeaderSize)) return base::Ok();  // empty or truncated
    std::string buf;
    KM_TRY(ReadAt(f, buf, kWalHeaderSize, 0));
    auto hdr = ParseWalHeader(buf);
    if (!hdr) return base::Ok();  // being written
    if (!wal_known || hdr->salt1 != wal.salt1 || hdr->salt2 != wal.salt2) {
      // A new log generation: the old one was consumed to its end (no
      // restart can pass frames that a held read transaction may need).
      if (page_size != 0 && hdr->page_size != page_size) {
        log.Warn("page size of the log changed; starting a new generation");
        need_generation = true;
        return base::Ok();
      }
      if (wal_known) log.Debug("replication log restarted", {{"frames_before", wal_frames}});
      wal = *hdr;
      wal_known = true;
      wal_frames = 0;
      s1 = hdr->checksum1;
      s2 = hdr->checksum2;
    }
    const std::size_t frame_size = kWalFrameHeaderSize + wal.page_size;
    std::int64_t off = static_cast<std::int64_t>(kWalHeaderSize + wal_frames * frame_size);
    std::map<std::uint32_t, std::string> txn;
    std::uint64_t txn_frames = 0;
    std::uint32_t t1 = s1, t2 = s2;
    const std::size_t batch = std::max<std::size_t>(1, (1u << 20) / frame_size);
    while (off + static_cast<std::int64_t>(frame_size) <= size) {
      const std::size_t n = std::min<std::size_t>(batch, static_cast<std::size_t>((size - off) / frame_size));
      KM_TRY(ReadAt(f, buf, n * frame_size, off));
      std::size_t i = 0;
      for (; i < n; ++i) {
        std::string_view frame(buf.data() + i * frame_size, frame_size);
        if (!WalFrameValid(wal, frame, t1, t2)) break;
        const WalFrameHeader fh = ParseWalFrameHeader(frame);
        if (collect) txn[fh.pgno] = std::string(frame.substr(kWalFrameHeaderSize));
        ++txn_frames;
        if (fh.commit_pages != 0) {
          ++txid;
          if (collect) {
            PageSet set;
            set.page_size = wal.page_size;
            set.min_txid = set.max_txid = txid;
            set.commit_pages = fh.commit_pages;
            set.time_ms = base::UnixMillis(Now());
            set.pages = std::move(txn);
            pending.MergeLater(std::move(set));
          }
          txn.clear();
          wal_frames += txn_frames;
          txn_frames = 0;
          s1 = t1;
          s2 = t2;
        }
      }
      if (i < n) break;
      off += static_cast<std::int64_t>(n * frame_size);
    }
    if (page_size == 0) page_size = wal.page_size;
    return base::Ok();
  }

  // ---- generations -----------------------------------------------------

  // Takes a snapshot: under the write lock the log is read to its end and
  // the read transaction moved to that state; the lock is then released
  // and the database copied within the read transaction, so writers wait
  // only for the log to be read.
  base::Status StartGeneration() {
    {
      if (int rc = sqlite3_exec(w, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); rc != SQLITE_OK)
        return base::Fail("snapshot: take the write lock: " + SqliteError(w, rc));
      struct Unlock {
        sqlite3* w;
        ~Unlock() { base::IgnoreFailure(Exec(w, "ROLLBACK"), "a transaction that wrote nothing"); }
      } unlock{w};
      wal_known = false;
      wal_frames = 0;
      page_size = 0;
      pending = PageSet{};
      txid = 0;
      KM_TRY(ReadFrames(false));
      txid = 0;
      // No commit can happen while the write lock is held, so the new read
      // transaction sees exactly the state the log was read to.
      if (reading) EndRead(r[active]);
      reading = false;
      KM_TRY(BeginRead(r[active]));
      reading = true;
    }
    sqlite3* src = r[active];
    KM_ASSIGN_OR_RETURN(std::string ps, QueryText(src, "PRAGMA page_size"));
    KM_ASSIGN_OR_RETURN(page_size, ParsePageSize(ps));

    sqlite3* mem = nullptr;
    if (int rc = sqlite3_open(":memory:", &mem); rc != SQLITE_OK) {
      sqlite3_close(mem);
      return base::Fail(std::string("snapshot: open a database in memory: ") + sqlite3_errstr(rc));
    }
    std::string db;
    {
      // The copy into memory keeps the page size of its destination.
      const std::string pragma = "PRAGMA page_size=" + std::to_string(page_size);
      if (auto st = Exec(mem, pragma.c_str()); !st) {
        sqlite3_close(mem);
        return base::Fail(st.error().Wrap("snapshot: page size"));
      }
      sqlite3_backup* b = sqlite3_backup_init(mem, "main", src, "main");
      int rc = b ? sqlite3_backup_step(b, -1) : SQLITE_ERROR;
      const int frc = b ? sqlite3_backup_finish(b) : SQLITE_ERROR;
      if (rc != SQLITE_DONE || frc != SQLITE_OK) {
        std::string msg = SqliteError(mem, frc);
        sqlite3_close(mem);
        need_generation = true;
        return base::Fail("snapshot: copy: " + msg);
      }
      sqlite3_int64 size = 0;
      unsigned char* bytes = sqlite3_serialize(mem, "main", &size, 0);
      if (bytes) db.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
      sqlite3_free(bytes);
      sqlite3_close(mem);
      if (!bytes) return base::Fail("snapshot: serialize failed");
    }
    gen = NewGenerationId(Now());
    gen_started = Now();
    need_generation = false;
    auto encoded = EncodeSnapshot(Snapshot{page_size, 0, base::UnixMillis(gen_started), std::move(db)});
    if (!encoded) {
      need_generation = true;
      return base::Fail(encoded.error().Wrap("snapshot"));
    }
    snapshot_upload = std::move(*encoded);
    files.assign(levels.size(), {});
    next_start.assign(levels.size(), 1);
    last_compaction.assign(levels.size(), gen_started);
    log.Info("replication generation started", {{"generation", gen}, {"bytes", snapshot_upload.size()}});
    return base::Ok();
  }

  base::Status UploadSnapshot(const base::Context& ctx) {
    if (snapshot_upload.empty()) return base::Ok();
    auto st = client().Put(ctx, SnapshotKey(gen, 0), snapshot_upload);
    if (!st) return base::Fail(st.error().Wrap("upload snapshot"));
    snapshot_upload.clear();
    MarkSynced(0);
    // The new generation is complete: older ones may now expire.
    EnforceRetention(ctx);
    return base::Ok();
  }

  void MarkSynced(std::uint64_t upto) {
    last_sync_ms.store(std::max<std::int64_t>(1, base::UnixMillis(Now())));
    std::lock_guard lock(pos_mu);
    shipped = Position{gen, upto};
  }

  base::Status Ship(const base::Context& ctx) {
    if (pending.pages.empty() && pending.min_txid == 0) return base::Ok();
    const std::string key = PageSetKey(gen, 0, pending.min_txid, pending.max_txid);
    KM_ASSIGN_OR_RETURN(std::string encoded, EncodePageSet(pending));
    auto st = client().Put(ctx, key, encoded);
    if (!st) return base::Fail(st.error().Wrap("upload changes"));
    files[0].push_back(FileRef{pending.min_txid, pending.max_txid, key});
    log.Debug("replication shipped", {{"generation", gen}, {"min_txid", pending.min_txid},
                                      {"max_txid", pending.max_txid}, {"pages", pending.pages.size()}});
    const std::uint64_t upto = pending.max_txid;
    pending = PageSet{};
    MarkSynced(upto);
    return base::Ok();
  }

  // ---- checkpoints -----------------------------------------------------

  void MaybeCheckpoint() {
    if (wal_frames < opts().checkpoint_frames) return;
    // A short wait only: the application's writers come first.
    sqlite3_busy_timeout(w, 100);
    const int rc = sqlite3_exec(w, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(w, 5000);
    if (rc != SQLITE_OK) return;
    struct Unlock {
      sqlite3* w;
      ~Unlock() { base::IgnoreFailure(Exec(w, "ROLLBACK"), "a transaction that wrote nothing"); }
    } unlock{w};
    // With the write lock held the log is complete: read it to the end
    // before letting go of the read transaction.
    if (auto st = ReadFrames(true); !st) {
      log.Warn("replication checkpoint skipped", {{"err", st.error()}});
      return;
    }
    EndRead(r[active]);
    reading = false;
    int nlog = 0, nckpt = 0;
    const int crc = sqlite3_wal_checkpoint_v2(r[active], "main", SQLITE_CHECKPOINT_PASSIVE, &nlog, &nckpt);
    if (crc != SQLITE_OK && crc != SQLITE_BUSY)
      log.Warn("replication checkpoint failed", {{"err", SqliteError(r[active], crc)}});
    if (auto st = BeginRead(r[active]); st) {
      reading = true;
    } else {
      log.Error("replication lost its read transaction", {{"err", st.error()}});
      need_generation = true;
    }
  }

  // ---- compaction and retention ---------------------------------------

  base::Status Compact(const base::Context& ctx, std::size_t li) {
    const int level = levels[li].level;
    auto& below = files[li - 1];
    std::vector<FileRef> inputs;
    std::uint64_t expect = next_start[li];
    for (const auto& f : below) {
      if (f.max < expect) continue;
      if (f.min != expect) break;
      inputs.push_back(f);
      expect = f.max + 1;
    }
    if (inputs.empty()) return base::Ok();
    PageSet merged;
    for (const auto& f : inputs) {
      auto data = client().Get(ctx, f.key);
      if (!data) return base::Fail(data.error().Wrap("compact level " + std::to_string(level)));
      auto set = DecodePageSet(*data);
      if (!set) return base::Fail(set.error().Wrap("compact level " + std::to_string(level) + ": " + f.key));
      merged.MergeLater(std::move(*set));
    }
    const std::string key = PageSetKey(gen, level, merged.min_txid, merged.max_txid);
    auto encoded = EncodePageSet(merged);
    if (!encoded) return base::Fail(encoded.error().Wrap("compact level " + std::to_string(level)));
    if (auto st = client().Put(ctx, key, *encoded); !st)
      return base::Fail(st.error().Wrap("compact level " + std::to_string(level)));
    files[li].push_back(FileRef{merged.min_txid, merged.max_txid, key});
    next_start[li] = merged.max_txid + 1;
    // The merged files are covered now; a failed delete only leaves an
    // object that restores skip.
    std::set<std::string> gone;
    for (const auto& f : inputs) {
      if (auto st = client().Delete(ctx, f.key); st) gone.insert(f.key);
    }
    std::erase_if(below, [&](const FileRef& f) { return gone.contains(f.key); });
    return base::Ok();
  }

  void EnforceRetention(const base::Context& ctx) {
    last_retention = Now();
    auto objects = client().List(ctx, GenerationsPrefix());
    if (!objects) {
      log.Warn("replication retention: list failed", {{"err", objects.error()}});
      return;
    }
    std::map<std::string, std::vector<std::string>> by_gen;
    for (const auto& o : *objects) {
      if (auto pk = ParseKey(o.key)) by_gen[pk->generation].push_back(o.key);
    }
    // A generation expires once the one after it is older than the
    // retention; the current generation never does.
    for (auto it = by_gen.begin(); it != by_gen.end(); ++it) {
      if (it->first >= gen) break;
      auto next = std::next(it);
      const auto superseded = next == by_gen.end() ? GenerationTime(gen) : GenerationTime(next->first);
      if (!superseded || Now() - *superseded < opts().retention) continue;
      // Every object is tried; those left are tried again at the next
      // enforcement, and restores never read an older generation.
      std::size_t failed = 0;
      std::optional<base::Failure> first;
      for (const auto& key : it->second) {
        if (auto st = client().Delete(ctx, key); !st) {
          ++failed;
          if (!first) first = st.error().Wrap("delete " + key);
        }
      }
      if (first) {
        log.Warn("replication retention: an expired generation was not deleted",
                 {{"generation", it->first}, {"failed", failed}, {"objects", it->second.size()}, {"err", *first}});
      } else {
        log.Debug("replication generation expired", {{"generation", it->first}});
      }
    }
  }

  // ---- the task --------------------------------------------------------

  // One round: capture, ship, then the periodic work. The result is what a
  // Sync waiting on this round reports.
  // A failure caused by the store closing is no error worth reporting.
  void Report(const base::Context& ctx, std::string_view msg, const base::Failure& f) const {
    if (!ctx.Done()) log.Error(msg, {{"err", f}});
  }

  base::Status Round(const base::Context& ctx) {
    if (need_generation) {
      if (auto st = StartGeneration(); !st) {
        Report(ctx, "replication snapshot failed", st.error());
        return st;
      }
    }
    if (auto st = UploadSnapshot(ctx); !st) {
      Report(ctx, "replication snapshot upload failed", st.error());
      return st;
    }
    if (auto st = ReadFrames(true); !st) {
      Report(ctx, "replication capture failed", st.error());
      return st;
    }
    if (auto st = RefreshRead(); !st) {
      Report(ctx, "replication capture failed", st.error());
      return st;
    }
    if (need_generation) return Round(ctx);
    if (auto st = Ship(ctx); !st) {
      Report(ctx, "replication upload failed", st.error());
      return st;
    }
    MaybeCheckpoint();
    const auto now = Now();
    for (std::size_t li = 1; li < levels.size(); ++li) {
      if (now - last_compaction[li] < levels[li].interval) continue;
      last_compaction[li] = now;
      if (auto st = Compact(ctx, li); !st) Report(ctx, "replication compaction failed", st.error());
    }
    if (pending.pages.empty() && pending.min_txid == 0 && now - gen_started >= opts().snapshot_interval) {
      need_generation = true;  // taken at the start of the next round
    }
    if (now - last_retention >= std::chrono::hours(1)) EnforceRetention(ctx);
    return base::Ok();
  }

  // Hands a round to the worker; `scheduled` for the shipping schedule's
  // own rounds. Never blocks.
  void QueueRound(bool scheduled) {
    if (!worker->Queue([this, scheduled] { RunRound(scheduled); })) return;  // stopping
  }

  void RunRound(bool scheduled) {
    std::uint64_t req;
    {
      std::lock_guard lock(mu);
      if (stop) return;
      req = sync_requested;
    }
    base::Status st = Round(run_ctx);
    base::Timer replaced;  // destroyed after the lock below is released
    {
      std::lock_guard lock(mu);
      Schedule(scheduled, st, replaced);
    }
    // Before the Syncs that waited for this round return.
    if (round_observer) round_observer(st);
    std::lock_guard lock(mu);
    if (req > sync_done) {
      sync_done = req;
      sync_result = st;
    }
    cv.notify_all();
  }

  // Arms the next round after one that ended with `st`; none once the store
  // closes or its context ends. Called with `mu` held.
  void Schedule(bool scheduled, const base::Status& st, base::Timer& replaced) {
    if (!stop && !run_ctx.Done()) {
      const auto now = Now();
      if (st) {
        backoff = milliseconds(0);
        // A fixed rate: the time a round takes does not push the next one.
        // A round asked for by Sync leaves the schedule as it was.
        if (scheduled) {
          next_round = std::max(next_round + opts().sync_interval, now);
          replaced = std::exchange(tick, clock->After(next_round - now, [this] { QueueRound(true); }));
        }
      } else {
        backoff = backoff.count() == 0 ? opts().min_retry : std::min(backoff * 2, opts().max_retry);
        next_round = now + backoff;
        replaced = std::exchange(tick, clock->After(backoff, [this] { QueueRound(true); }));
      }
    }
  }

  // After the worker has ended: one last round ships what was committed
  // until now, within `stop_ctx`'s time.
  void FinalRound(const base::Context& stop_ctx) {
    base::Status last = base::Ok();
    if (!need_generation) {
      last = UploadSnapshot(stop_ctx);
      if (last) last = ReadFrames(true);
      if (last) last = Ship(stop_ctx);
      if (!last) log.Error("replication final upload failed", {{"err", last.error()}});
    }
    std::lock_guard lock(mu);
    sync_done = sync_requested;
    sync_result = last;
    running = false;
    cv.notify_all();
  }

  base::Status Start(const base::Context& ctx) {
    if (!replica) return base::Fail(path + ": no replica");
    KM_ASSIGN_OR_RETURN(w, OpenConnection(path));
    for (auto& c : r) {
      KM_ASSIGN_OR_RETURN(c, OpenConnection(path));
    }
    KM_ASSIGN_OR_RETURN(std::string mode, QueryText(w, "PRAGMA journal_mode"));
    if (mode != "wal") {
      KM_ASSIGN_OR_RETURN(mode, QueryText(w, "PRAGMA journal_mode=WAL"));
      if (mode != "wal") return base::Fail(path + ": cannot switch to WAL mode");
    }
    // The log's file handle exists once a read transaction has begun.
    KM_TRY(BeginRead(r[0]));
    active = 0;
    reading = true;
    KM_TRY(WalFile());
    // Fail now, and not in the background, when the replica does not answer.
    if (auto objects = client().List(ctx, GenerationsPrefix()); !objects)
      return base::Fail(objects.error().Wrap("replica " + client().Describe()));
    need_generation = true;
    run_ctx = ctx.WithCancel();
    worker = std::make_unique<base::WorkerPool>(1);
    {
      std::lock_guard lock(mu);
      stop = false;
      running = true;
      sync_requested = sync_done = 0;
      next_round = Now();
    }
    QueueRound(true);  // the first round at once
    return base::Ok();
  }

  // Idempotent.
  void Stop() {
    base::Timer cancelled;
    {
      std::lock_guard lock(mu);
      if (!worker) {
        CloseConnections();
        return;
      }
      stop = true;
      cancelled = std::move(tick);
    }
    // Outside the lock; its callback only hands a round to the worker.
    cancelled.Cancel();
    run_ctx.Cancel();
    worker->Stop();  // rounds still queued see `stop` and end at once
    {
      // Not under run_ctx: the last shipment is owed also when the store's
      // context has ended.
      const auto final_ctx = base::Context::Background().WithTimeout(opts().final_sync_timeout, *clock);
      FinalRound(final_ctx);
    }
    worker.reset();
    CloseConnections();
  }

  void CloseConnections() {
    if (reading && r[active]) EndRead(r[active]);
    reading = false;
    for (auto& c : r) {
      sqlite3_close_v2(c);
      c = nullptr;
    }
    sqlite3_close_v2(w);
    w = nullptr;
    wal_known = false;
  }
};

Database::Database(std::string path) : impl_(std::make_unique<Impl>(std::move(path))) {}

Database::~Database() { impl_->Stop(); }

const std::string& Database::path() const { return impl_->path; }

void Database::SetLogger(std::shared_ptr<LogHandler> handler) { impl_->log = Log(std::move(handler)); }

void Database::SetReplica(std::shared_ptr<Replica> replica) { impl_->replica = std::move(replica); }

void Database::SetRoundObserver(std::function<void(const base::Status&)> observer) {
  impl_->round_observer = std::move(observer);
}

std::optional<base::TimePoint> Database::LastSyncAt() const {
  const std::int64_t ms = impl_->last_sync_ms.load();
  if (ms == 0) return std::nullopt;
  return base::FromUnixMillis(ms);
}

Database::Position Database::ReplicatedPosition() const {
  std::lock_guard lock(impl_->pos_mu);
  return impl_->shipped;
}

base::Status Database::Sync(const base::Context& ctx) {
  Impl& s = *impl_;
  bool ended = false;  // guarded by s.mu
  // Registered before the lock is taken: an already cancelled context runs
  // the callback at once.
  auto reg = ctx.OnCancel([&] {
    std::lock_guard l(s.mu);
    ended = true;
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  if (!s.running) return base::Fail("replication is not running");
  const std::uint64_t seq = ++s.sync_requested;
  s.QueueRound(false);
  auto stop = [&] { return s.sync_done >= seq || ended; };
  // The context is asked only without the lock: for a deadline that it
  // notices when asked, the asking runs the callback above.
  if (auto deadline = ctx.Deadline(); deadline && !s.cv.wait_until(lock, *deadline, stop)) {
    lock.unlock();
    const bool done = ctx.Done();
    lock.lock();
    ended = ended || done;
  }
  s.cv.wait(lock, stop);
  if (s.sync_done < seq) {
    lock.unlock();
    return base::Fail(ctx.Err().value_or(base::Failure::Of(base::kCanceled)));
  }
  return s.sync_result;
}

Store::Store(std::vector<std::shared_ptr<Database>> dbs, std::vector<CompactionLevel> levels,
             std::shared_ptr<const base::Clock> clock)
    : dbs_(std::move(dbs)), levels_(std::move(levels)), clock_(std::move(clock)) {
  if (!clock_) clock_ = std::make_shared<base::SystemClock>();
  std::sort(levels_.begin(), levels_.end(), [](const auto& a, const auto& b) { return a.level < b.level; });
  if (levels_.empty() || levels_.front().level != 0) levels_.insert(levels_.begin(), CompactionLevel{0, milliseconds(0)});
}

Store::~Store() { Close(); }

base::Status Store::Start(const base::Context& ctx) {
  if (closed_) return base::Fail("replication store is closed");
  if (started_) return base::Fail("replication store is already started");
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    if (levels_[i].level != static_cast<int>(i) || levels_[i].level > 9)
      return base::Fail("compaction levels must be 0, 1, 2, ... without gaps");
  }
  for (std::size_t i = 0; i < dbs_.size(); ++i) {
    Database::Impl& d = *dbs_[i]->impl_;
    d.clock = clock_;
    d.levels = levels_;
    if (auto st = d.Start(ctx); !st) {
      d.CloseConnections();
      for (std::size_t j = 0; j < i; ++j) dbs_[j]->impl_->Stop();
      return base::Fail(st.error().Wrap("open " + d.path));
    }
  }
  started_ = true;
  return base::Ok();
}

void Store::Close() {
  if (closed_) return;
  closed_ = true;
  if (!started_) return;
  for (auto& db : dbs_) db->impl_->Stop();
}

}  // namespace kestramar::replication
