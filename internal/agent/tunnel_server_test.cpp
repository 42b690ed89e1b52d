// The identity-provider tunnel through the real control server's
// "/tunnel/server", with the server's end answered by an echo.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/real_server_fixture.h"
#include "internal/control/peer_testing.h"
#include "internal/control/routes_testing.h"
#include "platform/http/byte_stream.h"

namespace kestramar::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Writes back what it reads until the end, then closes.
http::Task<void> Echo(std::shared_ptr<http::ByteStreamPtr> s) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await (*s)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Looked at before `ec`, so bytes that arrive together with an error are still echoed.
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(**s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
  (*s)->Close();
}

// Answers the server's end of each tunnel with Echo and counts the tunnels opened.
class TunnelServerTest : public RealServerFixture {
 protected:
  void BeforeServe() override {
    srv_->Tunnel = [this](http::ByteStreamPtr conn, const std::string&, const std::string&) {
      ++tunnels_;
      auto s = std::make_shared<http::ByteStreamPtr>(std::move(conn));
      // Taken before the spawn call: arguments have no fixed order, so `s` could already be moved
      // from there.
      auto ex = (*s)->get_executor();
      asio::co_spawn(ex, Echo(std::move(s)), asio::detached);
    };
  }

  // Raised by the server's handler while the test's own thread reads it, hence atomic.
  std::atomic<int> tunnels_{0};
};

TEST_F(TunnelServerTest, AMebibyteGoesBothWaysAndBothEndsClose) {
  NewNode(NodeConfig());
  LoginResult r = loop_.Run(agent_->Login(base::Context::Background(),
                                          {.Server = tls_.Base(), .ServerCA = ca_, .AuthKey = AuthKey()}));
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_TRUE(changes_.WaitUntil([&] { return agent_->State() == "running"; })) << agent_->LastError();
  // serveTunnel closes a connection to any other port, so the test asks for the one this server
  // URL gives.
  const std::uint16_t port = testing::Access::TunnelPort(*agent_, tls_.Base());

  // The pipe, both helpers and the later close share one strand, so they never run at the same
  // moment.
  auto strand = asio::make_strand(loop_.io);
  auto [mine, theirs] = http::MakePipe(strand);
  auto served = asio::co_spawn(
      strand,
      testing::Access::ServeTunnel(*agent_, std::move(theirs), netip::AddrPort(netip::Addr::V4(100, 100, 100, 100), port)),
      asio::use_future);
  const std::string data(1 << 20, 'x');
  // Started before the writer, so that the echo is drained while the rest of the mebibyte is still
  // on its way. The lambda captures nothing, because the lambda object is gone before its
  // coroutine ends; the references it takes are to locals of the test, which live longer.
  auto echoed = asio::co_spawn(
      strand,
      [](http::ByteStream& s, std::size_t n) -> http::Task<std::string> {
        std::string out(n, '\0');
        auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        // An early end leaves a shorter string, so the comparison fails.
        out.resize(got);
        co_return out;
      }(*mine, data.size()),
      asio::use_future);
  asio::co_spawn(strand, [](http::ByteStream& s, const std::string& d) -> http::Task<void> {
    co_await asio::async_write(s, asio::buffer(d), asio::as_tuple(asio::use_awaitable));
  }(*mine, data), asio::detached);
  ASSERT_EQ(echoed.wait_for(60s), std::future_status::ready);
  // Compared to a bool so that a failure does not print two mebibyte strings.
  EXPECT_EQ(echoed.get() == data, true);
  EXPECT_EQ(tunnels_, 1);
  // The node's end goes: the server's end ends and the splice returns.
  asio::post(strand, [&m = mine] { m->Close(); });
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace kestramar::agent
