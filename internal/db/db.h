#pragma once
// The database handle: one SQLite file opened as a single writer connection
// and a pool of read-only connections, with the schema brought up to date
// before anything else may touch it.
//
//   auto db = db::Open(ctx, data_dir);        // "kestramar.db" in data_dir
//   db.value()->Reader()                      // reads outside a write
//   db.value()->Write(ctx, [&](db::Tx& tx) -> Status {  // one serialised write
//     KM_TRY(tx.ExecContext(...));
//     return base::Ok();                      // commits; a failure rolls back
//   });
//
// Every call may block (locks, disk); callers run them on a worker pool.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/db/checkpointer.h"
#include "internal/db/conn.h"
#include "internal/db/dbtx.h"
#include "internal/db/write_queue.h"
#include "internal/db/writer_lock.h"
#include "platform/base/clock.h"

namespace kestramar::db {

inline constexpr std::string_view kFileName = "kestramar.db";

// The most writes that share one transaction (see DB::Write).
inline constexpr std::size_t kMaxWriteBatch = 64;

// The page cache of each read-only connection, in KiB: 16 MiB. A cache
// fills only as far as the pages its connection reads, so a small database
// costs what it holds; a listing of a large organisation (its manager,
// member, user and team rows) stays in memory instead of being read from
// the file again on every call, which SQLite's default of 2 MiB forces
// once the database outgrows it.
inline constexpr int kReaderCacheKiB = 16 * 1024;

// How much of the database file a read-only connection maps into its
// address space when it is asked to (Options::reader_map_bytes): 1 GiB.
// Every commit leaves the page cache of every other
// connection out of date, and their next reads read their pages again;
// pages that are already back in the file are then taken from the mapping
// in place of a read call and a copy each. The mapping is shared with the
// kernel's cache of the file, so it costs no memory of its own, and a file
// larger than this is read as usual beyond it. It costs a little when
// nothing commits: a mapped page is set up again on each use. It is not
// the default: a reader whose next read finds a commit since its last one
// drops its whole mapping and maps again, and with many threads each such
// unmapping stops every core that runs one of them to flush its TLB; under
// steady writes from several threads (refresh grants on 8 cores, a commit
// each) that cost more than every read it saved.
inline constexpr std::int64_t kReaderMapBytes = std::int64_t{1} << 30;

struct Options {
  // Size of the read-only pool; 0 sizes it by the machine's processors.
  int reader_connections = 0;
  // The page cache of each read-only connection, in KiB; 0 keeps SQLite's
  // default (2 MiB). The pool may hold ReaderPoolSize of them.
  int reader_cache_kib = kReaderCacheKiB;
  // How much of the file each read-only connection maps, in bytes
  // (kReaderMapBytes, say); 0 maps nothing (every page is read into the
  // page cache).
  std::int64_t reader_map_bytes = 0;
  // Runs the checkpointer's timers. Null: a system clock of the handle's own.
  std::shared_ptr<const base::Clock> clock = nullptr;
  // When the log is copied back, and where writes wait for that.
  CheckpointOptions checkpoint = {};
  // For tests: runs on the calling thread once a Write waits in the queue
  // behind another.
  std::function<void()> on_write_queued = nullptr;
};

// The read-only pool's size for a machine with `processors` logical
// processors: as many connections, but at least 2 and at most 8.
int ReaderPoolSize(unsigned processors);

class DB;

// One write transaction on the writer connection, begun IMMEDIATE, handed
// to the callback of DB::Write and valid only while that callback runs. It
// cannot be moved or kept: the writer is taken and released by the thread
// that runs the callback (the thread of the Write that leads its batch).
class Tx final : public DBTX {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() override;

