// The VPN host path on the real mesh engine in a lab namespace: a host
// that builds a real TUN interface as a host application would (addresses,
// link up, routes) and hands its descriptor over. Runs again in a child
// under `ip netns exec`; the body runs only there.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/pipe.h"
#include "internal/dataplane/testing/loopback_mesh.h"
#include "internal/dataplane/testing/namespace_vpn_host.h"
#include "internal/dataplane/testing/one_peer_map.h"
#include "platform/base/testing/shell.h"
#include "platform/mesh/netmon.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane {
namespace {

using namespace std::chrono_literals;

int UdpSocket(const char* ip, int port, bool bind) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};  // a limit to fail rather than hang
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(s);
      return -1;
    }
  }
  return s;
}

// A question for "example.test." A from the namespace to the mesh
// resolver: the engine forwards it to the resolver on 127.0.0.1:53 (this
// test, answering it with the question turned into an empty answer), and
// the answer comes back to the asker. The id of what the asker got, or -1.
int AskThroughTheEngine(std::uint16_t id) {
  const int resolver = UdpSocket("127.0.0.1", 53, true);
  const int asker = UdpSocket(nullptr, 0, false);
  if (resolver < 0 || asker < 0) return -1;
  const std::uint8_t q[] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0,
                            0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  sockaddr_in mesh{};
  mesh.sin_family = AF_INET;
  mesh.sin_port = htons(53);
  ::inet_pton(AF_INET, "100.100.100.100", &mesh.sin_addr);
  int got = -1;
  std::uint8_t buf[512];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  if (::sendto(asker, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&mesh), sizeof mesh) == sizeof q) {
    const ssize_t n = ::recvfrom(resolver, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 12) {
      buf[2] |= 0x80;  // a response: NOERROR, no records
      buf[3] = 0x80;
      ::sendto(resolver, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      const ssize_t m = ::recv(asker, buf, sizeof buf, 0);
      if (m >= 12) got = (buf[0] << 8) | buf[1];
    }
  }
  ::close(resolver);
  ::close(asker);
  return got;
}

TEST(VPNLab, HostInterfaceCarriesTheEnginesPackets) {
  if (netlab::ChildNamespace().empty()) {
    if (auto why = netlab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab);
    auto ns = (*lab)->AddNamespace("v");
    ASSERT_TRUE(ns);
    auto out = netlab::RunTestInNamespace(**lab, *ns, "VPNLab.HostInterfaceCarriesTheEnginesPackets");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return;
  }
  auto host = std::make_shared<testing::NamespaceHost>();
  Options o;
  o.VPN = host;
  auto started = Start(NewNodeKey().privateText, o);
  ASSERT_TRUE(started) << started.error().message();
  auto& e = **started;
  EXPECT_EQ(e.TUNName(), "vpn");

  const auto nm = testing::OnePeerMap(netip::Addr::Parse("100.64.0.1").value(), netip::Addr::Parse("100.64.0.2").value());
  ASSERT_TRUE(e.Apply(nm));
  std::string name;
  {
    std::lock_guard lock(host->mu);
    ASSERT_FALSE(host->calls.empty()) << "applying the map asked the host for its interface";
    name = host->names.back();
    EXPECT_EQ(host->calls.back().Addresses, std::vector<netip::Prefix>{netip::Prefix::Parse("100.64.0.1/32").value()});
  }
  auto listed = mesh::ListInterfaces();
  ASSERT_TRUE(listed);
  for (const auto& i : *listed) EXPECT_NE(i.name, name) << "the monitor does not see the VPN's own interface";

  // The same map again changes nothing on the host.
  const std::size_t calls = host->calls.size();
  ASSERT_TRUE(e.Apply(nm));
  EXPECT_EQ(host->calls.size(), calls);

  // The DNS settings change the configuration: the host builds a new
  // interface with the resolver's route, the old one goes, and a question
  // to the mesh resolver is answered through the new device.
  ASSERT_TRUE(e.SetDNS(DNSSettings{.Resolver = netip::AddrPort::Parse("127.0.0.1:53").value()}));
  std::string second;
  {
    std::lock_guard lock(host->mu);
    ASSERT_EQ(host->calls.size(), calls + 1);
    second = host->names.back();
    EXPECT_EQ(host->calls.back().DNS.size(), 2u);
  }
  EXPECT_NE(second, name);
  EXPECT_EQ(::if_nametoindex(name.c_str()), 0u) << "the replaced device was closed";
  EXPECT_EQ(AskThroughTheEngine(0x4b4d), 0x4b4d);

  e.Close();
  EXPECT_EQ(::if_nametoindex(second.c_str()), 0u) << "closing the engine closed the host's device";
}

