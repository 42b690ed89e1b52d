// The host dialler against a lab: A reaches B through a router namespace R
// while A's tunnel holds the default routes. The dialler's connections
// leave over A's veth; a plain socket's datagram goes into the tunnel.
//
//   A (TUN: 0.0.0.0/0, ::/0; 10.80.0.0/24 local) 10.80.0.2 — 10.80.0.1 R 10.81.0.1 — 10.81.0.2 B
//                                               fd80::2         fd80::1  fd81::1     fd81::2

#include "platform/mesh/host_dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/base/testing/io_loop.h"
#include "platform/http/byte_stream.h"
#include "platform/mesh/linux_router.h"
#include "platform/mesh/testing/ns_loop.h"
#include "platform/mesh/traversal_socket.h"
#include "platform/netip/sockaddr.h"
#include "platform/stun/message.h"
#include "platform/stun/server.h"
#include "tests/netlab/lab.h"

namespace kestramar::mesh {
namespace {

using std::chrono::seconds;

// For literals known to parse, as the result is dereferenced unchecked.
netip::AddrPort AP(const char* s) { return *netip::AddrPort::Parse(s); }

// A blocking socket of the address's family, IPv4 when none is given, which the caller closes. The
// 5 s limits on sending and receiving keep a lost packet from hanging the test.
int Socket(int type, const netip::AddrPort& bind_to = {}) {
  int fd = socket(bind_to.addr().Is6() ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The default address is not valid, so such a socket stays unbound and the kernel picks its
  // source by route, which is what the plain-socket check needs.
  if (bind_to.IsValid()) {
    sockaddr_storage ss;
    socklen_t len = netip::ToSockaddr(bind_to, ss);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) ADD_FAILURE() << "bind " << bind_to.ToString();
  }
  return fd;
}

// A UDP and a TCP echo on one address, served by a thread in `ns` until
// destroyed (woken by an eventfd).
class Echo {
 public:
  Echo(const std::string& ns, const netip::AddrPort& at) {
    // The constructor waits until both sockets are bound and TCP listens, so a client started
    // right after it is not refused.
    std::promise<void> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, ns, at, &ready] {
      // A network namespace is entered per thread, and sockets stay in the one they were created
      // in; hence the server's own thread enters it first.
      netlab::InNamespace in(ns);
      int udp = Socket(SOCK_DGRAM, at), tcp = Socket(SOCK_STREAM, at);
      listen(tcp, 8);
      ready.set_value();
      Serve(udp, tcp);
      close(udp);
      close(tcp);
    });
    up.wait();
  }
  ~Echo() {
    // Makes stop_ readable, which ends the poll in Serve. The join comes before the close so that
    // the thread never polls a closed descriptor.
    std::uint64_t one = 1;
    static_cast<void>(write(stop_, &one, sizeof one));
    thread_.join();
    close(stop_);
  }

 private:
  void Serve(int udp, int tcp) {
    for (;;) {
      pollfd fds[3] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}, {stop_, POLLIN, 0}};
      // No time limit: only traffic, the stop event or a poll error wakes it, and the last two end
      // the thread.
      if (poll(fds, 3, -1) < 0 || fds[2].revents != 0) return;
      char buf[2048];
      if (fds[0].revents != 0) {
        sockaddr_storage from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) sendto(udp, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      if (fds[1].revents != 0) {
        int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval limit{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // One read and one echo per connection, then it is closed. Clients are served in turn, and
        // a silent one holds up the others for at most 5 s.
        ssize_t n = read(c, buf, sizeof buf);
        if (n > 0) static_cast<void>(write(c, buf, static_cast<std::size_t>(n)));
        close(c);
      }
    }
  }
  int stop_ = eventfd(0, EFD_CLOEXEC);
  std::thread thread_;
};

// Sends `text` on a connected blocking socket and reads the answer.
std::string Exchange(int fd, const std::string& text) {
  // Failures come back as text in angle brackets, so that a comparison with the expected answer
  // fails and shows the cause.
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<write failed>";
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<" + std::string(std::strerror(errno)) + ">";
}

