#include "platform/ws/ws.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>

#include "platform/http/byte_stream.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/stream_ref.h"
#include "platform/http/testing/close_server.h"
#include "platform/http/tls.h"

namespace kestramar::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An HTTP/1.1 server over pipes whose one route accepts the upgrade and
// echoes the stream back.
class WsTest : public testing::Test {
 protected:
  WsTest() {
    http::ServerOptions o;
    o.handler = [](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      auto s = co_await Accept(w, r, 1024);
      if (!s) co_return;
      std::vector<char> buf(4096);
      for (;;) {
        auto [ec, n] = co_await (*s)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        auto [ec2, m] = co_await asio::async_write(**s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (ec2) break;
      }
    };
    server_ = std::make_unique<http::Server>(rt_.io(), std::move(o));
  }
  ~WsTest() override { EXPECT_TRUE(http::testing::CloseAndWait(*server_)); }
  http::ByteStreamPtr Connect() {
    auto [client, end] = http::MakePipe(asio::make_strand(rt_.io()));
    server_->ServeConn(http::Conn{std::move(end), "192.0.2.1:5555", "pipe"});
    return std::move(client);
  }
  std::string RawExchange(std::string req) {
    auto c = std::shared_ptr<http::ByteStream>(Connect());
    return asio::co_spawn(c->get_executor(), [c, req]() -> asio::awaitable<std::string> {
      co_await asio::async_write(*c, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
      std::string got(4096, '\0');
      auto [ec, n] = co_await c->async_read_some(asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      got.resize(n);
      c->Close();
      co_return got;
    }, asio::use_future).get();
  }

  http::Runtime rt_{2, 1};
  std::unique_ptr<http::Server> server_;
};

TEST_F(WsTest, UpgradeChecksOriginAndHeaders) {
  const std::string base =
      "GET /ws HTTP/1.1\r\nHost: Ctrl.Example:8443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string extra;
    std::string status;
  };
  for (const Case& tc : {Case{"", "101"}, Case{"Origin: https://ctrl.example:8443\r\n", "101"},
                         Case{"Origin: https://evil.example\r\n", "403"},
                         Case{"Sec-WebSocket-Extensions: permessage-deflate\r\n", "101"}}) {
    std::string got = RawExchange(base + tc.extra + "\r\n");
    EXPECT_EQ(got.substr(9, 3), tc.status) << tc.extra << got;
    EXPECT_EQ(got.find("permessage-deflate"), std::string::npos);
  }
  std::string plain = RawExchange("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(plain.substr(9, 3), "400") << plain;
}

TEST_F(WsTest, StreamOverBinaryMessagesWithALimit) {
  auto holder = std::make_shared<http::ByteStreamPtr>(Connect());
  auto ex = (*holder)->get_executor();
  auto got = asio::co_spawn(ex, [holder]() -> asio::awaitable<std::string> {
    auto s = co_await Handshake(std::move(*holder), "h", "/ws", {});
    if (!s) co_return "handshake: " + s.error().message();
    auto& ws = **s;
    std::string out;
    // Two writes, two messages; the echo joins them into one stream.
    std::string p1 = "abc", p2 = "defg";
    co_await asio::async_write(ws, asio::buffer(p1), asio::use_awaitable);
    co_await asio::async_write(ws, asio::buffer(p2), asio::use_awaitable);
    std::string buf(7, '\0');
    co_await asio::async_read(ws, asio::buffer(buf), asio::use_awaitable);
    out += buf;
    // A message over the server's limit (1024 here) closes the connection.
    std::string big(1025, 'x');
    co_await asio::async_write(ws, asio::buffer(big), asio::use_awaitable);
    char one;
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
    out += ec ? std::string(" closed") : std::string(" open");
    co_return out;
  }, asio::use_future);
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "abcdefg closed");
}

// The client end of TLS over a pipe, as a byte stream for the WebSocket.
class TlsClient final : public http::ByteStream {
 public:
  TlsClient(http::ByteStreamPtr s, asio::ssl::context& ctx)
      : s_(http::StreamRef<http::ByteStreamPtr>(std::move(s)), ctx) {}
  asio::ssl::stream<http::StreamRef<http::ByteStreamPtr>>& ssl() { return s_; }
  executor_type get_executor() override { return s_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override { s_.async_write_some(b, std::move(h)); }
  void Close() override { s_.next_layer().get().Close(); }

 private:
  asio::ssl::stream<http::StreamRef<http::ByteStreamPtr>> s_;
};

// Messages over TLS, where a frame's header and a large payload go down in
// one write of the TLS stream: sizes around the 16 KiB join, the 64 KiB
// that one write of a stream takes at most, and a control channel's
// largest frame all arrive whole and in order.
TEST(WsTlsTest, LargeMessagesOverTlsArriveWhole) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("km-ws-tls-{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string gen = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
      "-keyout {0}/k.pem -out {0}/c.pem >/dev/null 2>&1",
      dir.string());
  ASSERT_EQ(std::system(gen.c_str()), 0);
  auto cert = http::Certificate::LoadFiles((dir / "c.pem").string(), (dir / "k.pem").string());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(cert) << cert.error().message();
  http::TlsServerOptions t;
  t.default_certificate = *cert;
  auto tls = http::TlsContext::NewServer(t);
  ASSERT_TRUE(tls);

  const std::vector<std::size_t> sizes = {16 * 1024 - 10, 16 * 1024 + 1, 65526, 65537, 100000, 3};
  std::string want;
  for (std::size_t i = 0; i < sizes.size(); ++i) want += std::string(sizes[i], static_cast<char>('a' + i));
  http::Runtime rt{1, 1};
  http::ServerOptions o;
  o.tls = *tls;
  o.handler = [&](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    auto s = co_await Accept(w, r);
    if (!s) co_return;
    std::size_t off = 0;
    for (std::size_t n : sizes) {
      auto [ec, m] = co_await asio::async_write(**s, asio::buffer(want.data() + off, n),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      off += n;
    }
    char one;
    co_await (*s)->async_read_some(asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
  };
  http::Server server(rt.io(), std::move(o));
  auto [client, end] = http::MakePipe(asio::make_strand(rt.io()));
  server.ServeConn(http::Conn{std::move(end), "192.0.2.1:5555", "pipe"});
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  auto c = std::make_unique<TlsClient>(std::move(client), ctx);
  auto ex = c->get_executor();
  auto got = asio::co_spawn(
      ex,
      [c = std::move(c), n = want.size()]() mutable -> asio::awaitable<std::string> {
        auto [ec] = co_await c->ssl().async_handshake(asio::ssl::stream_base::client,
                                                      asio::as_tuple(asio::use_awaitable));
        if (ec) co_return "tls: " + ec.message();
        auto s = co_await Handshake(http::ByteStreamPtr(c.release()), "h", "/ws", {});
        if (!s) co_return "handshake: " + s.error().message();
        std::string buf(n, '\0');
        auto [ec2, m] =
            co_await asio::async_read(**s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec2) co_return "read: " + ec2.message();
        (*s)->Close();
        co_return buf;
      },
      asio::use_future);
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(got.get() == want);
  EXPECT_TRUE(http::testing::CloseAndWait(server));
}

}  // namespace
}  // namespace kestramar::ws
