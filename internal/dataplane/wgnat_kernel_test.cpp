// The kernel as the checksum oracle for the LAN translation: in a lab
// namespace a TUN device stands for the outside. Packets of a LAN host go
// through `outbound` and into the TUN; the kernel's answers (echo reply,
// UDP reply, SYN-ACK, port unreachable) come back through `inbound` and
// must reach the LAN host whole, while the kernel counts no checksum error
// for anything we sent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/dataplane/packet_check.h"
#include "internal/dataplane/wgnat.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane {
namespace {

using Packet = std::vector<std::uint8_t>;
using testing::BuildIpv4;
using testing::ChecksumFaults;
using testing::Get16;

const IPv4Bytes kLanHost{192, 168, 1, 10};
const IPv4Bytes kExt{100, 64, 0, 7};
const IPv4Bytes kKernel{10, 77, 0, 1};  // the namespace's own address, on the TUN
constexpr std::uint16_t kUdpEchoPort = 7000;
constexpr std::uint16_t kTcpPort = 8000;
constexpr std::uint16_t kClosedPort = 9;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in KernelAddr(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, kKernel.data(), 4);
  return sa;
}

// The InCsumErrors counters of /proc/net/snmp (Ip has none; Icmp, Tcp and
// Udp do), summed.
std::uint64_t ChecksumErrors(const std::string& snmp) {
  std::istringstream in(snmp);
  std::string names, values;
  std::uint64_t total = 0;
  while (std::getline(in, names) && std::getline(in, values)) {
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "InCsumErrors") total += std::stoull(value);
    }
  }
  return total;
}

class LanNatKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netlab::Unavailable({"ip", "sysctl"}); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    auto ns = lab_->AddNamespace("nat");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = *ns;
    netlab::InNamespace in(ns_);
    ASSERT_TRUE(in.ok());
    tun_ = std::make_unique<Fd>(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ASSERT_GE(tun_->get(), 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    const std::string name = lab_->prefix() + "n";
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ASSERT_EQ(::ioctl(tun_->get(), TUNSETIFF, &ifr), 0) << std::strerror(errno);
    ASSERT_TRUE(lab_->Run(ns_, "sysctl -qw net.ipv6.conf." + name + ".disable_ipv6=1 && ip addr add 10.77.0.1/32 dev " +
                                   name + " && ip link set " + name + " up && ip route add 100.64.0.7/32 dev " + name));
    udp_ = std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto ua = KernelAddr(kUdpEchoPort);
    ASSERT_EQ(::bind(udp_->get(), reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    tcp_ = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto ta = KernelAddr(kTcpPort);
    ASSERT_EQ(::bind(tcp_->get(), reinterpret_cast<sockaddr*>(&ta), sizeof ta), 0);
    ASSERT_EQ(::listen(tcp_->get(), 8), 0);
    echo_ = std::thread([this] { ServeUdpEchoes(); });
  }
  void TearDown() override {
    stop_ = true;
    if (echo_.joinable()) echo_.join();
  }

  void ServeUdpEchoes() {
    std::uint8_t buf[2048];
    while (!stop_) {
      pollfd p{udp_->get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(udp_->get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) static_cast<void>(::sendto(udp_->get(), buf, static_cast<std::size_t>(n), 0,
                                            reinterpret_cast<sockaddr*>(&from), len));
    }
  }

  void Send(const Packet& p) { ASSERT_EQ(::write(tun_->get(), p.data(), p.size()), static_cast<ssize_t>(p.size())); }

  // The next packet the kernel sends out of the TUN with protocol `proto`
  // (others are skipped), within 5 s.
  std::optional<Packet> Receive(std::uint8_t proto) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Packet buf(2048);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{tun_->get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(tun_->get(), buf.data(), buf.size());
      if (n >= 20 && (buf[0] >> 4) == 4 && buf[9] == proto) return Packet(buf.begin(), buf.begin() + n);
    }
    return std::nullopt;
  }

  std::uint64_t KernelChecksumErrors() { return ChecksumErrors(lab_->Run(ns_, "cat /proc/net/snmp").value_or("")); }

  std::unique_ptr<netlab::Lab> lab_;
  std::string ns_;
  std::unique_ptr<Fd> tun_, udp_, tcp_;
  std::atomic<bool> stop_{false};
  std::thread echo_;
};

base::TimePoint Now() { return base::TimePoint(std::chrono::seconds(1'700'000'000)); }

TEST_F(LanNatKernelTest, TheKernelsAnswersComeBackToTheLanHost) {
  lanNAT nat(kExt);
  const std::uint64_t errors_before = KernelChecksumErrors();
  struct Case {
    const char* name;
    Packet lan;                 // what the LAN host sends
    std::uint8_t answer_proto;  // what the kernel answers with
  };
  const std::vector<std::uint8_t> mss1460{2, 4, 0x05, 0xB4};
  const Case cases[] = {
      {"udp echo", BuildIpv4({.proto = 17, .src = kLanHost, .dst = kKernel, .sport = 5353, .dport = kUdpEchoPort,
                              .payload = {'h', 'e', 'l', 'l', 'o'}}),
       17},
      {"tcp syn", BuildIpv4({.proto = 6, .src = kLanHost, .dst = kKernel, .sport = 40000, .dport = kTcpPort,
                             .tcp_flags = 0x02, .tcp_options = mss1460}),
       6},
      {"ping", BuildIpv4({.proto = 1, .src = kLanHost, .dst = kKernel, .sport = 8 << 8, .dport = 77,
                          .payload = {1, 2, 3}}),
       1},
      {"closed udp port", BuildIpv4({.proto = 17, .src = kLanHost, .dst = kKernel, .sport = 5354,
                                     .dport = kClosedPort, .payload = {1}}),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = c.lan;
    ASSERT_TRUE(nat.outbound(p, Now()));
    clampMSS(p);
    ASSERT_EQ(ChecksumFaults(p), "");
    Send(p);
    auto answer = Receive(c.answer_proto);
    ASSERT_TRUE(answer) << "no answer from the kernel";
    ASSERT_TRUE(nat.inbound(*answer, Now()));
    clampMSS(*answer);
    EXPECT_EQ(ChecksumFaults(*answer), "");
    EXPECT_EQ(IPv4Bytes({(*answer)[16], (*answer)[17], (*answer)[18], (*answer)[19]}), kLanHost);
    const std::size_t l4 = std::size_t{(*answer)[0] & 0x0Fu} * 4;
    if (c.answer_proto == 1 && (*answer)[l4] == 3) {
      // The quoted packet is the LAN host's own, with its address and port.
      EXPECT_EQ(Packet(answer->begin() + static_cast<std::ptrdiff_t>(l4 + 8), answer->end()), c.lan);
    } else if (c.answer_proto == 1) {
      EXPECT_EQ(Get16(*answer, l4 + 4), 77);
    } else {
      EXPECT_EQ(Get16(*answer, l4 + 2), Get16(c.lan, 20));  // back to the LAN host's port
    }
  }
  EXPECT_EQ(KernelChecksumErrors(), errors_before);

  // The oracle is live: a corrupted checksum is counted.
  Packet bad = BuildIpv4({.proto = 17, .src = kExt, .dst = kKernel, .sport = 1, .dport = kUdpEchoPort,
                          .payload = {1, 2}});
  bad[26] ^= 0x55;
  Send(bad);
  EXPECT_TRUE(netlab::WaitFor([&] { return KernelChecksumErrors() > errors_before; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kestramar::dataplane
