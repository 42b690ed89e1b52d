#include "internal/db/db.h"
#include "platform/base/cpus.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "internal/db/checkpointer.h"
#include "internal/db/context_wait.h"
#include "internal/db/migrate.h"

namespace kestramar::db {
namespace {

constexpr int kMinSqliteVersion = 3042000;
const base::FailureKind kClosed{"sql: database is closed"};

}  // namespace

int ReaderPoolSize(unsigned processors) {
  if (processors < 2) return 2;
  if (processors > 8) return 8;
  return static_cast<int>(processors);
}

// ---------------------------------------------------------------------------
// Read-only pool

namespace {

// What a slot holds. Only the thread that moved a slot to kSlotBusy touches
// its connection until it moves the slot on again.
enum SlotState : int {
  kSlotEmpty,   // no connection yet (opened lazily, on first use)
  kSlotIdle,    // a connection, free
  kSlotBusy,    // leased, or being opened
  kSlotClosed,  // the pool is closed: never taken again
};

// The slot this thread took last, a hint for its next read (of any pool:
// an index past a pool's size is taken modulo). Only a preference: every
// slot is still taken by compare-and-swap.
thread_local std::size_t tls_reader_slot = SIZE_MAX;

}  // namespace

// One connection place, on a cache line of its own so that the threads
// reading through different slots never share one.
struct alignas(64) DB::ReaderPool::Slot {
  std::atomic<int> state{kSlotEmpty};
  std::unique_ptr<Conn> conn;
};

DB::ReaderPool::ReaderPool(std::string path, int limit, int cache_kib, std::int64_t map_bytes,
                           ObserverSlot* observers)
    : path_(std::move(path)),
      limit_(limit),
      cache_kib_(cache_kib),
      map_bytes_(map_bytes),
      observers_(observers),
      slots_(new Slot[static_cast<std::size_t>(std::max(limit, 1))]) {}

DB::ReaderPool::Lease::~Lease() {
  if (slot_) pool_->Return(slot_);
}
Conn& DB::ReaderPool::Lease::operator*() const { return *slot_->conn; }
Conn* DB::ReaderPool::Lease::operator->() const { return slot_->conn.get(); }

DB::ReaderPool::Claim DB::ReaderPool::TryClaim(std::size_t preferred) {
  const auto n = static_cast<std::size_t>(limit_);
  auto take = [](Slot& slot, int from) {
    int expected = from;
    return slot.state.load(std::memory_order_relaxed) == from &&
           slot.state.compare_exchange_strong(expected, kSlotBusy, std::memory_order_seq_cst, std::memory_order_relaxed);
  };
  // The preferred slot first, idle or still empty: a thread keeps to one
  // connection while there are enough of them.
  Slot& own = slots_[preferred];
  if (take(own, kSlotIdle)) return {&own, false};
  if (take(own, kSlotEmpty)) return {&own, true};
  // Then room for a new connection, which becomes this thread's own, and
  // only then an idle one, which is likely another thread's own.
  for (std::size_t i = 1; i < n; ++i) {
    Slot& slot = slots_[(preferred + i) % n];
    if (take(slot, kSlotEmpty)) return {&slot, true};
  }
  for (std::size_t i = 1; i < n; ++i) {
    Slot& slot = slots_[(preferred + i) % n];
    if (take(slot, kSlotIdle)) return {&slot, false};
  }
  return {};
}

Result<DB::ReaderPool::Lease> DB::ReaderPool::Acquire(const base::Context& ctx) {
  if (closed_.load(std::memory_order_acquire)) return base::Fail(kClosed);
  const auto n = static_cast<std::size_t>(limit_);
  std::size_t preferred = tls_reader_slot;
  if (preferred == SIZE_MAX) preferred = next_start_.fetch_add(1, std::memory_order_relaxed);
  preferred %= n;
  if (Claim claim = TryClaim(preferred); claim.slot) return Take(claim);

  // Every connection is in use. The wait's registration with the context
  // is made without the lock, and ends after the lock was given back.
  Claim claim;
  bool closed = false;
  {
    ContextWait wait(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    // Announced before looking again: a slot given back from now on wakes
    // this wait (Return looks at waiters_ after freeing the slot).
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    const bool ready = wait.Until(lock, [&] {
      if (claim.slot || closed) return true;
      if (closed_.load(std::memory_order_acquire)) {
        closed = true;
        return true;
      }
      claim = TryClaim(preferred);
      return claim.slot != nullptr;
    });
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    if (!ready) return base::Fail(wait.Failure());
  }
  if (!claim.slot) return base::Fail(kClosed);
  return Take(claim);
}

Result<DB::ReaderPool::Lease> DB::ReaderPool::Take(const Claim& claim) {
  Slot* slot = claim.slot;
  if (claim.open) {
    auto conn = Conn::Open(path_, ConnRole::kReader, cache_kib_, map_bytes_);
    if (!conn) {
      slot->state.store(kSlotEmpty, std::memory_order_seq_cst);
      WakeWaiters();
      return base::Fail(conn.error().Wrap("open database"));
    }
    slot->conn = std::move(*conn);
  }
  tls_reader_slot = static_cast<std::size_t>(slot - slots_.get());
  observers_->Apply(*slot->conn);
  return Lease(this, slot);
}

void DB::ReaderPool::Return(Slot* slot) {
  // Published before waiters_ is read (both sequentially consistent, as
  // are the waiter's announcement and its look at the slots): either the
  // waiter sees the slot free, or this sees the waiter and wakes it.
  slot->state.store(kSlotIdle, std::memory_order_seq_cst);
  WakeWaiters();
}

void DB::ReaderPool::WakeWaiters() {
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  // Taken so that the wake cannot fall between a waiter's look and its
  // sleep.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

Status DB::ReaderPool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_.store(true, std::memory_order_release);
  }
  // Waiting readers give up; every connection is closed once it is idle,
  // those still leased as they come back.
  cv_.notify_all();
  std::unique_lock lock(mu_);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  const auto n = static_cast<std::size_t>(limit_);
  cv_.wait(lock, [&] {
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) {
      Slot& slot = slots_[i];
      int state = slot.state.load(std::memory_order_seq_cst);
      if (state == kSlotEmpty && slot.state.compare_exchange_strong(state, kSlotClosed)) continue;
      if (state == kSlotIdle && slot.state.compare_exchange_strong(state, kSlotClosed)) {
        if (auto st = slot.conn->Close(); !st) close_failures_.push_back(st.error().message());
        slot.conn.reset();
        continue;
      }
      if (state != kSlotClosed) all = false;
    }
    return all;
  });
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  if (close_failures_.empty()) return base::Ok();
  std::string joined;
  for (const auto& f : close_failures_) joined += (joined.empty() ? "" : "\n") + f;
  close_failures_.clear();
  return base::Fail(joined);
}

