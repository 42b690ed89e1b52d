#pragma once
// The HTTP/1.1 request parser: Beast's framing rules with our own field
// handling. Fields go straight into Headers (no field is too long to
// store: an overlong one is refused with a status instead), and body bytes
// go straight into the reader's buffer as they arrive. Not for use outside
// platform/http.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>

#include "platform/http/headers.h"

namespace kestramar::http::internal {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // The longest field name or value taken; a longer one is answered 431
  // (400 in a trailer).
  static constexpr std::size_t kMaxFieldBytes = 65533;

  explicit RequestParser(std::size_t header_limit);

  // The request head, complete once is_header_done().
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  bool expect_continue = false;
  // The status to answer a refused request with (400, 431, 501), when the
  // refusal came from our own checks; 0 leaves it to the parser's error.
  int reject = 0;

  // Where the next body bytes go; Taken() tells how many arrived.
  void SetOutput(char* out, std::size_t size) {
    out_ = out;
    out_size_ = size;
    out_used_ = 0;
  }
  std::size_t Taken() const { return out_used_; }

 private:
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(verb, string_view method_str, string_view target_str, int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field f, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return Take(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return Take(body); }
  void on_finish_impl(error_code&) override {}

  std::size_t Take(string_view body);

  int hosts_ = 0;
  bool in_trailer_ = false;
  char* out_ = nullptr;
  std::size_t out_size_ = 0;
  std::size_t out_used_ = 0;
};

// Whether the header block [p, p + n) folds a field over several lines
// (obs-fold), which we refuse.
bool HasObsFold(const char* p, std::size_t n);

}  // namespace kestramar::http::internal
