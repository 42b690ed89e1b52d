#include "internal/api/gen/records/openapi.h"
#include "internal/api/responses.h"

#include <boost/json/basic_parser_impl.hpp>

#include "internal/api/server.h"

namespace kestramar::api {
namespace {

// A parser handler that keeps nothing: firstJSONValue only needs to know
// where the first value ends.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::json::error_code;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_key(std::string_view, std::size_t, ec&) { return true; }
  bool on_string_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_string(std::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(std::string_view, ec&) { return true; }
  bool on_int64(std::int64_t, std::string_view, ec&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, ec&) { return true; }
  bool on_double(double, std::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(std::string_view, ec&) { return true; }
  bool on_comment(std::string_view, ec&) { return true; }
};

}  // namespace

namespace {
void jsonHeaders(http::ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
}
}  // namespace

void writeRawJSON(http::ResponseWriter& w, int status, std::string_view json) {
  jsonHeaders(w, status);
  w.Write(json);
  w.Write("\n");
}

void writeJSONLine(http::ResponseWriter& w, int status, std::string_view line) {
  jsonHeaders(w, status);
  w.Write(line);
}

void writeError(http::ResponseWriter& w, const core::Error& e) {
  apigen::Error body;
  body.Code = e.Code;
  if (!e.Field.empty()) body.Field = e.Field;
  body.Message = e.Message;
  writeJSON(w, e.Status, body);
}

void writeError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  writeError(w, core::Error{status, std::string(code), std::string(message), ""});
}

void noContent(http::ResponseWriter& w) { w.WriteHeader(204); }

http::Task<base::Result<BodyPrefix>> readUpTo(http::Request& r, std::size_t limit) {
  BodyPrefix out;
  if (const auto declared = r.DeclaredBodyLength(); declared && *declared <= limit) {
    auto whole = co_await r.ReadBody(limit);
    if (!whole) co_return base::Fail(whole.error());
    out.bytes = std::move(*whole);
    co_return out;
  }
  std::string& b = out.bytes;
  std::size_t have = 0;
  while (true) {
    if (have == b.size()) {
      if (b.size() > limit) break;
      b.resize(std::min(limit + 1, std::max<std::size_t>(b.size() * 2, 4096)));
    }
    auto n = co_await r.ReadSomeBody(b.data() + have, b.size() - have);
    if (!n) co_return base::Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  b.resize(have);
  if (b.size() > limit) {
    b.resize(limit);
    out.truncated = true;
  }
  co_return out;
}

std::optional<std::size_t> firstJSONValue(std::string_view text) {
  // With no more input to come the parser ends at the first whole value
  // and leaves what follows it unread.
  boost::json::basic_parser<NullHandler> p(boost::json::parse_options{});
  boost::json::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!p.done()) return std::nullopt;
  return n;
}

base::Failure invalidJSON() { return core::Error{400, "invalid_json", "invalid JSON body", ""}.ToFailure(); }

http::Task<base::Result<std::string>> readBody(http::Request& r, std::size_t limit) {
  auto body = co_await readUpTo(r, limit);
  if (!body) co_return base::Fail(core::Error{400, "invalid_body", "cannot read body", ""}.ToFailure());
  co_return std::move(body->bytes);
}

void API::fail(http::ResponseWriter& w, const http::Request& r, const base::Failure& failure) const {
  if (const core::Error* e = core::AsError(failure)) {
    writeError(w, *e);
    return;
  }
  Log.Error("request failed", {{"method", r.Method()}, {"path", r.Path()}, {"err", failure}});
  writeError(w, 500, "internal", "internal error");
}

}  // namespace kestramar::api