Result<std::int64_t> DB::ReaderPool::ExecContext(const base::Context& ctx, Statement sql,
                                                 std::span<const Value> args) {
  KM_ASSIGN_OR_RETURN(Lease conn, Acquire(ctx));
  return conn->ExecContext(ctx, sql, args);
}

Result<StatementInfo> DB::ReaderPool::PrepareContext(const base::Context& ctx, Statement sql) {
  KM_ASSIGN_OR_RETURN(Lease conn, Acquire(ctx));
  return conn->PrepareContext(ctx, sql);
}

Status DB::ReaderPool::QueryContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                                    const RowVisitor& visit) {
  KM_ASSIGN_OR_RETURN(Lease conn, Acquire(ctx));
  return conn->QueryContext(ctx, sql, args, visit);
}

Status DB::ReaderPool::QueryRowContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                                       const RowVisitor& visit) {
  KM_ASSIGN_OR_RETURN(Lease conn, Acquire(ctx));
  return conn->QueryRowContext(ctx, sql, args, visit);
}

// ---------------------------------------------------------------------------
// Read transactions

Status DB::ReadImpl(const base::Context& ctx, ReadCallback callback, void* fn) {
  KM_ASSIGN_OR_RETURN(ReaderPool::Lease conn, reader_.Acquire(ctx));
  if (Status begun = conn->Exec(ctx, "BEGIN"); !begun) return base::Fail(begun.error().Wrap("begin read"));
  // Ended on every way out, also when `fn` throws or its context ended: a
  // connection back in the pool with a transaction open would show every
  // later read on it the state of this one.
  struct End {
    Conn& conn;
    Status Now() {
      if (!conn.InTransaction()) return base::Ok();
      Status st = conn.Exec(base::Context::Background(), "COMMIT");
      if (conn.InTransaction()) {
        base::IgnoreFailure(conn.Exec(base::Context::Background(), "ROLLBACK"), "the commit's own failure is reported");
      }
      return st;
    }
    ~End() { base::IgnoreFailure(Now(), "the callback's exception is what goes on"); }
  } end{*conn};
  Status st = callback(fn, *conn);
  Status ended = end.Now();
  if (!st) return st;
  if (!ended) return base::Fail(ended.error().Wrap("end read"));
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Writer

Result<Conn*> DB::AcquireWriter(const base::Context& ctx) {
  if (write_owner_.load() == std::this_thread::get_id()) {
    return base::Fail("sql: the writer is held by a transaction of this thread; run the statement on it");
  }
  if (checkpointer_) {
    KM_TRY(checkpointer_->LockWriter(ctx));
  } else {
    KM_TRY(write_mu_.Lock(ctx));
  }
  if (auto e = ctx.Err()) {
    write_mu_.Unlock();
    return base::Fail(*e);
  }
  if (closed_ || !writer_conn_) {
    write_mu_.Unlock();
    return base::Fail(kClosed);
  }
  write_owner_.store(std::this_thread::get_id());
  observers_.Apply(*writer_conn_);
  return writer_conn_.get();
}

void DB::ReleaseWriter() {
  // After the commit or rollback: a read that begins once the new value is
  // seen sees what the writer wrote.
  write_generation_.fetch_add(1);
  write_owner_.store(std::thread::id());
  write_mu_.Unlock();
}

namespace {
// Releases the writer on every way out of one statement.
template <class Release>
struct WriterGuard {
  Release release;
  ~WriterGuard() { release(); }
};
template <class Release>
WriterGuard(Release) -> WriterGuard<Release>;
}  // namespace

Result<std::int64_t> DB::WriterHandle::ExecContext(const base::Context& ctx, Statement sql,
                                                   std::span<const Value> args) {
  KM_ASSIGN_OR_RETURN(Conn * conn, db_->AcquireWriter(ctx));
  WriterGuard guard{[this] { db_->ReleaseWriter(); }};
  return conn->ExecContext(ctx, sql, args);
}

Result<StatementInfo> DB::WriterHandle::PrepareContext(const base::Context& ctx, Statement sql) {
  KM_ASSIGN_OR_RETURN(Conn * conn, db_->AcquireWriter(ctx));
  WriterGuard guard{[this] { db_->ReleaseWriter(); }};
  return conn->PrepareContext(ctx, sql);
}

Status DB::WriterHandle::QueryContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                                      const RowVisitor& visit) {
  KM_ASSIGN_OR_RETURN(Conn * conn, db_->AcquireWriter(ctx));
  WriterGuard guard{[this] { db_->ReleaseWriter(); }};
  return conn->QueryContext(ctx, sql, args, visit);
}