// A ping from the namespace to a peer engine's address: out through the
// host's interface into the engine, to a netstack peer over the
// namespace's loopback, and its answer back the same way.
TEST(VPNLab, PingReachesAPeerEngineThroughTheHostsInterface) {
  if (netlab::ChildNamespace().empty()) {
    if (auto why = netlab::Unavailable({"ping"}); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab);
    auto ns = (*lab)->AddNamespace("v");
    ASSERT_TRUE(ns);
    auto out = netlab::RunTestInNamespace(**lab, *ns, "VPNLab.PingReachesAPeerEngineThroughTheHostsInterface");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return;
  }
  // The test's own clock: its timer thread ends with the test, before the
  // crypto library's exit cleanup.
  base::SystemClock clock;
  auto host = std::make_shared<testing::NamespaceHost>();
  testing::LoopbackNode node("100.64.0.1"), peer("100.64.0.2");
  ASSERT_TRUE(peer.Start(Options{.Netstack = true, .Hosted = true, .Clock = &clock}));
  ASSERT_TRUE(node.Start(Options{.VPN = host, .Clock = &clock}));
  ASSERT_TRUE(node.e->Apply(testing::LoopbackMap(node, {peer.Record()})));
  ASSERT_TRUE(peer.e->Apply(testing::LoopbackMap(peer, {node.Record()}, {netip::Prefix::Parse("100.64.0.1/32").value()})));
  {
    std::lock_guard lock(host->mu);
    ASSERT_EQ(host->calls.size(), 1u);
    const auto& routes = host->calls[0].Routes;
    EXPECT_NE(std::find(routes.begin(), routes.end(), netip::Prefix::Parse("100.64.0.2/32").value()), routes.end())
        << "the host's interface captures the peer's address";
  }
  // The first packets wait only for the peers' path and handshake: 3
  // replies come back well before WireGuard's 5 s handshake retry.
  const auto ping = base::testutil::Sh("ping -c 3 -i 0.2 -w 4 100.64.0.2");
  EXPECT_EQ(ping.status, 0) << ping.out;
  const auto st = node.e->Status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_GT(st[0].RxBytes, 0);
  node.e->Close();
  peer.e->Close();
}

std::size_t EntriesOf(const char* dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir);
  if (!d) return 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// One pipe-mode engine's life: started, given a map, one own UDP
// connection through its self stack (which makes the stack and tracks a
// flow), closed and dropped.
void PipeCycle(const base::Clock& clock) {
  testing::LoopbackNode n("100.64.0.1");
  ASSERT_TRUE(n.Start(Options{.Pipe = NewPipe(), .Clock = &clock}));
  ASSERT_TRUE(n.e->Apply(testing::OnePeerMap(n.addr, netip::Addr::Parse("100.64.0.2").value())));
  auto dialed = n.Run([](Engine* e, const base::Clock* c) -> base::Task<base::Status> {
    base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10), *c);
    const std::string network = "udp";
    auto conn = co_await e->Dial(ctx, network, netip::AddrPort::Parse("100.64.0.2:53").value());
    if (!conn) co_return base::Fail(conn.error());
    conn->TakeDatagram()->Close();
    co_return base::Ok();
  }(n.e.get(), &clock));
  ASSERT_TRUE(dialed) << dialed.error().message();
  std::weak_ptr<Engine> weak = n.e;
  n.e->Close();
  n.e.reset();
  EXPECT_TRUE(weak.expired()) << "no task holds the engine after Close";
}

// One VPN-mode engine's life: the host builds its interface for the map,
// and closing the engine removes it.
void VPNCycle(const base::Clock& clock) {
  auto host = std::make_shared<testing::NamespaceHost>();
  auto started = Start(NewNodeKey().privateText, Options{.VPN = host, .Clock = &clock});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE((*started)->Apply(testing::OnePeerMap(netip::Addr::Parse("100.64.0.1").value(),
                                                    netip::Addr::Parse("100.64.0.2").value())));
  std::string name;
  {
    std::lock_guard lock(host->mu);
    ASSERT_EQ(host->names.size(), 1u);
    name = host->names[0];
  }
  std::weak_ptr<Engine> weak = *started;
  (*started)->Close();
  started = base::Fail("dropped");
  EXPECT_TRUE(weak.expired()) << "no task holds the engine after Close";
  EXPECT_EQ(::if_nametoindex(name.c_str()), 0u) << "the host's interface went with the engine";
}

TEST(VPNLab, HundredPipeAndVPNCyclesLeaveNoDescriptorOrThread) {
  if (netlab::ChildNamespace().empty()) {
    if (auto why = netlab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab);
    auto ns = (*lab)->AddNamespace("c");
    ASSERT_TRUE(ns);
    auto out = netlab::RunTestInNamespace(**lab, *ns, "VPNLab.HundredPipeAndVPNCyclesLeaveNoDescriptorOrThread");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return;
  }
  base::SystemClock clock;
  // One of each first: what the process makes once (pools, the clock's
  // thread, the lister).
  PipeCycle(clock);
  VPNCycle(clock);
  const std::size_t fds = EntriesOf("/proc/self/fd");
  const std::size_t threads = EntriesOf("/proc/self/task");
  for (int i = 0; i < 100 && !HasFailure(); ++i) {
    PipeCycle(clock);
    VPNCycle(clock);
  }
  EXPECT_EQ(EntriesOf("/proc/self/fd"), fds);
  EXPECT_EQ(EntriesOf("/proc/self/task"), threads);
}

}  // namespace
}  // namespace kestramar::dataplane
