// HTTP/1.1 connections: Beast parses requests; responses are written here.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <fmt/format.h>

#include "platform/http/internal.h"

// GCC 12 at -O2 misreads Asio's recycling allocator for coroutine frames
// (operator delete with a size after a pooled allocation) as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestramar::http::internal {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

Task<boost::system::error_code> WriteAll(ConnState& c, std::string_view data) {
  if (!c.stream || c.closed) co_return asio::error::not_connected;
  auto [ec, n] = co_await asio::async_write(*c.stream, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

Task<void> WriteBadRequest(ConnState& c, int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  std::string msg = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text, text);
  co_await WriteAll(c, msg);
}

class H1Exchange final : public ExchangeBase {
 public:
  H1Exchange(std::shared_ptr<ConnState> c, boost::beast::flat_buffer& buf, int minor, bool head, bool keep_alive)
      : ExchangeBase(c->ex, head), c_(std::move(c)), buf_(buf), minor_(minor), keep_alive_(keep_alive) {}

  bool keep_alive() const { return keep_alive_; }
  bool hijacked() const { return hijacked_; }

  Task<base::Status> FlushAsync() override {
    if (status_ == 0) status_ = 200;
    streamed_ = true;
    if (hijacked_ || failed_) co_return base::Fail("http: connection closed");
    std::string out;
    if (!header_sent_) out = Head(false);
    AppendBody(out);
    if (out.empty()) co_return base::Ok();
    auto ec = co_await WriteAll(*c_, out);
    if (ec) {
      failed_ = true;
      keep_alive_ = false;
      co_return base::Fail("http: " + ec.message());
    }
    co_return base::Ok();
  }

  base::Result<Hijacked> Hijack() override {
    if (hijacked_) return base::Fail("http: connection already hijacked");
    if (header_sent_ || status_ != 0) return base::Fail("http: hijack after the response started");
    hijacked_ = true;
    keep_alive_ = false;
    Hijacked h;
    h.stream = std::move(c_->stream);
    h.buffered = boost::beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    c_->Disarm();
    c_->server->Unregister(c_);
    return h;
  }

  // Completes the response after the handler returned.
  Task<base::Status> Finish() {
    if (hijacked_) co_return base::Ok();
    if (status_ == 0) status_ = 200;
    if (failed_) co_return base::Fail("http: connection closed");
    std::string out;
    if (!header_sent_) {
      out = Head(true);
      AppendBody(out);
    } else {
      AppendBody(out);
      if (chunked_) out += "0\r\n\r\n";
      if (declared_ && *declared_ != sent_) keep_alive_ = false;
    }
    if (!out.empty()) {
      auto ec = co_await WriteAll(*c_, out);
      if (ec) {
        keep_alive_ = false;
        co_return base::Fail("http: " + ec.message());
      }
    }
    co_return base::Ok();
  }

 private:
  std::string Head(bool final) {
    header_sent_ = true;
    AddDefaultHeaders(pending_);
    if (SetLengthHeaders(final, pending_.size())) {
      if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
        try {
          declared_ = std::stoull(std::string(cl));
        } catch (...) {
          header_.Del("Content-Length");
        }
      }
      if (!declared_) {
        if (minor_ >= 1) {
          chunked_ = true;
          header_.Set("Transfer-Encoding", "chunked");
        } else {
          keep_alive_ = false;  // the end of the body is the end of the connection
        }
      }
    }
    for (auto v : header_.Values("Connection")) {
      if (EqualFold(v, "close")) keep_alive_ = false;
    }
    if (c_->draining) keep_alive_ = false;
    header_.Del("Connection");
    if (!keep_alive_) {
      header_.Set("Connection", "close");
    } else if (minor_ == 0) {
      header_.Set("Connection", "keep-alive");
    }
    std::string out;
    out.reserve(256 + pending_.size());
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    std::string_view reason = StatusText(status_);
    out += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
    out += "\r\n";
    for (const auto& [k, v] : header_) {
      // Drop fields that would break the framing of the response.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  void AppendBody(std::string& out) {
    if (pending_.empty()) return;
    if (chunked_) {
      out += fmt::format("{:x}\r\n", pending_.size());
      out += pending_;
      out += "\r\n";
    } else {
      out += pending_;
    }
    sent_ += pending_.size();
    pending_.clear();
  }

  std::shared_ptr<ConnState> c_;
  boost::beast::flat_buffer& buf_;
  int minor_;
  bool keep_alive_;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t sent_ = 0;
};

}  // namespace