Status DB::WriterHandle::QueryRowContext(const base::Context& ctx, Statement sql,
                                         std::span<const Value> args, const RowVisitor& visit) {
  KM_ASSIGN_OR_RETURN(Conn * conn, db_->AcquireWriter(ctx));
  WriterGuard guard{[this] { db_->ReleaseWriter(); }};
  return conn->QueryRowContext(ctx, sql, args, visit);
}

// ---------------------------------------------------------------------------
// Transactions

Tx::~Tx() {
  base::IgnoreFailure(Rollback(), "a transaction left open makes the writer's next BEGIN fail, which reports it");
}

Status Tx::Commit() {
  if (!conn_) return base::Fail("sql: transaction has already been committed or rolled back");
  auto ctx = base::Context::Background();
  Status st = conn_->Exec(ctx, "COMMIT");
  // A failed commit may leave the transaction open: never hand the writer
  // on with a transaction still running.
  if (conn_->InTransaction()) base::IgnoreFailure(conn_->Exec(ctx, "ROLLBACK"), "the commit's own failure is reported");
  conn_ = nullptr;
  return st;
}

Status Tx::Rollback() {
  if (!conn_) return base::Ok();
  Status st = base::Ok();
  // A statement that failed may already have ended the transaction.
  if (conn_->InTransaction()) st = conn_->Exec(base::Context::Background(), "ROLLBACK");
  conn_ = nullptr;
  return st;
}

namespace {
const base::FailureKind kTxDone{"sql: transaction has already been committed or rolled back"};
}

Result<std::int64_t> Tx::ExecContext(const base::Context& ctx, Statement sql, std::span<const Value> args) {
  if (!conn_) return base::Fail(kTxDone);
  return conn_->ExecContext(ctx, sql, args);
}

