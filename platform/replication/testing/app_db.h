#pragma once
// Tests only: the application's side of a replicated database file, over
// SQLite itself, and ways to read a file back (a restored copy, say) to
// compare it. Header-only, so that it links into no production target.

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestramar::replication::testing {

// The application's own connection, as the server would hold it: WAL mode,
// a long busy wait.
class AppDb {
 public:
  explicit AppDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("open " + path);
    }
    sqlite3_busy_timeout(db_, 10000);
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
  }
  ~AppDb() { sqlite3_close_v2(db_); }
  AppDb(const AppDb&) = delete;
  AppDb& operator=(const AppDb&) = delete;

  // Runs `sql` (one or more statements); throws on failure.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg + ": " + sql);
    }
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Every row of every table of the file at `path`, in a stable order: equal
// dumps mean equal content.
inline std::string Dump(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string out;
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_schema ORDER BY name", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    out += std::string(name) + ": " + (sql ? sql : "") + "\n";
    if (sql && std::string_view(sql).starts_with("CREATE TABLE")) tables.push_back(name);
  }
  sqlite3_finalize(st);
  for (const auto& t : tables) {
    sqlite3_prepare_v2(db, ("SELECT * FROM \"" + t + "\" ORDER BY 1").c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* v = static_cast<const char*>(sqlite3_column_blob(st, i));
        out.append(v ? v : "NULL", v ? sqlite3_column_bytes(st, i) : 4);
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Runs `sql` on the file at `path`, read-only, and hands its first row, if
// any, to `read`.
template <class Read>
void ReadFirstRow(const std::string& path, const std::string& sql, Read read) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (sqlite3_step(st) == SQLITE_ROW) read(st);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The first column of the first row of `sql` on the file at `path`, as text
// ("" for NULL or no row) and as an integer (-1 for no row).
inline std::string QueryText(const std::string& path, const std::string& sql) {
  std::string v;
  ReadFirstRow(path, sql, [&v](sqlite3_stmt* st) {
    if (const auto* t = sqlite3_column_text(st, 0)) v = reinterpret_cast<const char*>(t);
  });
  return v;
}
inline std::int64_t QueryInt(const std::string& path, const std::string& sql) {
  std::int64_t v = -1;
  ReadFirstRow(path, sql, [&v](sqlite3_stmt* st) { v = sqlite3_column_int64(st, 0); });
  return v;
}

}  // namespace kestramar::replication::testing
