#include "platform/ws/ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <memory>

#include "platform/http/byte_stream.h"
#include "platform/http/request.h"
#include "platform/http/tls_stream.h"

namespace kestramar::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// The layer under the WebSocket: the connection, first giving back the
// bytes the HTTP server had already read past the request.
class Transport {
 public:
  using executor_type = asio::any_io_executor;
  // `wait_when_quiet`: after a read that did not fill its buffer, the next
  // waits for bytes before it takes a buffer below (see async_read_some).
  Transport(http::ByteStreamPtr s, std::string buffered, bool wait_when_quiet)
      : s_(std::move(s)),
        tls_(dynamic_cast<http::internal::TlsServerStream*>(s_.get())),
        pre_(std::move(buffered)),
        wait_when_quiet_(wait_when_quiet) {}
  executor_type get_executor() { return s_->get_executor(); }
  http::ByteStream& stream() { return *s_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (pre_off_ < pre_.size()) {
      return asio::async_initiate<Token, void(error_code, std::size_t)>(
          [this](auto handler, asio::mutable_buffer b) {
            std::size_t n = std::min(b.size(), pre_.size() - pre_off_);
            std::memcpy(b.data(), pre_.data() + pre_off_, n);
            pre_off_ += n;
            if (pre_off_ == pre_.size()) std::string().swap(pre_);
            asio::post(s_->get_executor(),
                       [h = std::move(handler), n]() mutable { std::move(h)(error_code(), n); });
          },
          token, First(buffers));
    }
    if (full_ || !wait_when_quiet_) return ReadNow(buffers, std::forward<Token>(token));
    // A quiet connection: wait until the stream has bytes, so that the
    // layers below hold no buffer for the read meanwhile.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          s_->AsyncWaitRead([this, b, h = std::move(handler)](error_code ec) mutable {
            if (ec) {
              std::move(h)(ec, 0);
              return;
            }
            ReadNow(b, std::move(h));
          });
        },
        token, First(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // A frame goes down as its header and its payload, and a stream's
    // AsyncWriteSome takes only one buffer. A small frame is joined into
    // one write (one TLS record, one system call) instead of two; the
    // joined copy lives for the write only. A large one over TLS has both
    // parts encrypted into one write below without a copy.
    const std::size_t total = asio::buffer_size(buffers);
    if (SeveralBuffers(buffers)) {
      if (total <= kJoinUpTo) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this, total](auto handler, const Buffers& b) {
              // The joined copy lives in a buffer kept from write to write
              // while it is small (one write at a time on a stream).
              join_.resize(total);
              asio::buffer_copy(asio::buffer(join_.data(), total), b);
              // The wrapper keeps the handler's executor and cancellation slot.
              auto slot = asio::get_associated_cancellation_slot(handler);
              auto ex = asio::get_associated_executor(handler, s_->get_executor());
              s_->AsyncWriteSome(
                  asio::buffer(join_.data(), total),
                  asio::bind_cancellation_slot(
                      slot, asio::bind_executor(ex, [this, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                        if (join_.capacity() > kKeepJoin) std::string().swap(join_);
                        std::move(h)(ec, n);
                      })));
            },
            token, buffers);
      }
      if (tls_) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
              auto it = asio::buffer_sequence_begin(b);
              const auto end = asio::buffer_sequence_end(b);
              asio::const_buffer head, body;
              for (; it != end && head.size() == 0; ++it) head = asio::const_buffer(*it);
              for (; it != end && body.size() == 0; ++it) body = asio::const_buffer(*it);
              tls_->AsyncWriteSome(head, body, std::move(handler));
            },
            token, buffers);
      }
    }
    return s_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // The most bytes of several buffers joined into one write: a TLS record.
  static constexpr std::size_t kJoinUpTo = 16 * 1024;
  // The most of the join buffer kept between writes: small answers then
  // cost no allocation, and a quiet connection keeps little.
  static constexpr std::size_t kKeepJoin = 1024;

  template <class Buffers>
  static bool SeveralBuffers(const Buffers& buffers) {
    int n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::const_buffer(*it).size() > 0 && ++n > 1) return true;
    }
    return false;
  }
  template <class Buffers>
  static asio::mutable_buffer First(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }
  // A read that fills its buffer is followed by the next at once; after
  // one that did not, the next waits for bytes first.
  template <class Buffers, class Token>
  auto ReadNow(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          s_->AsyncReadSome(b, [this, size = b.size(), h = std::move(handler)](error_code ec, std::size_t n) mutable {
            full_ = !ec && n == size;
            std::move(h)(ec, n);
          });
        },
        token, First(buffers));
  }

  http::ByteStreamPtr s_;
  // The same stream when it is our TLS server stream, which writes two
  // buffers at once.
  http::internal::TlsServerStream* tls_;
  std::string pre_;
  std::size_t pre_off_ = 0;
  std::string join_;
  bool wait_when_quiet_;
  bool full_ = false;
};

// Beast's closing handshake ends with a teardown of the layer below: here,
// closing the connection.
template <class Handler>
void async_teardown(beast::role_type, Transport& t, Handler&& handler) {
  t.stream().Close();
  asio::post(t.get_executor(), [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code()); });
}
inline void beast_close_socket(Transport& t) { t.stream().Close(); }
inline void teardown(beast::role_type, Transport& t, error_code& ec) {
  t.stream().Close();
  ec = {};
}

