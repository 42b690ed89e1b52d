#pragma once
// The binder primitives of the generated binders: path values in "simple"
// style and query values in "form" style, exploded, one value each.
//
// Path values come from the route match. The router splits the raw path at
// "/" and percent-decodes each segment on its own, so a value already
// arrives decoded and an escaped "/" stays inside it; the binders take it
// as it is. A segment that does not decode ("%zz") fails, with the
// decoding failure, rather than bind as received. A string value is taken
// whole (commas included); an empty one fails.
//
// Query values are read from the request's raw query: pairs split at "&",
// key and value percent-decoded with "+" as a blank; a pair that does not
// decode, or holds a ";", is skipped. A parameter given twice fails, one
// that is absent is left unset (optional) or fails with
// kMissingRequiredParam (required). Texts convert to strings unchanged
// (an empty text is an empty string), to signed 64-bit decimal integers, or
// to a string enumeration without a check of its value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/uuid.h"

namespace kestramar::http {
class Request;
}

namespace kestramar::apigen {

// A required query parameter is absent.
inline const base::FailureKind kMissingRequiredParam{"required, but not given"};

// Fails with "parameter '<name>' is empty, can't bind its value" when
// `value` is empty; a UUID fails as base::Uuid::Parse does.
base::Result<base::Uuid> BindPathUuid(std::string_view name, std::string_view value);
base::Result<std::string> BindPathString(std::string_view name, std::string_view value);
// The same for the value of `name` in the route that `r` matched; fails as
// well when its segment did not percent-decode.
base::Result<base::Uuid> BindPathUuid(const http::Request& r, std::string_view name);
base::Result<std::string> BindPathString(const http::Request& r, std::string_view name);

// A raw query split into its pairs, once per request; it refers to the
// text it was made from.
class QueryValues {
 public:
  explicit QueryValues(std::string_view raw_query);
  QueryValues(const QueryValues&) = delete;
  QueryValues& operator=(const QueryValues&) = delete;

  // The one decoded value of parameter `name`; nothing when it is absent
  // and not `required`. Fails when it is absent and `required`
  // (kMissingRequiredParam) and when it is given more than once
  // ("multiple values for single value parameter '<name>'").
  base::Result<std::optional<std::string>> Single(std::string_view name, bool required) const;

 private:
  struct Pair {
    std::string_view key, value;  // raw
    bool escaped_key = false;     // holds "%" or "+"
    bool escaped_value = false;
  };
  void Add(const Pair& p);

  static constexpr std::size_t kInline = 8;  // queries rarely hold more pairs
  Pair inline_[kInline];
  std::size_t size_ = 0;
  std::vector<Pair> more_;
};

// A signed decimal integer within 64 bits, with an optional sign.
base::Result<std::int64_t> ParseInt64(std::string_view text);

inline base::Status ConvertQueryText(std::string text, std::string& out) {
  out = std::move(text);
  return base::Ok();
}
inline base::Status ConvertQueryText(std::string text, std::int64_t& out) {
  KM_ASSIGN_OR_RETURN(out, ParseInt64(text));
  return base::Ok();
}
// A string enumeration: the text as it is.
template <class T>
base::Status ConvertQueryText(std::string text, T& out) {
  out = T{std::move(text)};
  return base::Ok();
}

template <class T>
base::Status BindRequiredQuery(const QueryValues& query, std::string_view name, T& out) {
  auto text = query.Single(name, true);
  if (!text) return base::Fail(std::move(text).error());
  return ConvertQueryText(std::move(**text), out);
}

template <class T>
base::Status BindOptionalQuery(const QueryValues& query, std::string_view name, std::optional<T>& out) {
  auto text = query.Single(name, false);
  if (!text) return base::Fail(std::move(text).error());
  if (!*text) {
    out.reset();
    return base::Ok();
  }
  auto st = ConvertQueryText(std::move(**text), out.emplace());
  if (!st) out.reset();
  return st;
}

}  // namespace kestramar::apigen
