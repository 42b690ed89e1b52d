#pragma once
// Conn: one SQLite connection with its settings applied and a cache of
// prepared statements keyed by statement text, or for the generated ones
// by their place in the query layer. A Conn is used by one task at
// a time; the reader pool and the writer hand connections out exclusively.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/db/dbtx.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestramar::db {

// The SQLite result code behind a database failure, attached as its payload.
struct SqliteError {
  int code = 0;  // extended result code
};
// The extended result code of a failure that came from SQLite, else 0.
int SqliteCode(const base::Failure& failure);

// Sees the text of each statement a connection starts (SQLite's statement
// trace), for tests that count what an operation runs; a statement of a
// trigger arrives as an SQL comment naming the trigger. Called on the
// thread that runs the statement, so possibly on many at once.
class StatementObserver {
 public:
  virtual ~StatementObserver() = default;
  virtual void OnStatement(std::string_view sql) = 0;
};

enum class ConnRole {
  kWriter,  // read-write
  kReader,  // every write statement is refused (query_only)
};

class Conn final : public DBTX {
 public:
  // Opens the file at `path` by its plain name (never as a URI), creating it
  // when missing, and applies the connection settings in order: foreign keys
  // on, busy timeout 10 s, WAL journal, synchronous NORMAL, temporary storage
  // in memory, and for readers query_only; then, when `cache_kib` is
  // positive, a page cache of that many KiB in place of SQLite's default,
  // and when `map_bytes` is positive, a memory mapping of up to that much of
  // the file (SQLite's mmap_size), read in place of read calls.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, ConnRole role, int cache_kib = 0,
                                            std::int64_t map_bytes = 0);

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Finalises the cached statements and closes the connection; later calls
  // fail. Closing twice is a no-op. Fails while statements prepared on
  // handle() are still open; SQLite then closes the connection once the
  // last of them is finalised. The destructor closes too, dropping that
  // failure.
  Status Close();

  Result<std::int64_t> ExecContext(const base::Context& ctx, Statement sql,
                                   std::span<const Value> args) override;
  Result<StatementInfo> PrepareContext(const base::Context& ctx, Statement sql) override;
  Status QueryContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                      const RowVisitor& visit) override;
  Status QueryRowContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                         const RowVisitor& visit) override;

  // Runs every statement of `sql` in turn, without caching them (scripts,
  // pragmas).
  Status ExecScript(const base::Context& ctx, std::string_view sql);
  // Runs one statement without arguments through the statement cache: the
  // transaction control of every write ("BEGIN IMMEDIATE", "COMMIT",
  // "ROLLBACK") is parsed once per connection.
  Status Exec(const base::Context& ctx, std::string_view sql);

  // Whether a transaction is open on the connection.
  bool InTransaction() const;
  ConnRole role() const { return role_; }
  sqlite3* handle() const { return db_; }

  // Reports the statements started from now on to `observer` (none when
  // null), recording `version` as the observer's version.
  void Observe(std::shared_ptr<StatementObserver> observer, std::uint64_t version);
  std::uint64_t observed_version() const { return observed_version_; }

 private:
  Conn(sqlite3* db, ConnRole role) : db_(db), role_(role) {}

  // Interrupts the connection's statements when a context ends (conn.cpp).
  class InterruptGuard;
  // SQLite's progress handler: arms the innermost open guard.
  static int OnProgress(void* conn);

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A prepared statement for `sql`: the cached one, or a fresh one owned by
  // the caller when the cached one is busy (a nested walk of the same text).
  struct Prepared;
  Result<Prepared> Prepare(Statement sql);
  Status Bind(sqlite3_stmt* stmt, std::span<const Value> args);
  base::Failure Error(int rc) const;
  // The failure of a step: the context's own failure when it ended.
  base::Failure StepError(const base::Context& ctx, int rc) const;

  sqlite3* db_;
  ConnRole role_;
  std::shared_ptr<StatementObserver> observer_;
  std::uint64_t observed_version_ = 0;
  std::unordered_map<std::string, sqlite3_stmt*, StringHash, std::equal_to<>> cache_;
  // The placed statements, by group and index (see Statement).
  std::vector<std::vector<sqlite3_stmt*>> placed_;
  // The innermost statement call under way, if any (used on the
  // connection's own thread only).
  InterruptGuard* guard_ = nullptr;
};

}  // namespace kestramar::db