Result<StatementInfo> Tx::PrepareContext(const base::Context& ctx, Statement sql) {
  if (!conn_) return base::Fail(kTxDone);
  return conn_->PrepareContext(ctx, sql);
}

Status Tx::QueryContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                        const RowVisitor& visit) {
  if (!conn_) return base::Fail(kTxDone);
  return conn_->QueryContext(ctx, sql, args, visit);
}

Status Tx::QueryRowContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                           const RowVisitor& visit) {
  if (!conn_) return base::Fail(kTxDone);
  return conn_->QueryRowContext(ctx, sql, args, visit);
}

namespace {

// Runs one callback on `tx`, catching what it throws.
Status RunCallback(WriteRequest& r, Tx& tx) {
  try {
    return r.callback(r.fn, tx);
  } catch (...) {
    r.thrown = std::current_exception();
    return base::Fail("the write's callback threw");
  }
}

// Whether the callback's work is to be kept: it succeeded, and its
// context is still live ("commit: <cause>" otherwise).
bool Keep(WriteRequest& r, Status st) {
  if (!st) {
    if (!r.thrown) r.result = std::move(st);
    return false;
  }
  // A transaction whose context ended is not committed, even when the
  // callback reports success.
  if (auto err = r.ctx.Err()) {
    r.result = base::Fail(err->Wrap("commit"));
    return false;
  }
  return true;
}

}  // namespace

void DB::RunWrites(Conn& conn) {
  const auto bg = base::Context::Background();
  // The requests whose work the open transaction keeps.
  kept_.clear();
  std::size_t next = 0;
  if (batch_.size() == 1) {
    // Alone so far: no savepoint, its failure rolls back the transaction.
    WriteRequest& r = *batch_[0];
    Tx tx(&conn);
    if (!Keep(r, RunCallback(r, tx))) {
      base::IgnoreFailure(tx.Rollback(), "the callback's or the context's failure is reported");
      return;
    }
    if (!conn.InTransaction()) {
      // A failure the callback let pass ended the transaction: the commit
      // says so.
      if (Status committed = tx.Commit(); !committed) r.result = base::Wrap(committed, "commit");
      return;
    }
    tx.Detach();
    kept_.push_back(&r);
    next = 1;
  }
  // Writes that came meanwhile join the transaction before its commit.
  while (next < batch_.size() || write_queue_.Claim(batch_, kMaxWriteBatch)) {
    WriteRequest& r = *batch_[next++];
    if (!conn.InTransaction()) {
      // The transaction ended under an earlier callback: the rest begin
      // a new one.
      if (Status begun = conn.Exec(bg, "BEGIN IMMEDIATE"); !begun) {
        r.result = base::Wrap(begun, "begin");
        continue;
      }
    }
    if (Status sp = conn.Exec(bg, "SAVEPOINT km_write"); !sp) {
      r.result = base::Wrap(sp, "begin");
      continue;
    }
    bool keep = false;
    {
      Tx tx(&conn);
      keep = Keep(r, RunCallback(r, tx));
      tx.Detach();
    }
    if (!conn.InTransaction()) {
      // SQLite rolled back the whole transaction with this callback's
      // failure: the work kept before it in this transaction is gone.
      const std::string cause =
          r.thrown || r.result ? std::string("the transaction was rolled back") : r.result.error().message();
      for (WriteRequest* k : kept_) k->result = base::Fail(fmt::format("commit: {}", cause));
      kept_.clear();
      if (keep) r.result = base::Fail(fmt::format("commit: {}", cause));
      continue;
    }
    if (keep) {
      Status released = conn.Exec(bg, "RELEASE km_write");
      if (released) {
        kept_.push_back(&r);
        continue;
      }
      r.result = base::Wrap(released, "commit");
    }
    Status undone = conn.Exec(bg, "ROLLBACK TO km_write");
    if (undone) undone = conn.Exec(bg, "RELEASE km_write");
    if (!undone) {
      // The savepoint cannot be undone: nothing of this transaction may
      // be committed.
      base::IgnoreFailure(conn.Exec(bg, "ROLLBACK"), "the savepoint's failure is reported");
      for (WriteRequest* k : kept_) k->result = base::Wrap(undone, "commit");
      kept_.clear();
    }
  }
  if (!conn.InTransaction()) return;
  Tx tx(&conn);
  if (kept_.empty()) {
    base::IgnoreFailure(tx.Rollback(), "every callback's own failure is reported");
    return;
  }
  if (Status committed = tx.Commit(); !committed) {
    for (WriteRequest* k : kept_) k->result = base::Wrap(committed, "commit");
  }
}

