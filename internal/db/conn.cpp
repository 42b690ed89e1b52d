#include "internal/db/conn.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <optional>

#include "internal/db/vfs.h"

namespace kestramar::db {

namespace {

// Resets a statement and clears its bindings on every way out.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~ResetOnExit() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// The current row of a statement. Each read takes the column's value once
// (sqlite3_column_value) and reads it through the value calls, which skip
// the statement checks the column calls repeat on every one (its lock, the
// range check, the allocation check): a record of a few dozen columns takes
// that for each field. SQLite calls such a value unprotected; that makes
// no difference here, as the connection has no mutex of its own (it is
// opened with SQLITE_OPEN_NOMUTEX and used by one task at a time). A text
// is read as the column calls read it: a NULL pointer is NULL (or, as
// there, no memory for a conversion).
class StmtRow final : public Row {
 public:
  explicit StmtRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int ColumnCount() const override { return sqlite3_column_count(stmt_); }
  bool IsNull(int column) const override { return sqlite3_value_type(Value(column)) == SQLITE_NULL; }
  std::int64_t Int(int column) const override { return sqlite3_value_int64(Value(column)); }
  std::string Text(int column) const override {
    auto text = TextView(column);
    return text ? std::string(*text) : std::string();
  }
  std::optional<std::string_view> TextView(int column) const override {
    sqlite3_value* v = Value(column);
    const unsigned char* p = sqlite3_value_text(v);
    if (!p) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v)));
  }
  std::string Blob(int column) const override {
    sqlite3_value* v = Value(column);
    const void* p = sqlite3_value_blob(v);
    int n = sqlite3_value_bytes(v);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
  }

 private:
  sqlite3_value* Value(int column) const { return sqlite3_column_value(stmt_, column); }
  sqlite3_stmt* stmt_;
};

