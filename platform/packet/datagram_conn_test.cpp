#include "platform/packet/datagram_conn.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/base/testing/io_loop.h"
#include "platform/http/byte_stream.h"
#include "platform/netip/netip.h"

namespace kestramar::packet {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Runs `task` to its end on `io`.
template <class T>
T RunTask(asio::io_context& io, base::Task<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

TEST(DialUdp, RoundTripOverLoopbackBothFamilies) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    asio::io_context io;
    udp::socket echo(io, udp::endpoint(asio::ip::make_address(host), 0));
    const auto port = echo.local_endpoint().port();
    const std::string remote = host == "::1" ? "[::1]:" + std::to_string(port) : host + ":" + std::to_string(port);
    bool hooked_unconnected = false;
    auto conn = RunTask(io, DialUdp(io.get_executor(), remote, [&](int fd) {
                          sockaddr_storage sa;
                          socklen_t len = sizeof sa;
                          hooked_unconnected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 &&
                                               errno == ENOTCONN;
                          return base::Ok();
                        }));
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_TRUE(hooked_unconnected);
    EXPECT_EQ((*conn)->RemoteAddress(), remote);
    EXPECT_NE((*conn)->LocalAddress(), "");

    const std::uint8_t msg[] = {1, 2, 3};
    ASSERT_TRUE(RunTask(io, (*conn)->Write(base::Context::Background(), msg)));
    std::uint8_t got[16];
    udp::endpoint from;
    const auto n = echo.receive_from(asio::buffer(got), from);
    ASSERT_EQ(n, 3u);
    echo.send_to(asio::buffer(got, 2), from);
    echo.send_to(asio::buffer(got, 3), from);
    auto r = RunTask(io, (*conn)->Read(base::Context::Background(), got));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 2u);  // one datagram per read
    r = RunTask(io, (*conn)->Read(base::Context::Background(), got));
    EXPECT_EQ(r.value_or(0), 3u);

    // A read ends with its context.
    auto ctx = base::Context::Background().WithCancel();
    ctx.Cancel();
    r = RunTask(io, (*conn)->Read(ctx, got));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kCanceled));
    Conn c = Conn::Datagram(std::move(*conn));
    EXPECT_EQ(c.network(), "udp");
    EXPECT_FALSE(c.IsStream());
    EXPECT_TRUE(c.TakeDatagram());
  }
}

TEST(DialUdp, BadAddressOrHookFails) {
  asio::io_context io;
  EXPECT_FALSE(RunTask(io, DialUdp(io.get_executor(), "localhost:53")));
  EXPECT_FALSE(RunTask(io, DialUdp(io.get_executor(), "127.0.0.1")));
  auto r = RunTask(io, DialUdp(io.get_executor(), "127.0.0.1:9", [](int) -> base::Status { return base::Fail("no mark"); }));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no mark"), std::string::npos);
}

TEST(DialUdp, WaitReadableWaitsForADatagramAndLeavesItToRead) {
  base::testutil::IoLoop loop;
  asio::io_context plain;
  udp::socket peer(plain, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto conn = loop.Run(DialUdp(loop.io.get_executor(), "127.0.0.1:" + std::to_string(peer.local_endpoint().port())));
  ASSERT_TRUE(conn) << conn.error().message();
  DatagramConn& c = **conn;
  const auto local = netip::AddrPort::Parse(c.LocalAddress());
  ASSERT_TRUE(local);
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), local->port());
  const auto wait = [&](base::Context ctx) {
    return asio::co_spawn(loop.io, c.WaitReadable(std::move(ctx)), asio::use_future);
  };

  auto ready = wait(base::Context::Background());
  EXPECT_NE(ready.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  peer.send_to(asio::buffer(std::string("abc")), to);
  ASSERT_TRUE(ready.get());
  // The datagram is still there, and a second wait returns at once.
  ASSERT_TRUE(wait(base::Context::Background()).get());
  std::uint8_t got[8];
  EXPECT_EQ(loop.Run(c.Read(base::Context::Background(), got)).value_or(0), 3u);

  auto ctx = base::Context::Background().WithCancel();
  auto canceled = wait(ctx);
  ctx.Cancel();
  auto st = canceled.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));

  // Closing ends a pending wait; the Read after it fails.
  auto closed = wait(base::Context::Background());
  loop.Run([&]() -> base::Task<void> {
    c.Close();
    co_return;
  }());
  EXPECT_TRUE(closed.get());
  EXPECT_FALSE(loop.Run(c.Read(base::Context::Background(), got)));
}

}  // namespace
}  // namespace kestramar::packet
