// The node's own services on a kernel-TUN engine, as a host program sees
// them, in a lab namespace of its own (the case runs again under
// `ip netns exec`): curl's connection to the sign-in service address
// reaches the engine's `Tunnel`, and DNS at the resolver address still
// answers beside it.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "internal/dataplane/engine.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/testing/tunnel_answer.h"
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

TEST(ServiceLab, HostConnectionsToTheServiceAddressReachTunnelAndDnsStillAnswers) {
  // An empty name means the outer run, which returns before any engine starts and reports the
  // inner run's result as its own.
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

  // Declared before the engine so that it outlives it, as the callback writes into it.
  testing::TunnelSeen seen;
  Options o;
  o.Tunnel = testing::AnswerTunnel(seen, kAnswer);
  auto started = Start(NewNodeKey().privateText, o);
  ASSERT_TRUE(started) << started.error().message();
  auto& e = **started;
  controlproto::Netmap nm;
  nm.self.name = "self";
  nm.self.addresses = {netip::Addr::Parse("100.64.0.1").value()};
  nm.status.state = "active";
  ASSERT_TRUE(e.Apply(nm));
  // Names under corp.test go to the stub on port 5353, which is where app.corp.test is defined.
  ASSERT_TRUE(e.SetDNS(DNSSettings{.Resolver = netip::AddrPort(netip::Addr::V4(127, 0, 0, 1), 5353),
                                   .Routes = {"corp.test"}}));

  auto page = base::testutil::Sh("curl -s --max-time 10 http://100.100.100.101/ 2>&1");
  EXPECT_EQ(page.out, kAnswer) << "curl exited " << page.status;
  // The callback records the flow on the engine's side, so the test waits for the call before
  // reading it.
  ASSERT_TRUE(seen.calls.WaitFor(1, 10s));
  {
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.flows.size(), 1u);
    // The source port is picked by the host and varies, so only the address is compared; the
    // destination is checked whole, with port 80 coming from the http URL.
    EXPECT_EQ(seen.flows[0].first.addr(), netip::Addr::Parse("100.64.0.1").value()) << "from the host's own address";
    EXPECT_EQ(seen.flows[0].second, netip::AddrPort(netip::Addr::Parse("100.100.100.101").value(), 80));
  }

  EXPECT_EQ(Trimmed(base::testutil::Sh("dig +short +time=2 +tries=2 @100.100.100.100 app.corp.test A 2>&1").out),
            "192.0.2.1");
  e.Close();
}

}  // namespace
}  // namespace kestramar::dataplane
