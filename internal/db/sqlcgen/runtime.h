#pragma once
// The small typed helpers the generated statement methods are written in:
// binding values in parameter order and reading result columns into record
// fields. Included only by the generated group files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/dbtx.h"
#include "platform/base/result.h"

namespace kestramar::sqlcgen::rt {

using base::Status;

// Binding: text as text, integers as integers, an absent optional as NULL, a
// byte sequence as a BLOB of its length (absent: NULL), an untyped value as
// what it holds.
inline db::Value Bind(std::string_view v) { return db::Value(std::string(v)); }
inline db::Value Bind(const std::string& v) { return db::Value(v); }
inline db::Value Bind(std::int64_t v) { return db::Value(v); }
inline db::Value Bind(const std::optional<std::string>& v) { return db::ToValue(v); }
inline db::Value Bind(const std::optional<std::int64_t>& v) { return db::ToValue(v); }
inline db::Value Bind(const db::Untyped& v) { return db::ToValue(v); }
// Bytes and optional text share a type; a Bytes field is bound through this.
struct AsBlob {
  const db::Bytes& v;
};
inline db::Value Bind(AsBlob b) { return db::ToBlobValue(b.v); }

// The row must have exactly the columns the record expects; reading past
// the last column is undefined in the database library.
Status Columns(const db::Row& row, int want);
// A NULL in a column whose field cannot be absent.
Status NullColumn(int column);

inline Status Read(const db::Row& row, int c, std::string& out) {
  if (row.IsNull(c)) return NullColumn(c);
  out = row.Text(c);
  return base::Ok();
}
inline Status Read(const db::Row& row, int c, std::int64_t& out) {
  if (row.IsNull(c)) return NullColumn(c);
  out = row.Int(c);
  return base::Ok();
}
inline Status Read(const db::Row& row, int c, std::optional<std::string>& out) {
  out = row.OptText(c);
  return base::Ok();
}
inline Status Read(const db::Row& row, int c, std::optional<std::int64_t>& out) {
  out = row.OptInt(c);
  return base::Ok();
}
// A byte sequence reads NULL and a zero-length BLOB alike as present and
// empty.
struct IntoBlob {
  db::Bytes& v;
};
inline Status Read(const db::Row& row, int c, IntoBlob out) {
  out.v = row.Blob(c);
  return base::Ok();
}

}  // namespace kestramar::sqlcgen::rt