// Builds three namespaces joined by two veth pairs, with A's TUN created but not yet up or routed;
// the test adds the tunnel's routes itself, so that A starts as an ordinary host.
class HostDialerLab : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails where namespaces or these tools cannot be used.
    if (auto why = netlab::Unavailable({"ip", "sysctl"}); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    auto a = lab_->AddNamespace("a"), r = lab_->AddNamespace("r"), b = lab_->AddNamespace("b");
    ASSERT_TRUE(a && r && b);
    a_ = *a, r_ = *r, b_ = *b;
    ASSERT_TRUE(lab_->AddVeth({a_, "a", {"10.80.0.2/24", "fd80::2/64"}}, {r_, "ra", {"10.80.0.1/24", "fd80::1/64"}}));
    ASSERT_TRUE(lab_->AddVeth({r_, "rb", {"10.81.0.1/24", "fd81::1/64"}}, {b_, "b", {"10.81.0.2/24", "fd81::2/64"}}));
    veth_ = *lab_->Name("a");
    tun_ = *lab_->Name("tun");
    ASSERT_TRUE(lab_->Run(r_, "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1"));
    // These defaults sit in A's main table; they are the routes that the dialler has to find again
    // once the tunnel has its own.
    ASSERT_TRUE(lab_->Run(a_, "ip route add default via 10.80.0.1 && ip -6 route add default via fd80::1"));
    ASSERT_TRUE(lab_->Run(b_, "ip route add default via 10.81.0.1 && ip -6 route add default via fd81::1"));
    // Strict reverse-path filtering: replies must come in where the route
    // back to their sender goes out.
    ASSERT_TRUE(lab_->Run(a_, "sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf." + veth_ + ".rp_filter=1"));
    // A device made this way stays without a process attached, so AttachTun can join it later by
    // name and mode.
    ASSERT_TRUE(lab_->Run(a_, "ip tuntap add dev " + tun_ + " mode tun"));
  }

  // The test's end of A's TUN, to read what goes into the tunnel.
  int AttachTun() {
    // Must run inside A's namespace, since the device is looked up in the namespace of the opening
    // thread.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq req{};
    // Without the packet information prefix each read starts at the IP header, which the fixed
    // offsets in TunSees rely on.
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, tun_.c_str(), IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &req) != 0) ADD_FAILURE() << "attach " << tun_;
    return fd;
  }

  // Whether a UDP datagram to `to` comes out of the TUN within 5 s.
  bool TunSees(int tun, const netip::AddrPort& to) {
    auto until = std::chrono::steady_clock::now() + seconds(5);
    std::uint8_t pkt[2048];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{tun, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = read(tun, pkt, sizeof pkt);
      // 28 bytes are an IPv4 header of 20 and a UDP header of 8. IPv6 and other traffic that the
      // host sends by itself is skipped, not taken as a failure.
      if (n < 28 || (pkt[0] >> 4) != 4 || pkt[9] != IPPROTO_UDP) continue;
      auto dst = netip::Addr::V4(pkt[16], pkt[17], pkt[18], pkt[19]);
      // The destination port is in network order at offset 22 when the header has no options:
      // 0x1b, 0x58 gives 7000.
      std::uint16_t port = static_cast<std::uint16_t>(pkt[22] << 8 | pkt[23]);
      if (dst == to.addr() && port == to.port()) return true;
    }
    return false;
  }

  template <class T>
  T Run(testing::NsLoop& loop, base::Task<T> task) {
    // Blocks the test thread while the loop runs the coroutine; an exception from the coroutine is
    // rethrown by get().
    auto f = boost::asio::co_spawn(loop.io, std::move(task), boost::asio::use_future);
    if (f.wait_for(seconds(10)) != std::future_status::ready) ADD_FAILURE() << "timed out";
    return f.get();
  }

  std::unique_ptr<netlab::Lab> lab_;
  std::string a_, r_, b_, veth_, tun_;
};