namespace {

class WsStream final : public http::ByteStream {
 public:
  WsStream(Transport t, std::size_t limit, std::string remote, std::string local)
      : ws_(std::move(t)), remote_(std::move(remote)), local_(std::move(local)) {
    ws_.read_message_max(limit);
    ws_.binary(true);
    ws_.auto_fragment(false);
  }
  websocket::stream<Transport>& ws() { return ws_; }

  executor_type get_executor() override { return ws_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) override {
    ws_.async_read_some(buf, asio::bind_executor(get_executor(), [this, h = std::move(handler)](error_code ec, std::size_t n) mutable {
      if (!ec && ws_.got_text()) {
        // Only binary messages carry the stream.
        ec = asio::error::invalid_argument;
        n = 0;
      } else if (ec == websocket::error::closed) {
        ec = asio::error::eof;
      }
      std::move(h)(ec, n);
    }));
  }
  void AsyncWriteSome(asio::const_buffer buf, IoHandler handler) override {
    if (buf.size() == 0) {
      asio::post(get_executor(), [h = std::move(handler)]() mutable { std::move(h)(error_code(), 0); });
      return;
    }
    ws_.async_write(buf, asio::bind_executor(get_executor(), [h = std::move(handler)](error_code ec, std::size_t n) mutable {
      std::move(h)(ec, n);
    }));
  }
  void KeepBuffers(bool keep) override { ws_.next_layer().stream().KeepBuffers(keep); }
  void Close() override { ws_.next_layer().stream().Close(); }
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }

 private:
  websocket::stream<Transport> ws_;
  std::string remote_, local_;
};

bool HeaderHasToken(std::string_view value, std::string_view token) {
  std::size_t i = 0;
  while (i <= value.size()) {
    std::size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view part = value.substr(i, j - i);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (beast::iequals(part, token)) return true;
    i = j + 1;
  }
  return false;
}

// The authority of an Origin header ("https://Host:port" gives "Host:port").
std::string_view OriginAuthority(std::string_view origin) {
  auto p = origin.find("://");
  if (p == std::string_view::npos) return origin;
  auto rest = origin.substr(p + 3);
  return rest.substr(0, rest.find('/'));
}

}  // namespace

base::Task<base::Result<http::ByteStreamPtr>> Accept(http::ResponseWriter& w, http::Request& r,
                                                     std::size_t read_limit) {
  const auto& h = r.Header();
  if (r.Proto() != "HTTP/1.1" || r.Method() != "GET" || !HeaderHasToken(h.Get("Connection"), "upgrade") ||
      !HeaderHasToken(h.Get("Upgrade"), "websocket") || h.Get("Sec-WebSocket-Key").empty()) {
    http::WriteError(w, 400, "websocket: the client is not using the websocket protocol");
    co_return base::Fail("websocket: not a websocket upgrade");
  }
  if (h.Get("Sec-WebSocket-Version") != "13") {
    w.Header().Set("Sec-WebSocket-Version", "13");
    http::WriteError(w, 400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
    co_return base::Fail("websocket: unsupported version");
  }
  if (auto origin = h.Get("Origin"); !origin.empty()) {
    if (!beast::iequals(OriginAuthority(origin), r.Host())) {
      http::WriteError(w, 403, "websocket: request origin not allowed");
      co_return base::Fail("websocket: request origin not allowed");
    }
  }
  // The upgrade request as Beast sees it, without extension offers: no
  // compression is negotiated, no subprotocol selected.
  bhttp::request<bhttp::empty_body> req;
  req.method(bhttp::verb::get);
  req.target(r.Target());
  req.version(11);
  for (const auto& [k, v] : h) {
    if (beast::iequals(k, "Sec-WebSocket-Extensions") || beast::iequals(k, "Sec-WebSocket-Protocol")) continue;
    req.insert(k, v);
  }
  if (!req.count(bhttp::field::host)) req.set(bhttp::field::host, r.Host());
  auto hj = w.Hijack();
  if (!hj) co_return base::Fail(hj.error());
  std::string remote = hj->stream->RemoteAddress(), local = hj->stream->LocalAddress();
  auto s = std::make_unique<WsStream>(Transport(std::move(hj->stream), std::move(hj->buffered), true), read_limit,
                                      std::move(remote), std::move(local));
  auto [ec] = co_await s->ws().async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Fail("websocket: " + ec.message());
  co_return http::ByteStreamPtr(s.release());
}

base::Task<base::Result<http::ByteStreamPtr>> Handshake(http::ByteStreamPtr stream, std::string host,
                                                        std::string target,
                                                        std::vector<std::pair<std::string, std::string>> headers,
                                                        std::size_t read_limit) {
  std::string remote = stream->RemoteAddress(), local = stream->LocalAddress();
  // A client's reads go straight to the stream below: its few channels'
  // buffers matter less than the wait's extra completion on every read.
  auto s = std::make_unique<WsStream>(Transport(std::move(stream), {}, false), read_limit, std::move(remote),
                                      std::move(local));
  s->ws().set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  auto [ec] = co_await s->ws().async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Fail("websocket: " + ec.message());
  co_return http::ByteStreamPtr(s.release());
}

}  // namespace kestramar::ws
