#pragma once
// The load generator's outer layer of the control channel: a TCP connection
// from a chosen loopback source address to the server's HTTPS listener,
// with TLS on it, as one byte stream. Certificates are not checked: the
// server is our own, on loopback.

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/http/byte_stream.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::bench {

class tlsClientStream final : public http::ByteStream {
 public:
  tlsClientStream(boost::asio::any_io_executor ex, boost::asio::ssl::context& ctx) : s_(ex, ctx) {}
  executor_type get_executor() override { return s_.get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void AsyncWriteSome(boost::asio::const_buffer b, IoHandler h) override { s_.async_write_some(b, std::move(h)); }
  void Close() override {
    boost::system::error_code ec;
    s_.lowest_layer().close(ec);
  }
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& raw() { return s_; }

 private:
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s_;
};

// A client context that offers only HTTP/1.1 (the WebSocket upgrade).
inline std::unique_ptr<boost::asio::ssl::context> NewClientTls() {
  auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  ctx->set_verify_mode(boost::asio::ssl::verify_none);
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx->native_handle(), kALPN, sizeof kALPN);
  // Sessions are not resumed: every node makes a full handshake, as a
  // fleet of restarted agents would.
  SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_OFF);
  return ctx;
}

// Connects from `source` (an address, port chosen by the system) to
// `server`, then runs the TLS handshake.
inline http::Task<base::Result<http::ByteStreamPtr>> DialTls(boost::asio::any_io_executor ex,
                                                            boost::asio::ssl::context& ctx,
                                                            const boost::asio::ip::tcp::endpoint& server,
                                                            const boost::asio::ip::address& source) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  auto s = std::make_unique<tlsClientStream>(ex, ctx);
  auto& sock = s->raw().lowest_layer();
  boost::system::error_code ec;
  sock.open(server.protocol(), ec);
  if (!ec && ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec.assign(errno, boost::system::system_category());
  if (!ec) sock.set_option(tcp::socket::reuse_address(true), ec);
  if (!ec) sock.bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return base::Fail("bind " + source.to_string() + ": " + ec.message());
  auto [cec] = co_await sock.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return base::Fail("connect: " + cec.message());
  sock.set_option(tcp::no_delay(true), ec);
  auto [hec] = co_await s->raw().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return base::Fail("tls: " + hec.message());
  co_return http::ByteStreamPtr(s.release());
}

}  // namespace kestramar::bench