// Sends "hello" and the network name and returns what came back, or the failure in angle brackets.
// One comparison by the caller thus covers dialling, sending and receiving.
base::Task<std::string> DialAndEcho(HostDialer& d, const base::Clock& clock, std::string network,
                                    std::string address) {
  namespace asio = boost::asio;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto c = co_await d.Dial(base::Context::Background().WithTimeout(seconds(5), clock), network, address);
  if (!c) co_return "<" + c.error().message() + ">";
  std::array<std::uint8_t, 512> buf{};
  // Kept in the coroutine's frame because both writes refer to it across a suspension.
  const std::string text = "hello " + network;
  std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto ctx = base::Context::Background();
  if (c->IsStream()) {
    auto s = c->TakeStream();
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(text), kTuple);
    if (wec) co_return "<" + wec.message() + ">";
    auto [rec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
    if (rec) co_return "<" + rec.message() + ">";
    co_return std::string(reinterpret_cast<char*>(buf.data()), n);
  }
  auto dg = c->TakeDatagram();
  auto w = co_await dg->Write(ctx, out);
  if (!w) co_return "<" + w.error().message() + ">";
  // A lost datagram reports no error, so the read needs a deadline of its own.
  auto n = co_await dg->Read(ctx.WithTimeout(seconds(5), clock), buf);
  if (!n) co_return "<" + n.error().message() + ">";
  co_return std::string(reinterpret_cast<char*>(buf.data()), *n);
}

// Keeps a bind's receive function asking for datagrams, dropping them,
// until the bind closes.
struct DrainReceives {
  explicit DrainReceives(wireguard::ReceiveFunc receive) : fn(std::move(receive)) { Next(); }
  void Next() {
    // Each completed receive asks for the next one with the same buffers. The callback holds this,
    // so the object must not move, nor go away before ended is set.
    fn(buffer, slots, [this](base::Result<std::size_t> n) {
      if (n) return Next();
      // An error is the only way out of the loop, so ended also says that no further callback will
      // touch the buffers.
      ended.set_value();
    });
  }
  wireguard::ReceiveFunc fn;
  std::array<std::uint8_t, 65536> buffer{};
  std::array<wireguard::DatagramSlot, 32> slots{};
  std::promise<void> ended;
};

