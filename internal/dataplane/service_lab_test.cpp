// The node's own services on a kernel-TUN engine, as a host program sees
// them, in a lab namespace of its own (the case runs again under
// `ip netns exec`): curl's connection to the sign-in service address
// reaches the engine's `Tunnel`, and DNS at the resolver address still
// answers beside it.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>

#include "internal/dataplane/engine.h"
#include "internal/dataplane/keys.h"
#include "platform/base/event_count.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/dns/resolver_fixture.h"
#include "platform/http/byte_stream.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane {
namespace {

namespace asio = boost::asio;
namespace dt = dns::testing;
using namespace std::chrono_literals;

constexpr const char* kAnswer = "the sign-in service";

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What `Tunnel` saw, and a count to wait on.
struct TunnelSeen {
  std::mutex mu;
  std::vector<std::pair<netip::AddrPort, netip::AddrPort>> flows;
  base::EventCount calls;
};

TEST(ServiceLab, HostConnectionsToTheServiceAddressReachTunnelAndDnsStillAnswers) {
  if (netlab::ChildNamespace().empty()) {
    if (auto why = netlab::Unavailable({"unbound", "dig", "curl"}); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    auto ns = (*lab)->AddNamespace("t");
    ASSERT_TRUE(ns);
    auto out = netlab::RunTestInNamespace(**lab, *ns,
                                          "ServiceLab.HostConnectionsToTheServiceAddressReachTunnelAndDnsStillAnswers");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return;
  }
  base::testutil::TempDir stubDir;
  dt::PeerProcess stub;
  ASSERT_TRUE(dt::StartUnboundHere(stub, stubDir.path().string(),
                                   {.local_data = {"app.corp.test. 60 IN A 192.0.2.1"}, .listen = "127.0.0.1@5353"}))
      << stub.Output();

  TunnelSeen seen;
  Options o;
  // Answers one HTTP request with a fixed page, then closes.
  o.Tunnel = [&seen](http::ByteStreamPtr conn, netip::AddrPort src, netip::AddrPort dst) -> base::Task<void> {
    std::string request;
    auto [re, rn] = co_await asio::async_read_until(*conn, asio::dynamic_buffer(request), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
    if (!re) {
      const std::string body = kAnswer;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      co_await asio::async_write(*conn, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      co_await conn->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
      std::string rest;
      co_await asio::async_read(*conn, asio::dynamic_buffer(rest), asio::as_tuple(asio::use_awaitable));
    }
    {
      std::lock_guard lock(seen.mu);
      seen.flows.emplace_back(src, dst);
    }
    seen.calls.Add();
  };
  auto started = Start(NewNodeKey().privateText, o);
  ASSERT_TRUE(started) << started.error().message();
  auto& e = **started;
  controlproto::Netmap nm;
  nm.self.name = "self";
  nm.self.addresses = {netip::Addr::Parse("100.64.0.1").value()};
  nm.status.state = "active";
  ASSERT_TRUE(e.Apply(nm));
  ASSERT_TRUE(e.SetDNS(DNSSettings{.Resolver = netip::AddrPort(netip::Addr::V4(127, 0, 0, 1), 5353),
                                   .Routes = {"corp.test"}}));

  auto page = base::testutil::Sh("curl -s --max-time 10 http://100.100.100.101/ 2>&1");
  EXPECT_EQ(page.out, kAnswer) << "curl exited " << page.status;
  ASSERT_TRUE(seen.calls.WaitFor(1, 10s));
  {
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.flows.size(), 1u);
    EXPECT_EQ(seen.flows[0].first.addr(), netip::Addr::Parse("100.64.0.1").value()) << "from the host's own address";
    EXPECT_EQ(seen.flows[0].second, netip::AddrPort(netip::Addr::Parse("100.100.100.101").value(), 80));
  }

  EXPECT_EQ(Trimmed(base::testutil::Sh("dig +short +time=2 +tries=2 @100.100.100.100 app.corp.test A 2>&1").out),
            "192.0.2.1");
  e.Close();
}

}  // namespace
}  // namespace kestramar::dataplane