  Result<std::int64_t> ExecContext(const base::Context& ctx, Statement sql,
                                   std::span<const Value> args) override;
  Result<StatementInfo> PrepareContext(const base::Context& ctx, Statement sql) override;
  Status QueryContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                      const RowVisitor& visit) override;
  Status QueryRowContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                         const RowVisitor& visit) override;

 private:
  friend class DB;
  explicit Tx(Conn* conn) : conn_(conn) {}
  // Commits; when the commit fails the transaction is rolled back.
  Status Commit();
  // Ends this handle's use without ending the transaction (a callback of
  // a batch is done; the batch goes on).
  void Detach() { conn_ = nullptr; }
  // Rolls back; a no-op when the transaction has ended already.
  Status Rollback();

  Conn* conn_ = nullptr;  // null once ended
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The file path as given to OpenFile.
  const std::string& Path() const { return path_; }
  // The read-only pool: each statement runs on one of its connections;
  // write statements fail.
  DBTX& Reader() { return reader_; }
  // The single writer connection: each statement runs alone, as its own
  // transaction, queued behind any open Tx.
  DBTX& Writer() { return writer_; }
  // Runs `fn(Tx&) -> Status` in one transaction begun with "BEGIN
  // IMMEDIATE", after waiting for the writer, and first, while the log is
  // at its cap, for the checkpointer to copy it back (see checkpointer.h):
  //  - the begin fails, or the log stays at its cap for the checkpointer's
  //    cap_wait: "begin: <cause>", `fn` does not run;
  //  - `fn` fails: rolled back, its failure returned unchanged;
  //  - `fn` throws: rolled back, the exception continues;
  //  - the context ended meanwhile, or the commit fails: rolled back,
  //    "commit: <cause>".
  // The writer is released before Write returns.
  //
  // Writes that queue behind the writer are run together: the caller at
  // the front of the queue takes the writer and runs its own callback and
  // those of the callers queued behind it, also those that come while it
  // runs them (at most kMaxWriteBatch, in arrival order), on its thread,
  // in one transaction, each but a first that ran alone inside a SAVEPOINT
  // of its own, so that a callback's failure, its exception or its ended
  // context rolls back only its own statements and is returned (or
  // rethrown) to its own caller, on that caller's thread. Every caller of a
  // batch returns after the one commit, whose failure fails them all with
  // "commit: <cause>". Each write first waits at the log's cap on its
  // own (see checkpointer.h). A failure that ends the whole transaction
  // (SQLite rolls back on some errors, such as an interrupted write) fails
  // the callbacks before it in the batch with "commit: <cause>" as well;
  // the ones after it run in a new transaction. A write that finds no
  // queue and none behind it runs as it would alone: BEGIN IMMEDIATE, its
  // statements, COMMIT or ROLLBACK, no savepoint.
  template <class F>
  Status Write(const base::Context& ctx, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    static_assert(std::is_invocable_r_v<Status, Fn&, Tx&>, "Write takes a callback Status(Tx&)");
    return WriteImpl(
        ctx, [](void* f, Tx& tx) -> Status { return (*static_cast<Fn*>(f))(tx); },
        const_cast<void*>(static_cast<const void*>(std::addressof(fn))));
  }
  // Runs `fn(DBTX&) -> Status` on one read-only connection inside one read
  // transaction: every statement of `fn` sees the same committed state, and
  // the connection takes the log's read lock once for all of them instead
  // of once per statement. Keep `fn` short: while it runs, the checkpointer
  // cannot copy back what was committed after its first read.
  //  - no connection, or the begin fails: that failure, `fn` does not run;
  //  - `fn` fails or throws: its failure is returned (its exception goes
  //    on), the transaction ended first;
  //  - otherwise the failure to end the transaction, if any.
  // The connection goes back to the pool with no transaction open.
  template <class F>
  Status Read(const base::Context& ctx, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    static_assert(std::is_invocable_r_v<Status, Fn&, DBTX&>, "Read takes a callback Status(DBTX&)");
    return ReadImpl(
        ctx, [](void* f, DBTX& tx) -> Status { return (*static_cast<Fn*>(f))(tx); },
        const_cast<void*>(static_cast<const void*>(std::addressof(fn))));
  }
  // Writes a consistent copy of the last committed state to `dest`
  // (created when missing, its content replaced), from one reader
  // connection, while writes go on.
  Status Backup(const base::Context& ctx, const std::string& dest);
  // Closes the read-only pool, then the writer; their failures are joined,
  // one per line. Later use fails.
  Status Close();

  int ReaderLimit() const { return reader_.limit(); }

  // Moves on once each use of the writer (a Write, a statement of Writer())
  // is over, before it returns: a value derived from reads begun after this
  // gave g still holds, as far as this handle's writes go, while it gives g.
  std::uint64_t WriteGeneration() const { return write_generation_.load(); }

  // For tests: every connection, those opened later included, reports the
  // statements it starts to `observer` from its next use on; null ends the
  // reports. Statements running meanwhile report to what they began with.
  void SetStatementObserver(std::shared_ptr<StatementObserver> observer);

 private:
  friend Result<std::unique_ptr<DB>> OpenFile(const base::Context&, const std::string&, const Options&);

  // The statement observer, applied to a connection each time it is taken
  // for use (then no statement runs on it).
  struct ObserverSlot {
    std::mutex mu;
    std::shared_ptr<StatementObserver> observer;  // guarded by mu
    std::atomic<std::uint64_t> version{0};        // advanced with every change
    void Apply(Conn& conn);
  };

  // The read-only connections, one slot each. A thread takes the slot it
  // used last when that is free, so on the steady path a read touches only
  // its own slot (one atomic exchange to take it, one store to give it
  // back) and its connection stays warm on the core that uses it; only a
  // read that finds every slot in use waits, under the pool's lock.
  class ReaderPool final : public DBTX {
   public:
    ReaderPool(std::string path, int limit, int cache_kib, std::int64_t map_bytes, ObserverSlot* observers);
    int limit() const { return limit_; }
    struct Slot;
    // A connection for one use; back in the pool when the lease ends.
    class Lease {
     public:
      Lease(ReaderPool* pool, Slot* slot) : pool_(pool), slot_(slot) {}
      Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(std::exchange(other.slot_, nullptr)) {}
      Lease& operator=(Lease&&) noexcept = delete;
      ~Lease();
      Conn& operator*() const;
      Conn* operator->() const;

     private:
      ReaderPool* pool_;
      Slot* slot_;
    };
    Result<Lease> Acquire(const base::Context& ctx);
    Status Close();

    Result<std::int64_t> ExecContext(const base::Context& ctx, Statement sql,
                                     std::span<const Value> args) override;
    Result<StatementInfo> PrepareContext(const base::Context& ctx, Statement sql) override;
    Status QueryContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                        const RowVisitor& visit) override;
    Status QueryRowContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                           const RowVisitor& visit) override;

   private:
    // A slot taken for the caller: idle with its connection, or empty, to
    // be opened by the caller.
    struct Claim {
      Slot* slot = nullptr;
      bool open = false;
    };
    // Takes a slot without waiting: the one at `preferred` when free, else
    // an empty one (to open), else any idle one.
    Claim TryClaim(std::size_t preferred);
    // Leases a slot taken by TryClaim, first opening its connection when
    // it is empty (the slot is given back when that fails).
    Result<Lease> Take(const Claim& claim);
    void Return(Slot* slot);
    // Wakes the readers waiting for a slot and a Close waiting for the
    // leased connections, if there are any.
    void WakeWaiters();

    std::string path_;
    int limit_;
    int cache_kib_;  // of each connection; 0: SQLite's default
    std::int64_t map_bytes_;  // of each connection; 0: none
    ObserverSlot* observers_;
    std::unique_ptr<Slot[]> slots_;  // limit_ of them
    // Where a thread without a slot of its own starts looking, so that
    // threads spread over the slots.
    std::atomic<std::size_t> next_start_{0};
    std::atomic<bool> closed_{false};
    // Readers (and a Close) waiting for a slot under mu_.
    std::atomic<int> waiters_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> close_failures_;  // guarded by mu_
  };

  class WriterHandle final : public DBTX {
   public:
    explicit WriterHandle(DB* db) : db_(db) {}
    Result<std::int64_t> ExecContext(const base::Context& ctx, Statement sql,
                                     std::span<const Value> args) override;
    Result<StatementInfo> PrepareContext(const base::Context& ctx, Statement sql) override;
    Status QueryContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                        const RowVisitor& visit) override;
    Status QueryRowContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                           const RowVisitor& visit) override;

   private:
    DB* db_;
  };

  DB(std::string path, std::unique_ptr<Conn> writer, int readers, int reader_cache_kib, std::int64_t reader_map_bytes,
     std::shared_ptr<const base::Clock> clock, CheckpointOptions checkpoint,
     std::function<void()> on_write_queued);

  using WriteCallback = Status (*)(void*, Tx&);
  Status WriteImpl(const base::Context& ctx, WriteCallback callback, void* fn);
  using ReadCallback = Status (*)(void*, DBTX&);
  Status ReadImpl(const base::Context& ctx, ReadCallback callback, void* fn);
  // The leader's part of a write, with the writer held and the
  // transaction begun: runs the requests claimed into batch_, and those
  // it claims meanwhile, then ends the transaction, leaving each
  // request's outcome in it.
  void RunWrites(Conn& conn);

  // Takes the writer for the calling thread, waiting while another holds
  // it or the log is at its cap; fails when the context ends first, when
  // the handle is closed, when the log stays at its cap, or when the
  // calling thread already holds it (inside Write).
  Result<Conn*> AcquireWriter(const base::Context& ctx);
  void ReleaseWriter();

  std::string path_;
  std::unique_ptr<Conn> writer_conn_;
  WriterLock write_mu_;
  // Checkpoints the log off the writer's path; when it cannot start, the
  // writer checkpoints on its own commits as SQLite does by default.
  std::unique_ptr<Checkpointer> checkpointer_;
  // The thread holding the writer, for telling a nested use from a wait.
  // Write takes and releases the writer on one thread, so this is exact.
  std::atomic<std::thread::id> write_owner_;
  std::atomic<std::uint64_t> write_generation_{0};
  WriteQueue write_queue_;
  // The requests of the batch under way, and those of them whose work its
  // transaction keeps; only the writer's holder uses them.
  std::vector<WriteRequest*> batch_;
  std::vector<WriteRequest*> kept_;
  bool closed_ = false;
  ObserverSlot observers_;
  ReaderPool reader_;
  WriterHandle writer_{this};
};

// Opens the database file "kestramar.db" in `data_dir` (created when
// missing) with OpenFile.
Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const std::string& data_dir,
                                 const Options& options = {});
// Opens the database file at `path` by its plain name, applies every
// pending migration on the writer and sets up the read-only pool. Fails
// with "open database: ..." when the file cannot be opened, with the
// migration's failure ("migrations: ..." or "migrate: ...") when the schema
// cannot be brought up to date; nothing is left open on failure.
Result<std::unique_ptr<DB>> OpenFile(const base::Context& ctx, const std::string& path,
                                     const Options& options = {});

}  // namespace kestramar::db