// Whether `s` holds nothing but blanks, semicolons and comments.
bool OnlyBlanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == ';') {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      std::size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (s.substr(i, 2) == "/*") {
      std::size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) return false;
      i = close + 2;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<base::Failure> ContextError(const base::Context& ctx) { return ctx.Err(); }

// A present empty text is the empty string, never NULL.
int BindText(sqlite3_stmt* stmt, int n, std::string_view s) {
  return sqlite3_bind_text64(stmt, n, s.empty() ? "" : s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// A present empty byte sequence is a zero-length BLOB, never NULL.
int BindBlob(sqlite3_stmt* stmt, int n, std::string_view b) {
  return b.empty() ? sqlite3_bind_zeroblob(stmt, n, 0) : sqlite3_bind_blob64(stmt, n, b.data(), b.size(), SQLITE_STATIC);
}

}  // namespace

// Interrupts the statements running on the connection when the context is
// cancelled, while the guard lives. Most statements end within a few
// hundred steps of the virtual machine, so the guard registers with the
// context only once its statement has run kArmAfterSteps of them (SQLite's
// progress handler, on the statement's own thread); a context that ended
// before that is seen then, as the registration runs the interrupt at
// once, and one that had ended before the statement began is refused by
// the caller. A statement that ends sooner runs to its end as it would
// have if the cancellation had come just after it. A walk is armed at its
// first row, since its visitor runs between steps.
//
// The guard's end is synchronised with a cancellation running on another
// thread: the registration ends with the guard and first waits for a
// callback under way, so no interrupt lands after the guard, on a later
// statement. Guards nest (a walk that runs a statement on the same
// connection); the innermost is the one armed, and an interrupt stops
// every statement running on the connection (SQLite ignores one that comes
// when none is running).
class Conn::InterruptGuard {
 public:
  static constexpr int kArmAfterSteps = 1000;

  InterruptGuard(const base::Context& ctx, Conn& conn) : ctx_(ctx), conn_(conn), outer_(conn.guard_) {
    conn.guard_ = this;
  }
  ~InterruptGuard() {
    registration_ = base::Context::Registration();
    conn_.guard_ = outer_;
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  void Arm() {
    if (armed_) return;
    armed_ = true;
    // The callback holds nothing but the handle, so it is stored without
    // an allocation of its own.
    registration_ = ctx_.OnCancel([db = conn_.db_] { sqlite3_interrupt(db); });
  }

 private:
  const base::Context& ctx_;
  Conn& conn_;
  InterruptGuard* outer_;
  bool armed_ = false;
  base::Context::Registration registration_;
};

int Conn::OnProgress(void* conn) {
  if (InterruptGuard* guard = static_cast<Conn*>(conn)->guard_) guard->Arm();
  return 0;  // go on; an interrupt, when one comes, stops the statement
}

int SqliteCode(const base::Failure& failure) {
  const SqliteError* e = failure.As<SqliteError>();
  return e ? e->code : 0;
}

struct Conn::Prepared {
  sqlite3_stmt* stmt = nullptr;
  bool owned = false;  // finalise after use
};

void Conn::Observe(std::shared_ptr<StatementObserver> observer, std::uint64_t version) {
  observer_ = std::move(observer);
  observed_version_ = version;
  if (!observer_) {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    return;
  }
  sqlite3_trace_v2(
      db_, SQLITE_TRACE_STMT,
      [](unsigned type, void* observer, void*, void* sql) -> int {
        if (type == SQLITE_TRACE_STMT && sql) static_cast<StatementObserver*>(observer)->OnStatement(static_cast<const char*>(sql));
        return 0;
      },
      observer_.get());
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, ConnRole role, int cache_kib,
                                         std::int64_t map_bytes) {
  sqlite3* raw = nullptr;
  // No SQLITE_OPEN_URI: the path is a plain file name whatever it holds.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, VfsName());
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    int code = raw ? sqlite3_extended_errcode(raw) : rc;
    sqlite3_close(raw);
    return base::Fail(base::Failure::WithPayload(msg, SqliteError{code}));
  }
  std::unique_ptr<Conn> conn(new Conn(raw, role));
  sqlite3_progress_handler(raw, InterruptGuard::kArmAfterSteps, &Conn::OnProgress, conn.get());
  auto ctx = base::Context::Background();
  std::string settings =
      "PRAGMA foreign_keys = 1;"
      "PRAGMA busy_timeout = 10000;"
      "PRAGMA journal_mode = WAL;"
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA temp_store = MEMORY;";
  if (role == ConnRole::kReader) settings += "PRAGMA query_only = 1;";
  if (cache_kib > 0) settings += fmt::format("PRAGMA cache_size = -{};", cache_kib);
  if (map_bytes > 0) settings += fmt::format("PRAGMA mmap_size = {};", map_bytes);
  if (auto st = conn->ExecScript(ctx, settings); !st) {
    if (auto closed = conn->Close(); !closed) {
      return base::Fail(fmt::format("{}\nclose: {}", st.error().message(), closed.error().message()));
    }
    return base::Fail(st.error());
  }
  return conn;
}

Conn::~Conn() {
  base::IgnoreFailure(Close(), "owners that want the failure call Close; SQLite closes a connection whose "
                               "statements are still open once they end");
}

Status Conn::Close() {
  if (!db_) return base::Ok();
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  for (auto& group : placed_) {
    for (sqlite3_stmt* stmt : group) sqlite3_finalize(stmt);
  }
  placed_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Failure f = Error(rc);
    // Statements still open elsewhere: let SQLite close once they end.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return base::Fail(f);
  }
  db_ = nullptr;
  return base::Ok();
}

base::Failure Conn::Error(int rc) const {
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  if (code == SQLITE_OK) code = rc;
  return base::Failure::WithPayload(std::move(msg), SqliteError{code});
}

base::Failure Conn::StepError(const base::Context& ctx, int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto e = ContextError(ctx)) return *e;
  }
  return Error(rc);
}

bool Conn::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Result<Conn::Prepared> Conn::Prepare(Statement st) {
  if (!db_) return base::Fail("sql: database is closed");
  const std::string_view sql = st.sql;
  sqlite3_stmt** slot = nullptr;
  if (st.placed()) {
    if (placed_.size() < st.group) placed_.resize(st.group);
    auto& group = placed_[st.group - 1];
    if (group.size() < st.index) group.resize(st.index, nullptr);
    slot = &group[st.index - 1];
  } else if (auto it = cache_.find(sql); it != cache_.end()) {
    slot = &it->second;
  }
  if (slot && *slot) {
    if (!sqlite3_stmt_busy(*slot)) return Prepared{*slot, false};
    // The cached statement is in the middle of a walk: use a fresh one.
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
    if (rc != SQLITE_OK) return base::Fail(Error(rc));
    return Prepared{stmt, true};
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              &tail);
  if (rc != SQLITE_OK) return base::Fail(Error(rc));
  if (!stmt) return base::Fail("sql: empty statement");
  // Only one statement per call: trailing text other than blanks and
  // semicolons would silently be ignored.
  if (!OnlyBlanks(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
    sqlite3_finalize(stmt);
    return base::Fail("sql: more than one statement in one call");
  }
  if (slot) {
    *slot = stmt;
  } else {
    cache_.emplace(std::string(sql), stmt);
  }
  return Prepared{stmt, false};
}

// The values are bound without a copy: `args` outlives every step of the
// statement, and the bindings are cleared before the call that bound them
// returns.
Status Conn::Bind(sqlite3_stmt* stmt, std::span<const Value> args) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(want) != args.size()) {
    return base::Fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = args[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    int n = i + 1;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, n);
    } else if (auto* iv = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, n, *iv);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      rc = BindText(stmt, n, *s);
    } else if (auto* t = std::get_if<TextRef>(&v)) {
      rc = BindText(stmt, n, t->text);
    } else if (auto* b = std::get_if<db::Blob>(&v)) {
      rc = BindBlob(stmt, n, b->data);
    } else {
      rc = BindBlob(stmt, n, std::get<BlobRef>(v).data);
    }
    if (rc != SQLITE_OK) return base::Fail(Error(rc));
  }
  return base::Ok();
}

