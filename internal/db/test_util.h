#pragma once
// Helpers for tests over the database: a temporary directory per test,
// short ways to run SQL on a connection, and plain-SQL rows that fixtures
// seed so that their tests do not depend on unrelated statements.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/conn.h"
#include "platform/base/testing/signals.h"
#include "platform/base/testing/temp_dir.h"

namespace kestramar::db::testing {

// A fresh directory, removed with everything in it at the end of the test.
using base::testutil::TempDir;
// Counts what other threads signal, for tests that wait for the n-th time.
using base::testutil::Signals;

// The value of a result, or a test failure at the caller's line (the test
// stops there: the exception is reported by the test runner).
template <class T>
T Must(base::Result<T> r, std::source_location loc = std::source_location::current()) {
  if (!r) {
    ADD_FAILURE_AT(loc.file_name(), loc.line()) << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  return std::move(*r);
}
inline void Must(base::Status s, std::source_location loc = std::source_location::current()) {
  if (!s) {
    ADD_FAILURE_AT(loc.file_name(), loc.line()) << s.error().message();
    throw std::runtime_error(s.error().message());
  }
}

// Runs `sql` (one or more statements) and fails the test on error.
inline void MustExec(DBTX& db, std::string_view sql, std::vector<Value> args = {}) {
  auto ctx = base::Context::Background();
  if (args.empty()) {
    if (auto* conn = dynamic_cast<Conn*>(&db)) {
      auto st = conn->ExecScript(ctx, sql);
      ASSERT_TRUE(st) << st.error().message() << "\n" << sql;
      return;
    }
  }
  auto r = db.ExecContext(ctx, sql, args);
  ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
}

// The failure text of `sql`, or nullopt when it succeeds.
inline std::optional<std::string> ExecError(DBTX& db, std::string_view sql, std::vector<Value> args = {}) {
  auto r = db.ExecContext(base::Context::Background(), sql, args);
  if (r) return std::nullopt;
  return r.error().message();
}

// The first column of every row, as text ("NULL" for NULL).
inline std::vector<std::string> Column(DBTX& db, std::string_view sql, std::vector<Value> args = {}) {
  std::vector<std::string> out;
  auto st = db.QueryContext(base::Context::Background(), sql, args, [&](const Row& row) -> Status {
    out.push_back(row.IsNull(0) ? "NULL" : row.Text(0));
    return base::Ok();
  });
  EXPECT_TRUE(st) << st.error().message() << "\n" << sql;
  return out;
}

// The first column of the first row, as text ("NULL" for NULL, "" for no row).
inline std::string Scalar(DBTX& db, std::string_view sql, std::vector<Value> args = {}) {
  auto col = Column(db, sql, std::move(args));
  return col.empty() ? std::string() : col.front();
}

// Every row of `sql` with its columns joined by "|".
inline std::vector<std::string> Rows(DBTX& db, std::string_view sql, std::vector<Value> args = {}) {
  std::vector<std::string> out;
  auto st = db.QueryContext(base::Context::Background(), sql, args, [&](const Row& row) -> Status {
    std::string line;
    for (int c = 0; c < row.ColumnCount(); ++c) {
      if (c) line += "|";
      line += row.IsNull(c) ? "NULL" : row.Text(c);
    }
    out.push_back(line);
    return base::Ok();
  });
  EXPECT_TRUE(st) << st.error().message() << "\n" << sql;
  return out;
}

// The integer of the first column of the one row `sql` yields; a failure
// (no row included) stops the test.
inline std::int64_t MustInt(DBTX& db, std::string_view sql, std::vector<Value> args = {},
                            std::source_location loc = std::source_location::current()) {
  std::int64_t out = 0;
  Must(db.QueryRowContext(base::Context::Background(), sql, args,
                          [&](const Row& r) -> Status {
                            out = r.Int(0);
                            return base::Ok();
                          }),
       loc);
  return out;
}

// Seed rows. An organisation "org-<slug>", and its id.
inline std::string InsertOrg(DBTX& db, const std::string& slug, const std::string& status = "active") {
  const std::string id = "org-" + slug;
  Must(db.ExecContext(base::Context::Background(),
                      "INSERT INTO orgs (id, name, slug, status, created_at, updated_at) "
                      "VALUES (?1, ?2, ?3, ?4, 1, 1)",
                      std::vector<Value>{id, "Org " + slug, slug, status}));
  return id;
}
// A local account of `org` with the role 'user'.
inline void InsertUser(DBTX& db, const std::string& id, const std::string& org, const std::string& email,
                       const std::string& name, const std::string& status = "active") {
  Must(db.ExecContext(base::Context::Background(),
                      "INSERT INTO users (id, org_id, issuer, subject, email, name, status, org_role, created_at, "
                      "updated_at) VALUES (?1, ?2, '', ?1, ?3, ?4, ?5, 'user', 1, 1)",
                      std::vector<Value>{id, org, email, name, status}));
}
inline void InsertTeam(DBTX& db, const std::string& id, const std::string& org, const std::string& name) {
  Must(db.ExecContext(base::Context::Background(),
                      "INSERT INTO teams (id, org_id, name, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)",
                      std::vector<Value>{id, org, name}));
}

inline std::unique_ptr<Conn> MustOpenConn(const std::string& path) {
  auto conn = Conn::Open(path, ConnRole::kWriter);
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return nullptr;
  }
  return std::move(*conn);
}

// The table of numbered rows that the tests of the log write into.
inline constexpr std::string_view kRowsTable = "CREATE TABLE t (n INTEGER PRIMARY KEY, data BLOB NOT NULL)";

// A fresh database file with a writer connection and the table of
// numbered rows.
struct RowsFile {
  TempDir dir;
  std::string path = dir.File("t.db");
  std::unique_ptr<Conn> writer = Must(Conn::Open(path, ConnRole::kWriter));
  RowsFile() { MustExec(*writer, kRowsTable); }
};

}  // namespace kestramar::db::testing
