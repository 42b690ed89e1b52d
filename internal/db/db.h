#pragma once
// The database handle: one SQLite file opened as a single writer connection
// and a pool of read-only connections, with the schema brought up to date
// before anything else may touch it.
//
//   auto db = db::Open(ctx, data_dir);        // "kestramar.db" in data_dir
//   db.value()->Reader()                      // reads outside a write
//   auto tx = db.value()->BeginImmediate(ctx) // one serialised write
//   tx->ExecContext(...); tx->Commit();
//
// Every call may block (locks, disk); callers run them on a worker pool.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/conn.h"
#include "internal/db/dbtx.h"

namespace kestramar::db {

inline constexpr std::string_view kFileName = "kestramar.db";

struct Options {
  // Size of the read-only pool; 0 sizes it by the machine's processors.
  int reader_connections = 0;
};

// The read-only pool's size for a machine with `processors` logical
// processors: as many connections, but at least 2 and at most 8.
int ReaderPoolSize(unsigned processors);

class DB;
class Checkpointer;

// One write transaction on the writer connection, begun IMMEDIATE. It holds
// the writer for its whole life; destroying it without Commit rolls it back.
class Tx final : public DBTX {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx() override;

  // Commits; when the commit fails the transaction is rolled back. Either
  // way the writer is released.
  Status Commit();
  // Rolls back and releases the writer. Rolling back an ended transaction
  // is a no-op.
  Status Rollback();
  bool open() const { return conn_ != nullptr; }

  Result<std::int64_t> ExecContext(const base::Context& ctx, std::string_view sql,
                                   std::span<const Value> args) override;
  Result<StatementInfo> PrepareContext(const base::Context& ctx, std::string_view sql) override;
  Status QueryContext(const base::Context& ctx, std::string_view sql, std::span<const Value> args,
                      const RowVisitor& visit) override;
  Status QueryRowContext(const base::Context& ctx, std::string_view sql, std::span<const Value> args,
                         const RowVisitor& visit) override;

 private:
  friend class DB;
  Tx(DB* db, Conn* conn) : db_(db), conn_(conn) {}
  void Release();

  DB* db_ = nullptr;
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
  // Waits for the writer and begins a transaction with "BEGIN IMMEDIATE".
  Result<Tx> BeginImmediate(const base::Context& ctx);
  // Writes a consistent copy of the last committed state to `dest`
  // (created when missing, its content replaced), from one reader
  // connection, while writes go on.
  Status Backup(const base::Context& ctx, const std::string& dest);
  // Closes the read-only pool, then the writer; their failures are joined,
  // one per line. Later use fails.
  Status Close();

  int ReaderLimit() const { return reader_.limit(); }

 private:
  friend Result<std::unique_ptr<DB>> OpenFile(const base::Context&, const std::string&, const Options&);
  friend class Tx;

  class ReaderPool final : public DBTX {
   public:
    ReaderPool(std::string path, int limit) : path_(std::move(path)), limit_(limit) {}
    int limit() const { return limit_; }
    // A connection for one use; back in the pool when the lease ends.
    class Lease {
     public:
      Lease(ReaderPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
      Lease(Lease&&) noexcept = default;
      Lease& operator=(Lease&&) noexcept = delete;
      ~Lease();
      Conn& operator*() const { return *conn_; }
      Conn* operator->() const { return conn_.get(); }

     private:
      ReaderPool* pool_;
      std::unique_ptr<Conn> conn_;
    };
    Result<Lease> Acquire(const base::Context& ctx);
    Status Close();

    Result<std::int64_t> ExecContext(const base::Context& ctx, std::string_view sql,
                                     std::span<const Value> args) override;
    Result<StatementInfo> PrepareContext(const base::Context& ctx, std::string_view sql) override;
    Status QueryContext(const base::Context& ctx, std::string_view sql, std::span<const Value> args,
                        const RowVisitor& visit) override;
    Status QueryRowContext(const base::Context& ctx, std::string_view sql, std::span<const Value> args,
                           const RowVisitor& visit) override;

   private:
    void Return(std::unique_ptr<Conn> conn);

    std::string path_;
    int limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Conn>> idle_;
    int open_ = 0;  // connections open, idle or leased
    bool closed_ = false;
    std::vector<std::string> close_failures_;
  };

  class WriterHandle final : public DBTX {
   public:
    explicit WriterHandle(DB* db) : db_(db) {}
    Result<std::int64_t> ExecContext(const base::Context& ctx, std::string_view sql,
                                     std::span<const Value> args) override;
    Result<StatementInfo> PrepareContext(const base::Context& ctx, std::string_view sql) override;
    Status QueryContext(const base::Context& ctx, std::string_view sql, std::span<const Value> args,
                        const RowVisitor& visit) override;
    Status QueryRowContext(const base::Context& ctx, std::string_view sql, std::span<const Value> args,
                           const RowVisitor& visit) override;

   private:
    DB* db_;
  };

  DB(std::string path, std::unique_ptr<Conn> writer, int readers);

  // Takes the writer for the calling thread, waiting while another holds
  // it; fails when the context ends first, when the handle is closed, or
  // when the calling thread already holds it (an open Tx).
  Result<Conn*> AcquireWriter(const base::Context& ctx);
  void ReleaseWriter();

  std::string path_;
  std::unique_ptr<Conn> writer_conn_;
  std::timed_mutex write_mu_;
  // Checkpoints the log off the writer's path; when it cannot start, the
  // writer checkpoints on its own commits as SQLite does by default.
  std::unique_ptr<Checkpointer> checkpointer_;
  // The thread holding the writer, for telling a nested use from a wait.
  std::atomic<std::thread::id> write_owner_;
  bool closed_ = false;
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
