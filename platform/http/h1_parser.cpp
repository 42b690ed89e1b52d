/*
 * Beast's parser calls these hooks as it reads a request, and they copy the request line and
 * accepted fields into the object's own members. A refusal sets both `reject`, the status to
 * answer with, and `ec`, which stops the parse. The end of the head switches field handling to
 * trailer rules, and body bytes then go to the buffer last given to SetOutput.
 */
#include "platform/http/h1_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

namespace kestramar::http::internal {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(std::size_t limit) {
  // Clamped before the cast: a limit of 2^32 would otherwise wrap to 0.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
  // Body limits are the reader's: Request::ReadBody takes one.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(verb, string_view method_str, string_view target_str, int v, error_code&) {
  method.assign(method_str.data(), method_str.size());
  target.assign(target_str.data(), target_str.size());
  version = v;
}

void RequestParser::on_field_impl(field f, string_view name, string_view value, error_code& ec) {
  if (in_trailer_) {
    // Trailer fields are checked and dropped: nothing reads them.
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      reject = 400;
      ec = bhttp::error::bad_field;
    }
    return;
  }
  if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    reject = 431;
    ec = bhttp::error::header_limit;
    return;
  }
  switch (f) {
    case field::host:
      // Counts lines, not values, so a repeated identical Host is refused too.
      if (++hosts_ > 1) {
        reject = 400;
        ec = bhttp::error::bad_value;
        return;
      }
      break;
    case field::transfer_encoding:
      // Only "chunked" alone frames a request body we can read; anything
      // else would leave the body's end to guesswork.
      if (!EqualFold({value.data(), value.size()}, "chunked")) {
        reject = 501;
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
      break;
    case field::expect:
      if (EqualFold({value.data(), value.size()}, "100-continue")) expect_continue = true;
      break;
    default:
      break;
  }
  headers.Add({name.data(), name.size()}, {value.data(), value.size()});
}

void RequestParser::on_header_impl(error_code& ec) {
  in_trailer_ = true;
  // HTTP/1.0 (version 10) may omit Host; an empty Host field still counts as present.
  if (hosts_ == 0 && version >= 11) {
    reject = 400;
    ec = bhttp::error::bad_value;
  }
}

std::size_t RequestParser::Take(string_view body) {
  // With 4 of 10 bytes used, an 8-byte piece yields 6; the short count leaves the other 2
  // unconsumed in the parser.
  std::size_t n = std::min(body.size(), out_size_ - out_used_);
  if (n > 0) std::memcpy(out_ + out_used_, body.data(), n);
  out_used_ += n;
  return n;
}

bool HasObsFold(const char* p, std::size_t n) {
  const char* end = p + n;
  for (const char* q = p; q < end;) {
    const char* lf = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(end - q)));
    // An LF in the last byte has no successor to test, so callers must pass the whole block.
    if (!lf || lf + 1 >= end) return false;
    if (lf[1] == ' ' || lf[1] == '\t') return true;
    q = lf + 1;
  }
  return false;
}

}  // namespace kestramar::http::internal
