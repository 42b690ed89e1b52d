/*
 * Tests which relay nodes receive bootstrap addresses, which port counts as the tunnel's, and what
 * happens to connections at both ends of a splice. The first two are tables run through Access on
 * an agent that is never logged in. The stream tests start coroutines on a strand of the fixture's
 * loop and wait for their futures on the test's thread, so the loop has to be driven by another
 * thread. Pairs from MakePipe take the place of network connections: one end goes to the code
 * under test, the other is read or written by the small helpers.
 */
#include <gtest/gtest.h>

#include "internal/agent/agent_fixture.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "platform/http/byte_stream.h"
#include "platform/http/splice.h"

namespace kestramar::agent {
namespace {

using testing::Access;

netip::Addr TunnelAddr(std::string_view s) { return *netip::Addr::Parse(s); }

// Both addresses are empty by default, which is the state in which pinRelays may fill them.
controlproto::RelayNode Relay(std::string name, std::string host, std::string v4 = "", std::string v6 = "") {
  return {.name = std::move(name), .hostName = std::move(host), .ipv4 = std::move(v4), .ipv6 = std::move(v6),
          .relayPort = 443, .stunPort = 3478};
}

TEST_F(AgentTest, RelayNodesOnTheServersHostGetItsBootstrapAddresses) {
  auto a = NewAgent(MakeConfig());
  Access::SetHostAddrs(*a, "ctl.example.com", {TunnelAddr("192.0.2.7"), TunnelAddr("::ffff:192.0.2.8"), TunnelAddr("2001:db8::7")});
  // Lets the IPv6 literal case get past the address lookup, so that it stays unchanged because no
  // node has that host name.
  Access::SetHostAddrs(*a, "2001:db8::1", {TunnelAddr("2001:db8::1")});
  const std::vector<controlproto::RelayRegion> received = {
      {.id = 1,
       .code = "hq",
       .name = "HQ",
       .nodes = {Relay("bare", "CTL.Example.com"), Relay("other", "relay.example.com"),
                 Relay("has4", "ctl.example.com", "198.51.100.1"),
                 Relay("mapped4", "ctl.example.com", "", "::ffff:198.51.100.2")}}};
  struct Case {
    const char* name;
    std::string server;
    std::vector<std::pair<std::string, std::string>> want;  // per node: ipv4, ipv6
  };
  // One pair for each node of `received`, in its order: bare, other, has4, mapped4.
  const std::vector<std::pair<std::string, std::string>> unchanged = {
      {"", ""}, {"", ""}, {"198.51.100.1", ""}, {"", "::ffff:198.51.100.2"}};
  const Case cases[] = {
      {"the server's host in any case",
       "https://ctl.example.com:8443",
       {{"192.0.2.7", "2001:db8::7"}, {"", ""}, {"198.51.100.1", "2001:db8::7"}, {"192.0.2.7", "::ffff:198.51.100.2"}}},
      {"a host without bootstrap addresses", "https://km.example.org", unchanged},
      {"an IPv6 literal server", "https://[2001:db8::1]/", unchanged},
      {"a URL that does not parse", "https://ctl.example.com:port/%zz", unchanged},
      {"an empty server", "", unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Access::PinRelays(*a, received, c.server);
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::pair<std::string, std::string>> addrs;
    for (const auto& n : got[0].nodes) addrs.emplace_back(n.ipv4, n.ipv6);
    EXPECT_EQ(addrs, c.want);
  }
  EXPECT_EQ(received[0].nodes[0].ipv4, "");  // the received map is never changed
  a->Close();
}

// Without a usable port the answer is 443 for either scheme; an explicit port wins, also after an
// IPv6 literal.
TEST_F(AgentTest, TheTunnelPortFollowsTheServerURL) {
  auto a = NewAgent(MakeConfig());
  struct Case {
    std::string server;
    std::uint16_t want;
  };
  for (const Case& c : std::vector<Case>{{"https://ctl.example.com", 443},
                                         {"http://ctl.example.com", 443},
                                         {"https://ctl.example.com:8443/", 8443},
                                         {"http://[2001:db8::1]:80", 80},
                                         {"not a url", 443}}) {
    EXPECT_EQ(Access::TunnelPort(*a, c.server), c.want) << c.server;
  }
  a->Close();
}

}  // namespace
}  // namespace kestramar::agent

namespace kestramar::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Access;

// Reads what `s` gives until its end; the failure that ended it, if any
// other than the end.
http::Task<std::pair<std::string, bool>> ReadToEnd(http::ByteStream& s) {
  std::string out;
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes that come with the end are kept.
    out.append(buf.data(), n);
    if (ec) co_return std::pair{out, ec == asio::error::eof};
  }
}

