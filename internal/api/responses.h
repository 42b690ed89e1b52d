#pragma once
// How every handler answers and reads its input: JSON success bodies, the
// error body of a domain Error, JSON and raw request bodies with hard
// limits, and the page cursor of the audit lists.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/api/gen/json.h"
#include "internal/audit/cursor.h"
#include "internal/core/errors.h"
#include "platform/base/flatten.h"
#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestramar::api {

inline constexpr std::size_t kMaxJSONBody = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t kMaxRawBody = 64 * 1024;

// Content-Type "application/json", Cache-Control "no-store", the status,
// then `json` and a line feed.
void writeRawJSON(http::ResponseWriter& w, int status, std::string_view json);
// The same for a body that already ends in its line feed, written in one
// piece (a second write of the line feed would grow and copy the buffered
// body once more).
void writeJSONLine(http::ResponseWriter& w, int status, std::string_view line);
// The record as writeJSON writes it, without the line feed.
template <class T>
std::string encodeJSON(const T& value) {
  std::string out;
  using apigen::AppendJson;  // the records' writers are found next to their types
  AppendJson(out, value);
  return out;
}
// The record followed by the line feed, for writeJSONLine; `reserve` is
// the room to make first when the caller knows about how long it gets.
template <class T>
std::string encodeJSONLine(const T& value, std::size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  using apigen::AppendJson;
  AppendJson(out, value);
  out.push_back('\n');
  return out;
}
template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  writeJSONLine(w, status, encodeJSONLine(value));
}
// The error body {code, field (when set), message} with the error's status.
void writeError(http::ResponseWriter& w, const core::Error& e);
void writeError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message);
// 204 with no body.
void noContent(http::ResponseWriter& w);

// Runs `fn` (a blocking call: a store read or a domain operation) on the
// request's worker pool and gives its value as a Result (void gives
// Status); a pool that is stopping is the failure.
template <class Fn>
auto blocking(const http::Request& r, Fn fn) -> http::Task<base::ResultOfT<std::invoke_result_t<Fn&>>> {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    co_return co_await r.RunBlocking([&fn] { fn(); });
  } else {
    std::optional<R> out;
    auto ran = co_await r.RunBlocking([&fn, &out] { out.emplace(fn()); });
    if (!ran) co_return base::Fail(std::move(ran).error());
    co_return base::ResultOfT<R>(std::move(*out));
  }
}


// Whether the request announces a body: a declared length above 0, or a
// body of unknown length (chunked, or an HTTP/2 stream left open after its
// headers), also one that turns out empty. A request with Content-Length 0,
// or whose stream ended with its headers, has none. Operations whose body
// is optional (AcceptShare, RotateWireGuardConfig) decode only then.
inline bool announcesBody(const http::Request& r) { return r.HasBody(); }

// Reads the body to its end, but no more than `limit` bytes; `truncated`
// tells whether more followed.
struct BodyPrefix {
  std::string bytes;
  bool truncated = false;
};
http::Task<base::Result<BodyPrefix>> readUpTo(http::Request& r, std::size_t limit);

// The length of the first JSON value of `text` (after white space), or
// nothing when `text` does not start with a whole one.
std::optional<std::size_t> firstJSONValue(std::string_view text);

// The domain error of every failure of decode: 400 "invalid_json".
base::Failure invalidJSON();

// Reads one JSON value of at most 1 MiB into `out`; unknown members are
// ignored and what follows the value is not read. Every failure is
// invalidJSON().
template <class T>
http::Task<base::Status> decode(http::Request& r, T& out) {
  auto body = co_await readUpTo(r, kMaxJSONBody);
  if (!body) co_return base::Fail(invalidJSON());
  const auto n = firstJSONValue(body->bytes);
  if (!n) co_return base::Fail(invalidJSON());
  using apigen::DecodeJson;  // as the writers are
  if (!DecodeJson(std::string_view(body->bytes).substr(0, *n), out)) co_return base::Fail(invalidJSON());
  co_return base::Ok();
}

// The body, cut to its first `limit` bytes; a failed read is 400
// "invalid_body".
http::Task<base::Result<std::string>> readBody(http::Request& r, std::size_t limit = kMaxRawBody);

// The audit page cursor: unpadded URL-safe base64 of "<ms>:<id>".
inline std::string encodeCursor(std::int64_t ms, std::string_view id) {
  return audit::EncodeCursor(audit::Cursor{ms, std::string(id)});
}
// (time, id); (none, "") for no cursor or a malformed one.
inline std::pair<std::optional<std::int64_t>, std::string> decodeCursor(std::optional<std::string_view> text) {
  if (!text) return {std::nullopt, ""};
  auto c = audit::DecodeCursor(*text);
  if (!c) return {std::nullopt, ""};
  return {c->Ts, std::move(c->ID)};
}

}  // namespace kestramar::api