Status DB::WriteImpl(const base::Context& ctx, WriteCallback callback, void* fn) {
  // A nested write would wait for the writer its own thread holds, or run
  // on a leader's thread: it fails at once, as a statement beside it does.
  if (write_owner_.load() == std::this_thread::get_id()) {
    return base::Fail(
        "begin: sql: the writer is held by a transaction of this thread; run the statement on it");
  }
  // Each write waits at the log's cap itself, with its own context, before
  // it may join a batch.
  if (checkpointer_) {
    if (Status room = checkpointer_->AwaitRoom(ctx); !room) return base::Wrap(room, "begin");
  }
  WriteRequest own(ctx, callback, fn);
  auto leads = write_queue_.Join(own);
  if (!leads) return base::Wrap(leads, "begin");
  if (*leads) {
    auto acquired = AcquireWriter(ctx);
    if (!acquired) {
      write_queue_.Leave(own);
      return base::Wrap(acquired, "begin");
    }
    Conn& conn = **acquired;
    if (auto st = conn.Exec(ctx, "BEGIN IMMEDIATE"); !st) {
      ReleaseWriter();
      write_queue_.Leave(own);
      return base::Wrap(st, "begin");
    }
    batch_.clear();
    write_queue_.Claim(batch_, kMaxWriteBatch);
    try {
      RunWrites(conn);
    } catch (...) {
      // Only its own bookkeeping throws (out of memory): nothing was
      // committed, and every write of the batch fails with that.
      const std::exception_ptr thrown = std::current_exception();
      if (conn.InTransaction()) {
        base::IgnoreFailure(conn.Exec(base::Context::Background(), "ROLLBACK"), "the exception is reported");
      }
      for (WriteRequest* r : batch_) r->thrown = thrown;
    }
    ReleaseWriter();
    // The next leader claims into batch_ only once Finish has let it lead.
    write_queue_.Finish(batch_);
  }
  if (own.thrown) std::rethrow_exception(own.thrown);
  return std::move(own.result);
}

// ---------------------------------------------------------------------------
// Handle

DB::DB(std::string path, std::unique_ptr<Conn> writer, int readers, int reader_cache_kib, std::int64_t reader_map_bytes,
       std::shared_ptr<const base::Clock> clock, CheckpointOptions checkpoint,
       std::function<void()> on_write_queued)
    : path_(std::move(path)),
      writer_conn_(std::move(writer)),
      write_queue_(std::move(on_write_queued)),
      reader_(path_, readers, reader_cache_kib, reader_map_bytes, &observers_) {
  batch_.reserve(kMaxWriteBatch);
  kept_.reserve(kMaxWriteBatch);
  if (!clock) clock = std::make_shared<base::SystemClock>();
  if (auto checkpointer = Checkpointer::Start(path_, write_mu_, std::move(clock), std::move(checkpoint))) {
    checkpointer_ = std::move(*checkpointer);
    checkpointer_->Attach(*writer_conn_);
  }
}

DB::~DB() { base::IgnoreFailure(Close(), "an owner that wants the close failure calls Close itself"); }

Status DB::Close() {
  std::string failures;
  // First, so that it never waits for the writer lock taken below. It stays
  // attached until the writer is closed: a commit still under way only
  // leaves a request that nobody serves.
  if (checkpointer_) {
    if (auto st = checkpointer_->Stop(); !st) failures = st.error().message();
  }
  if (auto st = reader_.Close(); !st) failures += (failures.empty() ? "" : "\n") + st.error().message();
  std::lock_guard lock(write_mu_);
  if (writer_conn_) {
    if (auto st = writer_conn_->Close(); !st) failures += (failures.empty() ? "" : "\n") + st.error().message();
    writer_conn_.reset();
  }
  closed_ = true;
  if (!failures.empty()) return base::Fail(failures);
  return base::Ok();
}

namespace {

// Creates the backup destination, or takes the file already there, with
// mode 0600: the copy holds the instance's sealed secrets. SQLite's own
// message for a destination it cannot open names neither the path nor the
// reason, so this says both.
Status PrepareDestination(const std::string& dest) {
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    const int err = errno;
    std::string reason = std::strerror(err);
    if (err == ENOENT) {
      const auto folder = std::filesystem::path(dest).parent_path();
      reason = fmt::format("the folder {} does not exist", folder.empty() ? "." : folder.string());
    }
    return base::Fail(fmt::format("backup to {}: {}", dest, reason));
  }
  Status st = base::Ok();
  if (::fchmod(fd, 0600) != 0) st = base::Fail(fmt::format("backup to {}: set mode 0600: {}", dest, std::strerror(errno)));
  ::close(fd);
  return st;
}

}  // namespace