// First proves that the tunnel captures plain traffic, then that marked and interface-bound
// sockets avoid it, for dialled connections, a bare STUN query and the traversal socket. After
// that come an inbound connection and the case with the bypass off. The router's routes must be in
// place before the first check, or the plain datagram would leave by the veth.
TEST_F(HostDialerLab, OwnTrafficLeavesOverTheHostWhileTheTunnelHoldsTheDefaultRoute) {
  Echo at_b(b_, AP("10.81.0.2:7000"));
  Echo at_b6(b_, AP("[fd81::2]:7000"));
  testing::NsLoop loop_b(b_);
  base::SystemClock clock;
  stun::Server stun_b(loop_b.io.get_executor(), clock, base::Logger(), {.address = "10.81.0.2:3478"});
  {
    // Start runs with this thread in B, where the server's address exists; the scope ends before
    // the thread enters A.
    netlab::InNamespace in(b_);
    ASSERT_TRUE(stun_b.Start(base::Context::Background()));
  }
  testing::NsLoop loop(a_);
  ASSERT_TRUE(loop.ok);
  // From here on, sockets opened by the test thread belong to A, as do the TUN and the router's
  // changes.
  netlab::InNamespace in(a_);
  ASSERT_TRUE(in.ok());
  int tun = AttachTun();
  StaticNetMon monitor;
  // The fallback leaves this interface out when it searches for a route, so it needs the real
  // name.
  monitor.SetTunnelInterface(tun_);
  auto router = LinuxRouter::Create(tun_, 1280, &monitor);
  ASSERT_TRUE(router && (*router)->Up());
  // Both default routes go to the tunnel, while the veth's own subnets stay local.
  ASSERT_TRUE((*router)->Set(RouterConfig{{*netip::Prefix::Parse("100.64.0.5/32")},
                                          {*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")},
                                          {*netip::Prefix::Parse("10.80.0.0/24"), *netip::Prefix::Parse("fd80::/64")}}));

  // Without the dialler: into the tunnel, from the tunnel's address.
  int plain = Socket(SOCK_DGRAM);
  sockaddr_storage ss;
  socklen_t len = netip::ToSockaddr(AP("10.81.0.2:7000"), ss);
  ASSERT_EQ(sendto(plain, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len), 1);
  // The control case: without it, the later successes could merely mean that the tunnel held no
  // traffic.
  EXPECT_TRUE(TunSees(tun, AP("10.81.0.2:7000")));
  close(plain);

  struct Case {
    const char* what;
    bool use_mark;
  };
  // The same expectations run twice, once with the mark and once with binding to the interface,
  // which a process without the permission would use.
  for (Case c : {Case{"marked", true}, Case{"bound to the veth", false}}) {
    SCOPED_TRACE(c.what);
    HostDialer dialer(&monitor, {.use_mark = c.use_mark});
    EXPECT_EQ(Run(loop, DialAndEcho(dialer, clock, "udp", "10.81.0.2:7000")), "hello udp");
    EXPECT_EQ(Run(loop, DialAndEcho(dialer, clock, "tcp4", "10.81.0.2:7000")), "hello tcp4");
    EXPECT_EQ(Run(loop, DialAndEcho(dialer, clock, "udp6", "[fd81::2]:7000")), "hello udp6");
    EXPECT_EQ(Run(loop, DialAndEcho(dialer, clock, "tcp", "[fd81::2]:7000")), "hello tcp");

    // A socket of the traversal kind, prepared before it knows its peer,
    // gets B's STUN answer.
    int s = Socket(SOCK_DGRAM);
    // With no destination, the binding case relies on the main table's default route for the
    // socket's family.
    ASSERT_TRUE(dialer.Prepare(s, std::nullopt));
    auto tx = stun::NewTxID();
    auto req = stun::BindingRequest(tx);
    len = netip::ToSockaddr(AP("10.81.0.2:3478"), ss);
    ASSERT_EQ(sendto(s, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(req.size()));
    std::uint8_t answer[600];
    ssize_t n = recv(s, answer, sizeof answer, 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    auto resp = stun::ParseBindingResponse(std::span(answer, static_cast<std::size_t>(n)));
    ASSERT_TRUE(resp) << resp.error().message();
    // R translates no addresses, so B sees the source that A chose; a packet sent from the tunnel
    // would carry 100.64.0.5.
    EXPECT_EQ(resp->mapped.addr(), *netip::Addr::Parse("10.80.0.2")) << "over the veth, not the tunnel";
    close(s);

    // The traversal socket with this preparation: B's STUN server, the
    // only relay node, names A's veth address as the reflexive endpoint.
    std::promise<netip::AddrPort> reflexive;
    // The callback may run more than once, and a second set_value on the promise would throw.
    std::once_flag once;
    TraversalOptions options;
    options.disco_private.fill(7);
    options.executor = loop.io.get_executor();
    options.clock = &clock;
    // The hook points at dialer, which is declared earlier in this loop body and so outlives the
    // traversal socket.
    options.socket_prep = dialer.PrepareFunc();
    auto traversal = TraversalSocket::New(std::move(options));
    ASSERT_TRUE(traversal) << traversal.error().message();
    (*traversal)->SetEndpointsCallback([&](const std::vector<netip::AddrPort>& endpoints) {
      // Empty lists are passed over, as the STUN answer may not have arrived yet.
      if (!endpoints.empty()) std::call_once(once, [&] { reflexive.set_value(endpoints.front()); });
    });
    (*traversal)->SetRelayMap(RelayMap{{{.id = 1, .code = "b", .nodes = {{.name = "1a", .region_id = 1,
                                                                            .ipv4 = "10.81.0.2", .stun_port = 3478}}}}});
    ASSERT_TRUE((*traversal)->Start(base::Context::Background()));
    (*traversal)->SetNetworkUp(true);
    // The sockets open with the bind; its receivers must be drained, as
    // the WireGuard device would, for the STUN answer to be read.
    auto opened = (*traversal)->bind().Open(0);
    ASSERT_TRUE(opened) << opened.error().message();
    // Held by pointer because each callback keeps the address of its object, which a growing
    // vector of values would change.
    std::vector<std::unique_ptr<DrainReceives>> drains;
    for (auto& fn : opened->receivers) drains.push_back(std::make_unique<DrainReceives>(fn));
    auto seen = reflexive.get_future();
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no STUN answer";
    EXPECT_EQ(seen.get().addr(), *netip::Addr::Parse("10.80.0.2")) << "over the veth, not the tunnel";
    (*traversal)->Close();
    // Waits until each receive has ended with an error after the close; only then may the buffers
    // be freed.
    for (auto& d : drains) d->ended.get_future().wait();
  }

  // B connects to A's own address: the answer leaves over the veth.
  Echo at_a(a_, AP("10.80.0.2:8080"));
  // Runs in its own thread so that entering B leaves the test thread in A; get() waits for the
  // result.
  std::string from_b = std::async(std::launch::async, [&] {
                         netlab::InNamespace in_b(b_);
                         int c = Socket(SOCK_STREAM);
                         sockaddr_storage to;
                         socklen_t to_len = netip::ToSockaddr(AP("10.80.0.2:8080"), to);
                         if (connect(c, reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
                           close(c);
                           return std::string("<connect: ") + std::strerror(errno) + ">";
                         }
                         std::string got = Exchange(c, "inbound");
                         close(c);
                         return got;
                       }).get();
  // The echo's sockets are not prepared by the dialler, so the answer's path depends on A's
  // routing alone.
  EXPECT_EQ(from_b, "inbound");

  // Bypass off: the dialler's datagram enters the tunnel like any other.
  SetOwnTrafficBypass(false);
  HostDialer off(&monitor);
  // The lambda's captures live until the end of this statement, and Run blocks until the coroutine
  // is done, so they stay valid throughout.
  auto conn = Run(loop, [&]() -> base::Task<std::string> {
    // Nothing else sends to port 7001, so an earlier datagram to 7000 still queued on the TUN
    // cannot satisfy the check below.
    auto c = co_await off.Dial(base::Context::Background(), "udp", "10.81.0.2:7001");
    if (!c) co_return c.error().message();
    auto dg = c->TakeDatagram();
    std::uint8_t byte = 1;
    auto w = co_await dg->Write(base::Context::Background(), std::span(&byte, 1));
    co_return w ? "" : w.error().message();
  }());
  SetOwnTrafficBypass(true);
  EXPECT_EQ(conn, "");
  EXPECT_TRUE(TunSees(tun, AP("10.81.0.2:7001")));

  (*router)->Close();
  close(tun);
  stun_b.Close();
}

// Each case is refused before a socket exists, so neither a lab nor privileges are needed.
TEST(HostDialer, RefusesWhatIsNotAnAddressOrANetworkItKnows) {
  base::testutil::IoLoop loop;
  // A null monitor is enough here, because the refusals come before anything asks for the tunnel's
  // name.
  HostDialer d(nullptr);
  struct Case {
    const char* network;
    const char* address;
    const char* failure;
  };
  const Case cases[] = {
      {"tcp", "example.com:80", "host dialer: \"example.com:80\" is not an IP address and port"},
      {"udp", "127.0.0.1", "host dialer: \"127.0.0.1\" is not an IP address and port"},
      {"sctp", "127.0.0.1:9", "host dialer: unsupported network \"sctp\""},
      {"tcp6", "127.0.0.1:9", "host dialer: dial tcp6 127.0.0.1:9: address of another family"},
  };
  for (const Case& c : cases) {
    auto r = loop.Run(d.Dial(base::Context::Background(), c.network, c.address));
    ASSERT_FALSE(r);
    // The exact text is compared, which also shows which check refused: host names are not
    // resolved, and tcp6 with an IPv4 address gets past parsing but fails on family.
    EXPECT_EQ(r.error().message(), c.failure);
  }
}

}  // namespace
}  // namespace kestramar::mesh
