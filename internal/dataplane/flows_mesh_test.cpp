// Two netstack engines on the real mesh engine, joined over loopback: a
// connection from one through the other's jump translation and own-address
// proxy to listeners of this test on the host's loopback.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "platform/base/asio_context.h"
#include "platform/http/byte_stream.h"
#include "platform/http/runtime.h"
#include "platform/netip/literals_test.h"

namespace kestramar::dataplane {
namespace {

namespace asio = boost::asio;
using netip::Addr;
using netip::AddrPort;
using netip::Prefix;

using netip::testutil::P;
using netip::testutil::A;

// Binding to port 0 lets the system choose. The socket closes on return, so the port is free but
// not reserved until the engine binds it.
std::uint16_t FreeUdpPort(asio::io_context& io) {
  asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

struct Node {
  std::string key = NewNodeKey().privateText;
  std::uint16_t port = 0;
  Addr addr;
  std::shared_ptr<Engine> e;

  // Needs `addr` and `port` to be set first; Join assigns both before it builds a map. The keys
  // are derived from the private key, so the peer sees the ones this node really uses.
  controlproto::Node Record(std::vector<Prefix> routes = {}) const {
    controlproto::Node n;
    n.id = addr.ToString();
    n.name = "node-" + addr.ToString();
    n.nodeKey = NodeKeyOf(key).value();
    n.discoKey = DiscoKeyOf(key).value();
    n.addresses = {addr};
    n.endpoints = {AddrPort(A("127.0.0.1"), port)};
    n.routes = std::move(routes);
    n.online = true;
    return n;
  }
};

// The peer's record is passed in ready-made because only the caller knows which routes it should
// advertise; the own record has none.
controlproto::Netmap MapOf(const Node& self, const controlproto::Node& peer) {
  controlproto::Netmap nm;
  nm.self = self.Record();
  nm.status.state = "active";
  nm.peers.push_back(peer);
  return nm;
}

class MeshFlows : public ::testing::Test {
 protected:
  void Join(Options gatewayOptions) {
    client.addr = A("100.64.0.2");
    gateway.addr = A("100.64.0.1");
    client.port = FreeUdpPort(plain);
    gateway.port = FreeUdpPort(plain);
    auto c = Start(client.key, Options{.Netstack = true, .ListenPort = client.port, .Hosted = true});
    // Overrides whatever the test passed, so a test states only the option it is about, such as
    // `NoLoopbackProxy`.
    gatewayOptions.Netstack = true;
    gatewayOptions.Hosted = true;
    gatewayOptions.ListenPort = gateway.port;
    auto g = Start(gateway.key, std::move(gatewayOptions));
    ASSERT_TRUE(c && g) << (c ? g.error().message() : c.error().message());
    client.e = *c;
    gateway.e = *g;

    // The gateway translates 10.99.0.0/24 to the host's 127.0.0.0/24 for
    // the client and admits it to `service` and to its own address.
    auto gm = MapOf(gateway, client.Record());
    gm.services.jump = controlproto::JumpService{
        .translations = {{.srcs = {P("100.64.0.2/32")}, .virtual_ = P("10.99.0.0/24"), .real = P("127.0.0.0/24")}}};
    const auto sp = static_cast<std::uint16_t>(service.local_endpoint().port());
    gm.filter.rules.push_back({.srcs = {P("100.64.0.2/32")},
                               .dsts = {{.net = P("127.0.0.1/32"), .first = sp, .last = sp},
                                        {.net = P("100.64.0.1/32"), .first = sp, .last = sp}},
                               .protos = {6, 17}});
    ASSERT_TRUE(gateway.e->Apply(gm));
    // The client must see the virtual prefix as a route of the gateway, or it would have no peer
    // for 10.99.0.1.
    ASSERT_TRUE(client.e->Apply(MapOf(client, gateway.Record({P("10.99.0.0/24")}))));
  }
  void TearDown() override {
    // The engines are null if Join failed early. After the test that closes the gateway itself,
    // Close is called here a second time.
    if (client.e) client.e->Close();
    if (gateway.e) gateway.e->Close();
  }

  // Dials `to` from the client through the mesh.
  base::Result<http::ByteStreamPtr> Dial(AddrPort to) {
    auto* impl = static_cast<engine*>(client.e.get());
    // Captures nothing and takes its arguments by value: they are copied into the coroutine frame,
    // while captures would dangle once the lambda is gone.
    auto task = [](Engine* e, AddrPort dst) -> base::Task<base::Result<http::ByteStreamPtr>> {
      base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20), *static_cast<engine*>(e)->clock);
      auto c = co_await e->Dial(ctx, "tcp", dst);
      if (!c) co_return base::Fail(c.error());
      co_return c->TakeStream();
    };
    // Blocks the test's thread until the dial is done, so it must not be called from the runtime's
    // own threads.
    return asio::co_spawn(impl->runtime->io(), task(client.e.get(), to), asio::use_future).get();
  }