http::Task<std::string> ReadN(http::ByteStream& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.resize(got);
  co_return out;
}

// The data is taken by value, so it lives in the coroutine until the write ends. A failed write is
// not reported here; it shows as missing bytes at the reader.
http::Task<void> WriteAllTo(http::ByteStream& s, std::string data) {
  co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
}

TEST_F(AgentTest, SpliceCopiesBothWaysAndClosesBothEnds) {
  auto strand = asio::make_strand(loop.io);
  auto [client, in] = http::MakePipe(strand);
  auto [out, server] = http::MakePipe(strand);
  const std::string up(1 << 20, 'u'), down(1 << 20, 'd');
  // The splice owns the two inner ends; the test keeps `client` and `server`.
  auto spliced = asio::co_spawn(strand, http::Splice(std::move(in), std::move(out)), asio::use_future);
  // Blocks the test's thread until the task ends, so it must not be called from the loop.
  auto run = [&](auto task) { return asio::co_spawn(strand, std::move(task), asio::use_future).get(); };
  // The reader is started before the blocking write, which could otherwise wait for room that
  // nobody makes.
  auto toServer = asio::co_spawn(strand, ReadN(*server, up.size()), asio::use_future);
  run(WriteAllTo(*client, up));
  EXPECT_EQ(toServer.get(), up);
  auto toClient = asio::co_spawn(strand, ReadN(*client, down.size()), asio::use_future);
  run(WriteAllTo(*server, down));
  EXPECT_EQ(toClient.get(), down);
  // One end goes: the other reads its end and the splice returns.
  auto rest = asio::co_spawn(strand, ReadToEnd(*server), asio::use_future);
  asio::post(strand, [&c = client] { c->Close(); });
  ASSERT_EQ(spliced.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(rest.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(rest.get(), std::pair(std::string(), true));
}

TEST_F(AgentTest, TunnelConnectionsThatAreNotAllowedOrCannotOpenAreClosed) {
  auto a = NewAgent(MakeConfig());
  // The result is dropped: the call is made for the server URL it gives the agent, whose port 8443
  // the last two cases use.
  Access::TunnelPort(*a, "https://ctl.example.com:8443");
  auto strand = asio::make_strand(loop.io);
  struct Case {
    const char* name;
    bool shared;
    std::uint16_t port;
  };
  // Port 443 differs from 8443 and a shared node is refused, so these two end at serveTunnel's
  // check. "No client" has the right port and is meant to fail at the dial.
  for (const Case& c : {Case{"another port", false, 443}, Case{"no client", false, 8443},
                        Case{"a shared node", true, 8443}}) {
    SCOPED_TRACE(c.name);
    // Set on each turn, so that no case inherits the shared node of another.
    Access::SetSharedNode(*a, c.shared ? std::optional(controlproto::SharedNode{.id = "sn", .name = "s"})
                                       : std::nullopt);
    auto [mine, theirs] = http::MakePipe(strand);
    auto read = asio::co_spawn(strand, ReadToEnd(*mine), asio::use_future);
    auto served = asio::co_spawn(
        strand, Access::ServeTunnel(*a, std::move(theirs), netip::AddrPort(netip::Addr::V4(100, 100, 100, 100), c.port)),
        asio::use_future);
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
    // True stands for a plain end of stream: the connection itself was closed, not just the
    // coroutine ended.
    EXPECT_TRUE(read.get().second);
  }
  a->Close();
}

}  // namespace
}  // namespace kestramar::agent
