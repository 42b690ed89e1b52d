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
// what it holds. Text and bytes are bound by reference: the arguments
// outlive the statement call they are bound for.
inline db::Value Bind(std::string_view v) { return db::TextRef{v}; }
inline db::Value Bind(const std::string& v) { return db::TextRef{v}; }
inline db::Value Bind(std::int64_t v) { return db::Value(v); }
inline db::Value Bind(const std::optional<std::string>& v) { return v ? db::Value(db::TextRef{*v}) : db::Value(); }
inline db::Value Bind(const std::optional<std::int64_t>& v) { return db::ToValue(v); }
inline db::Value Bind(const db::Untyped& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* s = std::get_if<std::string>(&v)) return db::TextRef{*s};
  return db::Value();
}
// Bytes and optional text share a type; a Bytes field is bound through this.
struct AsBlob {
  const db::Bytes& v;
};
inline db::Value Bind(AsBlob b) { return b.v ? db::Value(db::BlobRef{*b.v}) : db::Value(); }

// The row must have exactly the columns the record expects; reading past
// the last column is undefined in the database library.
Status Columns(const db::Row& row, int want);
// A NULL in a column whose field cannot be absent.
Status NullColumn(int column);

inline Status Read(const db::Row& row, int c, std::string& out) {
  auto text = row.TextView(c);
  if (!text) return NullColumn(c);
  out.assign(*text);
  return base::Ok();
}
inline Status Read(const db::Row& row, int c, std::int64_t& out) {
  out = row.Int(c);
  // NULL reads as 0: only then is the type worth a second look.
  if (out == 0 && row.IsNull(c)) return NullColumn(c);
  return base::Ok();
}
inline Status Read(const db::Row& row, int c, std::optional<std::string>& out) {
  if (auto text = row.TextView(c)) {
    out.emplace(*text);
  } else {
    out.reset();
  }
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