  // Declared before the acceptor that is built on it. It is never run, since the sockets on it are
  // used with blocking or non-blocking calls only.
  asio::io_context plain;
  asio::ip::tcp::acceptor service{plain, {asio::ip::make_address("127.0.0.1"), 0}};
  Node client, gateway;
};

// Writes `text` on the stream and reads the listener's echo of it.
std::string Exchange(http::ByteStream& s, asio::ip::tcp::socket& upstream, const std::string& text) {
  auto ex = s.get_executor();
  std::promise<void> sent;
  // Captures by reference, which is sound because the wait on `sent` below keeps this function's
  // variables alive until the write has finished.
  asio::co_spawn(ex, [&]() -> base::Task<void> {
    co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
    sent.set_value();
  }, asio::detached);
  sent.get_future().get();
  std::string got(text.size(), '\0');
  // Reads exactly as many bytes as were written, on the listener's side of the connection.
  asio::read(upstream, asio::buffer(got));
  return got;
}

TEST_F(MeshFlows, ATranslatedAddressAndTheOwnAddressReachTheHostsLoopback) {
  Join(Options{});
  const auto sp = static_cast<std::uint16_t>(service.local_endpoint().port());
  for (const char* to : {"10.99.0.1", "100.64.0.1"}) {
    SCOPED_TRACE(to);
    auto s = Dial(AddrPort(A(to), sp));
    ASSERT_TRUE(s) << s.error().message();
    auto upstream = service.accept();
    EXPECT_EQ(Exchange(**s, upstream, "through the gateway"), "through the gateway");
    auto ex = (*s)->get_executor();
    // Closed on the stream's own executor, not from the test's thread; the handler owns the stream
    // and frees it afterwards.
    asio::post(ex, [st = std::move(*s)]() mutable { st->Close(); });
  }
}

TEST_F(MeshFlows, WithoutTheLoopbackProxyTheOwnAddressIsReset) {
  Join(Options{.NoLoopbackProxy = true});
  const auto sp = static_cast<std::uint16_t>(service.local_endpoint().port());
  auto s = Dial(AddrPort(A("100.64.0.1"), sp));
  ASSERT_FALSE(s);
  // Without this, accept would block forever in the expected case, where no connection arrives.
  service.non_blocking(true);
  boost::system::error_code ec;
  service.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the listener saw no connection";
}

// Close ends the flows the engine proxies at once, however idle they are:
// a TCP splice and a UDP relay, each open with its upstream on the host's
// loopback and waiting for the next bytes from either side.
TEST_F(MeshFlows, CloseEndsTheProxiedFlowsAtOnce) {
  Join(Options{});
  const auto sp = static_cast<std::uint16_t>(service.local_endpoint().port());
  auto s = Dial(AddrPort(A("100.64.0.1"), sp));
  ASSERT_TRUE(s) << s.error().message();
  auto upstream = service.accept();
  EXPECT_EQ(Exchange(**s, upstream, "open"), "open");

  // Shares the number of the TCP listener's port, which is possible as the two protocols have
  // separate port spaces, and needed because the filter admits no other.
  asio::ip::udp::socket echo(plain, {asio::ip::make_address("127.0.0.1"), sp});
  auto* impl = static_cast<engine*>(client.e.get());
  auto sendOne = [](Engine* e, AddrPort dst) -> base::Task<base::Result<packet::DatagramConnPtr>> {
    base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20), *static_cast<engine*>(e)->clock);
    std::string network = "udp";
    auto c = co_await e->Dial(ctx, std::move(network), dst);
    if (!c) co_return base::Fail(c.error());
    packet::DatagramConnPtr d = c->TakeDatagram();
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    const std::span<const std::uint8_t> datagram(hello);
    auto st = co_await d->Write(ctx, datagram);
    if (!st) co_return base::Fail(st.error());
    co_return d;
  };
  auto d = asio::co_spawn(impl->runtime->io(), sendOne(client.e.get(), AddrPort(A("100.64.0.1"), sp)),
                          asio::use_future).get();
  ASSERT_TRUE(d) << d.error().message();
  char got[16];
  asio::ip::udp::endpoint from;
  // Receiving the 5 bytes of "hello" proves that the UDP relay is up before Close is tested.
  EXPECT_EQ(echo.receive_from(asio::buffer(got), from), 5u);

  // Runs on another thread so that the wait can time out after 10 seconds and the test can report
  // a failure instead of hanging.
  auto closed = std::async(std::launch::async, [this] { gateway.e->Close(); });
  const bool prompt = closed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!prompt) upstream.close();  // the far end's close lets a stuck splice go
  closed.wait();
  EXPECT_TRUE(prompt) << "the gateway's Close waited for a proxied flow";
  auto ex = (*s)->get_executor();
  asio::post(ex, [st = std::move(*s)]() mutable { st->Close(); });
  asio::post(impl->runtime->io(), [dc = std::move(*d)]() mutable { dc->Close(); });
}

}  // namespace
}  // namespace kestramar::dataplane
