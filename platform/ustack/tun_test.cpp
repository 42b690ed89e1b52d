// A stack on a kernel TUN device in a lab namespace: the kernel's ping
// and ping -6 are answered, kernel UDP sockets and the stack exchange
// datagrams both ways (8,000 bytes fragmented by each side), and a closed
// port of the stack refuses a connected kernel socket.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/netip/sockaddr.h"
#include "platform/packet/tun.h"
#include "platform/ustack/testing.h"
#include "tests/netlab/lab.h"

namespace kestramar::ustack {
namespace {

using testutil::A;
using testutil::P;

// A kernel UDP socket made inside the lab's namespace.
struct KernelSocket {
  int fd = -1;
  ~KernelSocket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_storage Sockaddr(const netip::AddrPort& ap, socklen_t& len) {
  sockaddr_storage ss;
  len = netip::ToSockaddr(ap, ss);
  return ss;
}

// A received datagram's size, or -errno; -ETIMEDOUT after 5 s.
ssize_t Receive(int fd, std::vector<std::uint8_t>& buf) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return -ETIMEDOUT;
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  return n < 0 ? -errno : n;
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

TEST(StackOnTun, TheKernelPingsAndExchangesDatagramsWithTheStack) {
  if (auto why = netlab::Unavailable({"ping", "ip"}); !why.empty()) GTEST_SKIP() << why;
  auto lab = netlab::Lab::Create();
  ASSERT_TRUE(lab) << lab.error().message();
  auto ns = (*lab)->AddNamespace("us");
  ASSERT_TRUE(ns) << ns.error().message();

  testutil::Loop loop;
  base::SystemClock clock;
  std::unique_ptr<packet::TunDevice> tun;
  KernelSocket k4, k6, refused4, refused6;
  {
    netlab::InNamespace in(*ns);
    ASSERT_TRUE(in.ok());
    auto dev = packet::TunDevice::Create(loop.io.get_executor(), (*lab)->prefix() + "u%d", 1400);
    ASSERT_TRUE(dev) << dev.error().message();
    tun = std::move(*dev);
    for (auto* s : {&k4, &refused4}) s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (auto* s : {&k6, &refused6}) s->fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  const std::string name = tun->Name();
  ASSERT_TRUE((*lab)->Run(*ns, "ip addr add 10.99.0.1/24 dev " + name + " && ip addr add fd99::1/64 dev " + name +
                                   " nodad && ip link set " + name + " up"));

  auto link = std::make_shared<DeviceLink>(*tun);
  Stack stack(loop.io.get_executor(), clock, base::Logger());
  ASSERT_TRUE(stack.CreateNic(1, link));
  ASSERT_TRUE(stack.AddAddress(1, P("10.99.0.2/24")));
  ASSERT_TRUE(stack.AddAddress(1, P("fd99::2/64")));
  ASSERT_TRUE(stack.SetRoutes({{P("0.0.0.0/0"), 1}, {P("::/0"), 1}}));

  auto v4 = (*lab)->Ping(*ns, "10.99.0.2", 3, 0.05);
  auto v6 = (*lab)->Ping(*ns, "fd99::2", 3, 0.05);
  ASSERT_TRUE(v4 && v6);
  EXPECT_EQ(v4->received, 3);
  EXPECT_EQ(v6->received, 3);
  // Echo requests the kernel fragments are reassembled and answered in
  // fragments.
  EXPECT_TRUE((*lab)->Run(*ns, "ping -c1 -W5 -s 3000 10.99.0.2 && ping -6 -c1 -W5 -s 3000 fd99::2"));

  struct Family {
    const char* name;
    KernelSocket& kernel;
    KernelSocket& refused;
    netip::AddrPort kernel_at, stack_at, closed;
  } families[] = {
      {"ipv4", k4, refused4, {A("10.99.0.1"), 7001}, {A("10.99.0.2"), 7002}, {A("10.99.0.2"), 9}},
      {"ipv6", k6, refused6, {A("fd99::1"), 7001}, {A("fd99::2"), 7002}, {A("fd99::2"), 9}},
  };
  for (auto& f : families) {
    SCOPED_TRACE(f.name);
    socklen_t len;
    auto kaddr = Sockaddr(f.kernel_at, len);
    ASSERT_EQ(::bind(f.kernel.fd, reinterpret_cast<sockaddr*>(&kaddr), len), 0) << std::strerror(errno);
    auto server = stack.ListenUdp(f.stack_at);
    ASSERT_TRUE(server) << server.error().message();

    // Kernel to stack: a small datagram and one the kernel fragments.
    socklen_t slen;
    auto saddr = Sockaddr(f.stack_at, slen);
    std::vector<std::uint8_t> buf(65536);
    for (std::size_t size : {100u, 8000u}) {
      const auto data = Pattern(size, 1);
      ASSERT_EQ(::sendto(f.kernel.fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&saddr), slen),
                static_cast<ssize_t>(size));
      auto from = testutil::RunTask(loop.io.get_executor(),
                                    (*server)->ReadFrom(base::Context::Background().WithTimeout(
                                                            std::chrono::seconds(5), clock),
                                                        buf));
      ASSERT_TRUE(from) << from.error().message();
      EXPECT_EQ(from->source, f.kernel_at);
      EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + from->size), data);
    }
    // Stack to kernel: the stack fragments 8,000 bytes to the TUN's MTU.
    for (std::size_t size : {100u, 8000u}) {
      const auto data = Pattern(size, 2);
      ASSERT_TRUE((*server)->SendTo(data, f.kernel_at));
      std::vector<std::uint8_t> got(65536);
      const ssize_t n = Receive(f.kernel.fd, got);
      ASSERT_EQ(n, static_cast<ssize_t>(size)) << std::strerror(static_cast<int>(-n));
      got.resize(static_cast<std::size_t>(n));
      EXPECT_EQ(got, data);
    }
    // A closed port of the stack: the connected kernel socket is refused.
    auto caddr = Sockaddr(f.closed, len);
    ASSERT_EQ(::connect(f.refused.fd, reinterpret_cast<sockaddr*>(&caddr), len), 0);
    const std::uint8_t byte = 1;
    ASSERT_EQ(::send(f.refused.fd, &byte, 1, 0), 1);
    EXPECT_EQ(Receive(f.refused.fd, buf), -ECONNREFUSED);
  }
  EXPECT_GT(stack.counters().fragments_sent, 0u);
  EXPECT_GE(stack.counters().reassembled, 2u);
  stack.Close();
  link->Close();
}

}  // namespace
}  // namespace kestramar::ustack
