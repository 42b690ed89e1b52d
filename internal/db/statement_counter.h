#pragma once
// StatementCounter: a StatementObserver for tests that check how many
// statements an operation runs.
//
//   auto counter = std::make_shared<db::StatementCounter>();
//   db.SetStatementObserver(counter);
//   ... the operation ...
//   EXPECT_EQ(counter->Count(), 3u);
//
// Transaction control (BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) and the
// statements of triggers are left out of Statements() and Count(): they are
// the same for every write, or part of the statement that fired them.

#include <cctype>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/conn.h"

namespace kestramar::db {

class StatementCounter final : public StatementObserver {
 public:
  void OnStatement(std::string_view sql) override {
    std::lock_guard lock(mu_);
    all_.emplace_back(sql);
  }

  // The statements of the operations, in the order they started.
  std::vector<std::string> Statements() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& sql : all_)
      if (!Bookkeeping(sql)) out.push_back(sql);
    return out;
  }
  std::size_t Count() const { return Statements().size(); }
  // Everything reported, transaction control and triggers included.
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    all_.clear();
  }

  // Whether `sql` is transaction control or a trigger's comment.
  static bool Bookkeeping(std::string_view sql) {
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
    if (sql.starts_with("--")) return true;
    std::string word;
    for (char c : sql) {
      if (!std::isalpha(static_cast<unsigned char>(c))) break;
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return word == "BEGIN" || word == "COMMIT" || word == "END" || word == "ROLLBACK" ||
           word == "SAVEPOINT" || word == "RELEASE";
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> all_;  // guarded by mu_
};

}  // namespace kestramar::db