Task<void> ServeH1(std::shared_ptr<ConnState> c) {
  const ServerOptions& opts = c->server->opts;
  boost::beast::flat_buffer buf;
  if (!c->preread.empty()) {
    auto b = buf.prepare(c->preread.size());
    std::memcpy(b.data(), c->preread.data(), c->preread.size());
    buf.commit(c->preread.size());
    c->preread.clear();
  }
  bool idle = false;
  ConnState* raw = c.get();
  c->on_drain = [raw, &idle] {
    if (idle) raw->CloseNow();
  };
  struct ClearDrain {
    ConnState* c;
    ~ClearDrain() { c->on_drain = nullptr; }
  } clear_drain{raw};
  bool first = true;
  for (;;) {
    if (buf.size() == 0) {
      if (c->draining || c->closed) break;
      c->Arm(first ? opts.read_header_timeout : opts.idle_timeout);
      idle = true;
      auto [ec, n] = co_await c->stream->async_read_some(buf.prepare(8192), asio::as_tuple(asio::use_awaitable));
      idle = false;
      if (ec) break;
      buf.commit(n);
    }
    c->Arm(opts.read_header_timeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
    parser.body_limit(opts.max_body_bytes);
    auto [ec, n] = co_await bhttp::async_read_header(*c->stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await WriteBadRequest(*c, 431);
      } else if (ec == bhttp::error::body_limit) {
        co_await WriteBadRequest(*c, 413);
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && !c->closed &&
                 ec != asio::error::operation_aborted) {
        co_await WriteBadRequest(*c, 400);
      }
      break;
    }
    c->Disarm();
    auto& msg = parser.get();
    if (!parser.is_done()) {
      if (boost::beast::iequals(msg[bhttp::field::expect], "100-continue")) {
        if (co_await WriteAll(*c, "HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
      auto [ec2, n2] = co_await bhttp::async_read(*c->stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec2) {
        if (ec2 == bhttp::error::body_limit) co_await WriteBadRequest(*c, 413);
        break;
      }
    }

    Headers headers;
    for (const auto& f : msg) headers.Add(f.name_string(), f.value());
    Request req(std::string(msg.method_string()), std::string(msg.target()), std::move(headers),
                std::move(msg.body()));
    if (!DecodePath(req.RawPath())) {
      co_await WriteBadRequest(*c, 400);
      break;
    }
    int minor = msg.version() % 10;
    req.SetProto(minor == 0 ? "HTTP/1.0" : "HTTP/1.1");
    req.SetRemoteAddr(c->remote_addr);
    req.SetTls(c->tls);
    req.SetPool(opts.pool);
    base::Context ctx = c->ctx.WithCancel();
    req.SetContext(ctx);

    H1Exchange ex(c, buf, minor, req.Method() == "HEAD", msg.keep_alive() && !c->draining);
    bool abort = false;
    try {
      co_await opts.handler(ex, req);
    } catch (const AbortResponse&) {
      abort = true;
    } catch (const std::exception& e) {
      c->server->Log(fmt::format("http: panic serving {}: {}", c->remote_addr, e.what()));
      abort = true;
    } catch (...) {
      c->server->Log(fmt::format("http: panic serving {}", c->remote_addr));
      abort = true;
    }
    ctx.Cancel();
    if (ex.hijacked()) co_return;
    if (abort) break;
    auto st = co_await ex.Finish();
    if (!st || !ex.keep_alive()) break;
    first = false;
  }
}

}  // namespace kestramar::http::internal
