// HTTP/1.1 connections: Beast parses requests; responses are written here.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <fmt/format.h>

#include "platform/base/clock.h"
#include "platform/base/decimal.h"
#include "platform/http/h1_parser.h"
#include "platform/http/internal.h"
#include "platform/http/linger.h"

// GCC 12 at -O2 misreads Asio's recycling allocator for coroutine frames
// (operator delete with a size after a pooled allocation) as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestramar::http::internal {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Reading more than this while looking for the end of a chunk header or of
// the trailer is a malformed body.
constexpr std::size_t kMaxFramingBytes = 64 * 1024;
// A body left unread by the handler is read and dropped, to keep the
// connection, when at most this much of it is left; otherwise the
// connection closes.
constexpr std::uint64_t kDrainLimit = 64 * 1024;
// Read buffers above this size are given back between requests.
constexpr std::size_t kKeepBufferBytes = 16 * 1024;

// Writes all of `data`, failing when the client takes no byte for the
// write time-out.
Task<boost::system::error_code> WriteAll(ConnState& c, std::string_view data) {
  const auto timeout = c.server->opts.write_timeout;
  while (!data.empty()) {
    if (!c.stream || c.closed) co_return asio::error::not_connected;
    c.ArmWrite(timeout);
    auto [ec, n] = co_await c.stream->async_write_some(asio::buffer(data.data(), data.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    c.DisarmWrite();
    if (ec) co_return ec;
    data.remove_prefix(n);
  }
  co_return boost::system::error_code();
}

Task<void> WriteBadRequest(ConnState& c, int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  std::string msg = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      text, text.size(), text);
  co_await WriteAll(c, msg);
}

class H1Exchange;

// The body of one request, read from the connection as the handler asks.
class H1Body final : public BodySource {
 public:
  H1Body(ConnState& c, boost::beast::flat_buffer& buf, RequestParser& parser)
      : c_(c),
        buf_(buf),
        parser_(parser),
        pace_(c.server->opts.body_read_timeout, c.server->opts.min_body_rate, Remaining()),
        continue_pending_(parser.expect_continue && parser.version >= 11) {}

  void SetExchange(const H1Exchange* ex) { ex_ = ex; }
  bool broken() const { return broken_; }
  // The client waits for "100 Continue" before it sends the body.
  bool awaiting_continue() const { return continue_pending_; }

  std::optional<std::uint64_t> Remaining() const override {
    auto left = parser_.content_length_remaining();
    if (!left) return std::nullopt;
    return *left;
  }
  bool Done() const override { return parser_.is_done(); }

  Task<base::Result<std::size_t>> ReadSome(char* out, std::size_t size) override;

  // Reads and drops the rest of the body when at most `limit` bytes of it
  // remain; false when the connection cannot be kept.
  Task<bool> Drain(std::uint64_t limit) {
    char scratch[4096];
    std::uint64_t dropped = 0;
    while (!parser_.is_done()) {
      auto n = co_await ReadSome(scratch, sizeof scratch);
      if (!n) co_return false;
      dropped += *n;
      if (dropped > limit) co_return false;
    }
    co_return true;
  }

 private:
  ConnState& c_;
  boost::beast::flat_buffer& buf_;
  RequestParser& parser_;
  BodyPace pace_;
  const H1Exchange* ex_ = nullptr;
  bool continue_pending_;
  bool broken_ = false;
};

class H1Exchange final : public ExchangeBase {
 public:
  H1Exchange(std::shared_ptr<ConnState> c, boost::beast::flat_buffer& buf, int minor, bool head, bool keep_alive)
      : ExchangeBase(c->ex, head), c_(std::move(c)), buf_(buf), minor_(minor), keep_alive_(keep_alive) {}

  bool keep_alive() const { return keep_alive_; }
  bool hijacked() const { return hijacked_; }
  bool head_sent() const { return header_sent_; }
  // The connection closes after this response.
  void CloseAfter() { keep_alive_ = false; }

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
    // The connection's loop waits on the handler for as long as the new
    // owner keeps the stream: its read buffer is not needed again.
    buf_.shrink_to_fit();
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
        declared_ = base::ParseDecimal<std::uint64_t>(cl);
        if (!declared_) header_.Del("Content-Length");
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
    std::size_t size = 64 + pending_.size();
    for (const auto& [k, v] : header_) size += k.size() + v.size() + 4;
    std::string out;
    out.reserve(size);
    out += "HTTP/1.1 ";
    const auto code = fmt::format_int(status_);
    out.append(code.data(), code.size());
    out += ' ';
    std::string_view reason = StatusText(status_);
    if (reason.empty()) {
      out += "status code ";
      out.append(code.data(), code.size());
    } else {
      out += reason;
    }
    out += "\r\n";
    for (const auto& [k, v] : header_) {
      // Drop fields that would break the framing of the response.
      if (BreaksField(k, true) || BreaksField(v, false)) continue;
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

Task<base::Result<std::size_t>> H1Body::ReadSome(char* out, std::size_t size) {
  if (broken_) co_return base::Fail(kBodyBroken);
  if (parser_.is_done() || size == 0) co_return std::size_t{0};
  if (continue_pending_) {
    continue_pending_ = false;
    if (!ex_ || !ex_->head_sent()) {
      if (co_await WriteAll(c_, "HTTP/1.1 100 Continue\r\n\r\n")) {
        broken_ = true;
        co_return base::Fail(kBodyBroken);
      }
    }
  }
  parser_.SetOutput(out, size);
  for (;;) {
    if (buf_.size() > 0) {
      boost::beast::error_code ec;
      std::size_t used = parser_.put(buf_.data(), ec);
      buf_.consume(used);
      std::size_t got = parser_.Taken();
      if (ec && ec != bhttp::error::need_more) {
        broken_ = true;
        co_return base::Fail(base::Failure::Of(kBodyBroken).Wrap(ec.message()));
      }
      if (got > 0 || parser_.is_done()) co_return got;
      if (!ec && used > 0) continue;
      if (buf_.size() >= kMaxFramingBytes) {
        broken_ = true;
        co_return base::Fail(kBodyBroken);
      }
    }
    if (!c_.stream || c_.closed) {
      broken_ = true;
      co_return base::Fail(kBodyBroken);
    }
    const auto allowance = pace_.Allowance();
    if (allowance.count() <= 0) {  // the window ran out short of its bytes
      broken_ = true;
      c_.timed_out = true;
      c_.CloseNow();
      co_return base::Fail(kBodyTimeout);
    }
    c_.Arm(allowance);
    const std::int64_t started = SteadyNanos();
    auto [ec, n] = co_await c_.stream->async_read_some(buf_.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable));
    c_.Disarm();
    if (ec) {
      broken_ = true;
      co_return base::Fail(c_.timed_out ? kBodyTimeout : kBodyBroken);
    }
    buf_.commit(n);
    auto left = Remaining();
    if (left) left = *left > n ? *left - n : 0;
    pace_.Record(std::chrono::nanoseconds(SteadyNanos() - started), n, left);
  }
}

// What ends one turn of the connection loop.
enum class Turn { kNext, kClose, kLingerAndClose, kHijacked };

}  // namespace

Task<void> ServeH1(std::shared_ptr<ConnState> c) {
  const ServerOptions& opts = c->server->opts;
  boost::beast::flat_buffer buf;
  if (!c->preread.empty()) {
    auto b = buf.prepare(c->preread.size());
    std::memcpy(b.data(), c->preread.data(), c->preread.size());
    buf.commit(c->preread.size());
    c->preread.clear();
    c->preread.shrink_to_fit();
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
  Turn turn = Turn::kNext;
  while (turn == Turn::kNext) {
    turn = Turn::kClose;
    std::optional<RequestParser> parser;
    std::optional<Request> req;
    try {
      if (buf.size() == 0) {
        if (c->draining || c->closed) break;
        // The first request's limit runs from the connection's start (set
        // before the protocol began), afresh after a TLS handshake; a later
        // one's from its first byte, after the idle limit.
        if (!first) {
          c->Arm(opts.idle_timeout);
        } else if (c->tls) {
          c->ArmHeader(opts.read_header_timeout);
        }
        idle = true;
        auto [ec, n] = co_await c->stream->async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
        idle = false;
        if (ec) break;
        buf.commit(n);
      }
      if (!first) c->ArmHeader(opts.read_header_timeout);
      parser.emplace(opts.max_header_bytes);
      int refuse = 0;
      for (;;) {
        boost::beast::error_code ec;
        std::size_t used = parser->put(buf.data(), ec);
        // The parser takes whole lines (a folded field with its
        // continuation), so each piece it took is checked on its own.
        bool folded = HasObsFold(static_cast<const char*>(buf.data().data()), used);
        buf.consume(used);
        if (folded) {
          refuse = 400;
          break;
        }
        if (!ec) break;
        if (ec != bhttp::error::need_more) {
          refuse = parser->reject ? parser->reject : ec == bhttp::error::header_limit ? 431 : 400;
          break;
        }
        auto [rec, n] = co_await c->stream->async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (rec) {
          refuse = -1;  // gone or cut by the deadline: nobody to answer
          break;
        }
        buf.commit(n);
      }
      if (refuse != 0) {
        if (refuse > 0 && !c->closed) {
          co_await WriteBadRequest(*c, refuse);
          turn = Turn::kLingerAndClose;
        }
        break;
      }
      c->Disarm();

      int minor = parser->version % 10;
      req.emplace(std::move(parser->method), std::move(parser->target), std::move(parser->headers));
      if (!DecodePath(req->RawPath())) {
        co_await WriteBadRequest(*c, 400);
        turn = Turn::kLingerAndClose;
        break;
      }
      req->SetProto(minor == 0 ? "HTTP/1.0" : "HTTP/1.1");
      req->SetRemoteAddr(c->remote_addr);
      req->SetTls(c->tls);
      req->SetPool(opts.pool);
      req->SetBodyLimit(opts.max_body_bytes);
      H1Body body(*c, buf, *parser);
      if (!parser->is_done()) req->SetBodySource(&body, opts.body_budget.get());
      base::Context ctx = c->ctx.WithCancel();
      req->SetContext(ctx);

      H1Exchange ex(c, buf, minor, req->Method() == "HEAD", parser->keep_alive() && !c->draining);
      body.SetExchange(&ex);
      bool abort = false;
      try {
        co_await opts.handler(ex, *req);
      } catch (const AbortResponse&) {
        abort = true;
      } catch (const std::exception& e) {
        c->server->Log(
            fmt::format("http: panic serving {} for {}: {}", DescribeRequest(*req), c->remote_addr, e.what()));
        abort = true;
      } catch (...) {
        c->server->Log(fmt::format("http: panic serving {} for {}", DescribeRequest(*req), c->remote_addr));
        abort = true;
      }
      ctx.Cancel();
      if (ex.hijacked()) {
        turn = Turn::kHijacked;
        break;
      }
      if (abort) break;
      // A body left unread: a small remainder is dropped to keep the
      // connection; anything else ends it after the response.
      bool unread = !parser->is_done();
      bool drain = false;
      if (unread) {
        auto left = body.Remaining();
        drain = !req->BodyRefused() && !body.broken() && !body.awaiting_continue() && left && *left <= kDrainLimit;
        if (!drain) ex.CloseAfter();
      }
      auto st = co_await ex.Finish();
      if (!st) break;
      if (unread && !drain) {
        turn = Turn::kLingerAndClose;
        break;
      }
      if (drain && !co_await body.Drain(kDrainLimit)) break;
      if (!ex.keep_alive()) break;
      if (buf.capacity() > kKeepBufferBytes) buf.shrink_to_fit();
      first = false;
      turn = Turn::kNext;
    } catch (const std::exception& e) {
      // Nothing may leave a connection's coroutine: this connection ends,
      // the others go on.
      c->server->Log(fmt::format("http: connection from {} failed{}: {}", c->remote_addr,
                                 req ? " serving " + DescribeRequest(*req) : std::string(), e.what()));
      turn = Turn::kClose;
    }
  }
  if (turn == Turn::kHijacked) co_return;
  if (turn == Turn::kLingerAndClose) co_await Linger(c);
}

}  // namespace kestramar::http::internal
