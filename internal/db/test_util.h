#pragma once
// Helpers for the package's tests: a temporary directory per test and short
// ways to run SQL on a connection.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/conn.h"

namespace kestramar::db::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kmdb-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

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

inline std::unique_ptr<Conn> MustOpenConn(const std::string& path) {
  auto conn = Conn::Open(path, ConnRole::kWriter);
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return nullptr;
  }
  return std::move(*conn);
}

}  // namespace kestramar::db::testing