Status DB::Backup(const base::Context& ctx, const std::string& dest) {
  KM_ASSIGN_OR_RETURN(ReaderPool::Lease source, reader_.Acquire(ctx));
  std::error_code ec;
  if (std::filesystem::equivalent(dest, path_, ec)) {
    return base::Fail("backup: the destination is the database itself");
  }
  KM_TRY(PrepareDestination(dest));
  sqlite3* out = nullptr;
  int rc = sqlite3_open_v2(dest.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  auto failure = [&](int code) {
    bool own = out && sqlite3_extended_errcode(out) != SQLITE_OK;
    std::string msg = own ? sqlite3_errmsg(out) : sqlite3_errstr(code);
    return base::Failure::WithPayload(std::move(msg), SqliteError{own ? sqlite3_extended_errcode(out) : code});
  };
  if (rc != SQLITE_OK) {
    base::Failure f = failure(rc);
    sqlite3_close(out);
    return base::Fail(f);
  }
  sqlite3_busy_timeout(out, 10000);
  sqlite3_backup* backup = sqlite3_backup_init(out, "main", source->handle(), "main");
  if (!backup) {
    base::Failure f = failure(sqlite3_extended_errcode(out));
    sqlite3_close(out);
    return base::Fail(f);
  }
  // All pages in one step, under one read transaction of the source: the
  // copy is the state of one commit while the writer keeps working.
  do {
    rc = sqlite3_backup_step(backup, -1);
  } while (rc == SQLITE_OK);
  if (rc != SQLITE_DONE) {
    base::Failure f = failure(rc);
    sqlite3_backup_finish(backup);
    sqlite3_close(out);
    return base::Fail(f);
  }
  rc = sqlite3_backup_finish(backup);
  base::Status result = base::Ok();
  if (rc != SQLITE_OK) result = base::Fail(failure(rc));
  if (int crc = sqlite3_close(out); crc != SQLITE_OK && result) {
    result = base::Fail(base::Failure::WithPayload(sqlite3_errstr(crc), SqliteError{crc}));
  }
  return result;
}

Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const std::string& data_dir, const Options& options) {
  // SQLite would only say "unable to open database file".
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Fail(fmt::format("data directory {} does not exist", data_dir));
    return base::Fail(fmt::format("data directory {}: {}", data_dir, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("data directory {} is not a directory", data_dir));
  return OpenFile(ctx, (std::filesystem::path(data_dir) / kFileName).string(), options);
}

void DB::ObserverSlot::Apply(Conn& conn) {
  if (conn.observed_version() == version.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu);
  conn.Observe(observer, version.load(std::memory_order_relaxed));
}

void DB::SetStatementObserver(std::shared_ptr<StatementObserver> observer) {
  std::lock_guard lock(observers_.mu);
  observers_.observer = std::move(observer);
  observers_.version.fetch_add(1, std::memory_order_release);
}

Result<std::unique_ptr<DB>> OpenFile(const base::Context& ctx, const std::string& path, const Options& options) {
  if (sqlite3_libversion_number() < kMinSqliteVersion) {
    return base::Fail(fmt::format("open database: SQLite 3.42.0 or newer is required, this is {}",
                                  sqlite3_libversion()));
  }
  auto writer = Conn::Open(path, ConnRole::kWriter);
  if (!writer) return base::Fail(writer.error().Wrap("open database"));
  if (auto st = Migrate(ctx, **writer); !st) {
    if (auto closed = (*writer)->Close(); !closed) {
      // Both, one per line, as Close joins its failures.
      return base::Fail(fmt::format("{}\nclose database: {}", st.error().message(), closed.error().message()));
    }
    return base::Fail(st.error());
  }
  int readers = options.reader_connections > 0 ? options.reader_connections
                                               : ReaderPoolSize(base::UsableCpus());
  return std::unique_ptr<DB>(new DB(path, std::move(*writer), readers, std::max(options.reader_cache_kib, 0),
                                    std::max<std::int64_t>(options.reader_map_bytes, 0),
                                    options.clock, options.checkpoint, options.on_write_queued));
}

}  // namespace kestramar::db