Result<std::int64_t> Conn::ExecContext(const base::Context& ctx, Statement sql,
                                       std::span<const Value> args) {
  if (auto e = ContextError(ctx)) return base::Fail(*e);
  KM_ASSIGN_OR_RETURN(Prepared p, Prepare(sql));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(p.owned ? p.stmt : nullptr, sqlite3_finalize);
  ResetOnExit reset(p.stmt);
  KM_TRY(Bind(p.stmt, args));
  InterruptGuard interrupt(ctx, *this);
  int rc;
  while ((rc = sqlite3_step(p.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return base::Fail(StepError(ctx, rc));
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<StatementInfo> Conn::PrepareContext(const base::Context& ctx, Statement sql) {
  if (auto e = ContextError(ctx)) return base::Fail(*e);
  KM_ASSIGN_OR_RETURN(Prepared p, Prepare(sql));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(p.owned ? p.stmt : nullptr, sqlite3_finalize);
  StatementInfo info;
  info.parameter_count = sqlite3_bind_parameter_count(p.stmt);
  info.read_only = sqlite3_stmt_readonly(p.stmt) != 0;
  int n = sqlite3_column_count(p.stmt);
  auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
  for (int i = 0; i < n; ++i) {
    info.columns.push_back(text(sqlite3_column_name(p.stmt, i)));
#if defined(KM_SQLITE_COLUMN_METADATA)
    info.origin_tables.push_back(text(sqlite3_column_table_name(p.stmt, i)));
    info.origin_columns.push_back(text(sqlite3_column_origin_name(p.stmt, i)));
#else
    info.origin_tables.emplace_back();
    info.origin_columns.emplace_back();
#endif
    info.declared_types.push_back(text(sqlite3_column_decltype(p.stmt, i)));
  }
  return info;
}

Status Conn::QueryContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                          const RowVisitor& visit) {
  if (auto e = ContextError(ctx)) return base::Fail(*e);
  KM_ASSIGN_OR_RETURN(Prepared p, Prepare(sql));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(p.owned ? p.stmt : nullptr, sqlite3_finalize);
  ResetOnExit reset(p.stmt);
  KM_TRY(Bind(p.stmt, args));
  InterruptGuard interrupt(ctx, *this);
  StmtRow row(p.stmt);
  int rc;
  while ((rc = sqlite3_step(p.stmt)) == SQLITE_ROW) {
    // The visitor may take its time, between steps that the progress
    // handler never sees: from the first row on, a cancellation stops the
    // walk at its next step.
    interrupt.Arm();
    KM_TRY(visit(row));
  }
  if (rc != SQLITE_DONE) return base::Fail(StepError(ctx, rc));
  return base::Ok();
}

Status Conn::QueryRowContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                             const RowVisitor& visit) {
  if (auto e = ContextError(ctx)) return base::Fail(*e);
  KM_ASSIGN_OR_RETURN(Prepared p, Prepare(sql));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(p.owned ? p.stmt : nullptr, sqlite3_finalize);
  ResetOnExit reset(p.stmt);
  KM_TRY(Bind(p.stmt, args));
  InterruptGuard interrupt(ctx, *this);
  int rc = sqlite3_step(p.stmt);
  if (rc == SQLITE_DONE) return base::Fail(kNoRows);
  if (rc != SQLITE_ROW) return base::Fail(StepError(ctx, rc));
  StmtRow row(p.stmt);
  return visit(row);
}

Status Conn::Exec(const base::Context& ctx, std::string_view sql) {
  KM_TRY(ExecContext(ctx, sql, {}));
  return base::Ok();
}

Status Conn::ExecScript(const base::Context& ctx, std::string_view sql) {
  if (!db_) return base::Fail("sql: database is closed");
  InterruptGuard interrupt(ctx, *this);
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    if (auto e = ContextError(ctx)) return base::Fail(*e);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return base::Fail(StepError(ctx, rc));
    p = tail;
    if (!stmt) continue;  // blanks or comments only
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      base::Failure f = StepError(ctx, rc);
      sqlite3_finalize(stmt);
      return base::Fail(f);
    }
    sqlite3_finalize(stmt);
  }
  return base::Ok();
}

}  // namespace kestramar::db
