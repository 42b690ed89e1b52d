// The control client against the real control server on a real database:
// over TLS on loopback as a node, and over an in-memory connection on plain
// HTTP/1.1 as the built-in gateway.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>

#include "internal/control/peer_testing.h"
#include "internal/control/routes_testing.h"
#include "internal/controlclient/client.h"
#include "platform/http/byte_stream.h"
#include "platform/http/server.h"

namespace kestramar::controlclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class RealServerTest : public control::testing::RoutesTest {
 protected:
  template <class T>
  T Run(http::Task<T> t) {
    auto f = asio::co_spawn(rt_.io(), std::move(t), asio::use_future);
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  // Registration, the first map, a report and logging out, on `c`.
  void Enrol(Client& c) {
    controlproto::RegisterRequest req;
    req.nodeKey = controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes());
    req.hostinfo.hostname = "node-1";
    // An ephemeral node: logging out removes it, so a second logout finds
    // no registration.
    req.authKey = AuthKey(/*ephemeral=*/true);
    auto reg = Run(c.Register(base::Context::Background(), req));
    ASSERT_TRUE(reg) << reg.error().message();
    EXPECT_EQ(reg->state, "registered");

    controlproto::MapRequest mreq;
    mreq.nodeKey = req.nodeKey;
    std::optional<controlproto::MapResponse> first;
    auto map = Run(c.Map(base::Context::Background(), mreq, [&](controlproto::MapResponse m) -> base::Status {
      first = std::move(m);
      return base::Fail("enough");
    }));
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().message(), "enough");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 1u);
    ASSERT_TRUE(first->full);
    EXPECT_EQ(first->full->self.name, "node-1");

    controlproto::Report rep;
    EXPECT_TRUE(Run(c.Report(base::Context::Background(), rep)));
    EXPECT_TRUE(Run(c.Logout(base::Context::Background())));
    auto again = Run(c.Logout(base::Context::Background()));
    ASSERT_FALSE(again);
    const StatusError* se = AsStatusError(again.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Status, 401);
    ASSERT_NE(controlproto::AsError(again.error()), nullptr);
    EXPECT_EQ(controlproto::AsError(again.error())->code, "not_registered");
  }

  base::SystemClock clientClock_;
};

TEST_F(RealServerTest, ANodeOverTLS) {
  control::LoopbackTLS tls;
  ASSERT_NO_FATAL_FAILURE(tls.Serve(rt_.io(), srv_->Handler(), "ctlclient-real"));
  std::ifstream in(tls.CAFile());
  std::stringstream roots;
  roots << in.rdbuf();
  auto http = std::make_shared<HTTPClient>(HTTPOptions{.extra_roots_pem = roots.str()});
  auto key = Run(FetchServerKey(base::Context::Background(), *http, tls.Base()));
  ASSERT_TRUE(key) << key.error().message();

  Client c(rt_.io().get_executor(), clientClock_);
  c.Server = tls.Base();
  c.HTTP = http;
  c.Machine = controlproto::NewMachinePrivate();
  c.ServerKey = *key;
  c.OS = "linux";
  ASSERT_NO_FATAL_FAILURE(Enrol(c));
  c.Close();
  tls.Close();
}

// The built-in gateway's road: every connection is one end of an in-memory
// pipe whose other end the server's plain HTTP/1.1 side serves.
TEST_F(RealServerTest, TheBuiltInGatewayInProcess) {
  http::ServerOptions so;
  so.handler = srv_->Handler();
  so.read_header_timeout = 10s;
  auto front = std::make_shared<http::Server>(rt_.io(), std::move(so));
  HTTPOptions ho;
  ho.in_process = true;
  ho.dial = [front](base::Context, std::string, std::string) -> http::Task<base::Result<http::ByteStreamPtr>> {
    auto [mine, theirs] = http::MakePipe(co_await asio::this_coro::executor);
    front->ServeConn(http::Conn{std::move(theirs), "127.0.0.1:1", "pipe"});
    co_return std::move(mine);
  };
  auto http = std::make_shared<HTTPClient>(ho);
  // The public URL is https; in process both schemes are plain.
  auto key = Run(FetchServerKey(base::Context::Background(), *http, "https://kestramar.test/"));
  ASSERT_TRUE(key) << key.error().message();

  Client c(rt_.io().get_executor(), clientClock_);
  c.Server = "https://kestramar.test";
  c.HTTP = http;
  c.Machine = controlproto::NewMachinePrivate();
  c.ServerKey = *key;
  c.OS = "linux";
  ASSERT_NO_FATAL_FAILURE(Enrol(c));
  c.Close();
  front->Close();
}

}  // namespace
}  // namespace kestramar::controlclient
