#pragma once
// DBTX: the handle abstraction the query layer runs its statements on. The
// read-only pool, the single writer connection and an open transaction all
// implement it. Statements are prepared once per connection and cached.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::db {

using base::Result;
using base::Status;

// A byte sequence that tells absent (bound as NULL) from present and empty
// (bound as a zero-length BLOB). Reads give a present value, empty for NULL.
using Bytes = std::optional<std::string>;

// A parameter whose type the statement leaves open: absent (NULL), integer or text.
using Untyped = std::variant<std::monostate, std::int64_t, std::string>;

// One bound value. Text and BLOB are told apart by the alternative. The
// references bind what they point at without a copy: it must outlive the
// call they are passed to (the generated statements bind their arguments
// so).
struct Blob {
  std::string data;
};
struct TextRef {
  std::string_view text;
};
struct BlobRef {
  std::string_view data;
};
using Value = std::variant<std::monostate, std::int64_t, std::string, Blob, TextRef, BlobRef>;

inline Value ToValue(std::int64_t v) { return v; }
inline Value ToValue(std::string v) { return Value(std::move(v)); }
inline Value ToValue(std::string_view v) { return Value(std::string(v)); }
inline Value ToValue(const char* v) { return Value(std::string(v)); }
inline Value ToValue(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
inline Value ToValue(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }
inline Value ToBlobValue(const Bytes& v) { return v ? Value(Blob{*v}) : Value(); }
inline Value ToValue(const Untyped& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return Value();
}

// The current row of a walk. Columns are numbered from 0 in select order.
class Row {
 public:
  virtual ~Row() = default;
  virtual int ColumnCount() const = 0;
  virtual bool IsNull(int column) const = 0;
  virtual std::int64_t Int(int column) const = 0;
  virtual std::string Text(int column) const = 0;
  virtual std::string Blob(int column) const = 0;  // empty for NULL
  std::optional<std::string> OptText(int column) const {
    return IsNull(column) ? std::nullopt : std::optional<std::string>(Text(column));
  }
  std::optional<std::int64_t> OptInt(int column) const {
    return IsNull(column) ? std::nullopt : std::optional<std::int64_t>(Int(column));
  }
  // The text of a column, valid until the walk moves on; nothing for NULL.
  // One look at the column where IsNull and Text take two.
  virtual std::optional<std::string_view> TextView(int column) const {
    if (IsNull(column)) return std::nullopt;
    view_ = Text(column);
    return std::string_view(view_);
  }

 private:
  mutable std::string view_;
};

// Called once per result row; a failure stops the walk and is returned.
using RowVisitor = std::function<Status(const Row&)>;

// What preparing a statement tells about it.
struct StatementInfo {
  int parameter_count = 0;           // highest parameter number
  std::vector<std::string> columns;  // result column names (aliases as written)
  // Per result column, where the database can tell: origin table and column
  // and the column's declared type; empty for expressions.
  std::vector<std::string> origin_tables;
  std::vector<std::string> origin_columns;
  std::vector<std::string> declared_types;
  bool read_only = false;
};

// A statement's text and, for the generated statements, their place in the
// query layer: group and index within it, both from 1. Connections cache a
// placed statement in a table by that place and look any other up by its
// text. Any text converts, unplaced.
struct Statement {
  constexpr Statement(std::string_view text) : sql(text) {}  // NOLINT: implicit on purpose
  constexpr Statement(const char* text) : sql(text) {}         // NOLINT
  Statement(const std::string& text) : sql(text) {}            // NOLINT
  constexpr Statement(std::string_view text, std::uint16_t group_no, std::uint16_t index_no)
      : sql(text), group(group_no), index(index_no) {}
  bool placed() const { return group != 0 && index != 0; }

  std::string_view sql;
  std::uint16_t group = 0;
  std::uint16_t index = 0;
};

// The distinguished failure of a one-row read that yields no row.
inline const base::FailureKind kNoRows{"sql: no rows in result set"};

class DBTX {
 public:
  virtual ~DBTX() = default;
  // Runs the statement and returns the number of rows it changed.
  virtual Result<std::int64_t> ExecContext(const base::Context& ctx, Statement sql,
                                           std::span<const Value> args) = 0;
  // Prepares the statement without running it.
  virtual Result<StatementInfo> PrepareContext(const base::Context& ctx, Statement sql) = 0;
  // Runs the statement and visits every row; the cursor is released on every
  // way out, also when the visitor fails.
  virtual Status QueryContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                              const RowVisitor& visit) = 0;
  // Runs the statement and visits its first row only; kNoRows when it yields none.
  virtual Status QueryRowContext(const base::Context& ctx, Statement sql, std::span<const Value> args,
                                 const RowVisitor& visit) = 0;
};

}  // namespace kestramar::db
