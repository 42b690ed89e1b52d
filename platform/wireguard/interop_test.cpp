// The core against wireguard-go, run as a separate process: two network
// namespaces joined by a veth, the core on a plain UDP socket in one and
// wireguard-go with its tunnel address in the other.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/testing/shell.h"
#include "platform/wireguard/core.h"

namespace kestramar::wireguard {
namespace {

using base::testutil::Sh;
using std::chrono::milliseconds;
using std::chrono::seconds;

const netip::Addr kOurTunnel = netip::Addr::V4(100, 71, 0, 1);
const netip::Addr kTheirTunnel = netip::Addr::V4(100, 71, 0, 2);

std::uint16_t Checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 ICMP echo (type 8) or echo reply (type 0) with a payload.
std::vector<std::uint8_t> Icmp(std::uint8_t type, netip::Addr src, netip::Addr dst, std::uint16_t id,
                               std::uint16_t seq, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  const auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  const std::uint16_t hc = Checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(hc >> 8);
  p[11] = static_cast<std::uint8_t>(hc);
  p[20] = type;
  p[24] = static_cast<std::uint8_t>(id >> 8);
  p[25] = static_cast<std::uint8_t>(id);
  p[26] = static_cast<std::uint8_t>(seq >> 8);
  p[27] = static_cast<std::uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  const std::uint16_t ic = Checksum(p.data() + 20, p.size() - 20);
  p[22] = static_cast<std::uint8_t>(ic >> 8);
  p[23] = static_cast<std::uint8_t>(ic);
  return p;
}

// Two namespaces, a veth between them (10.210.0.1 ours, .2 theirs) and
// wireguard-go in the second, all named after this run and removed with it.
class Lab {
 public:
  Lab() {
    p_ = "kmwg" + std::to_string(::getpid() % 100000) + std::to_string(std::random_device{}() % 100);
    ns_a_ = p_ + "a";
    ns_b_ = p_ + "b";
    dev_ = p_ + "w";
    run_ = "/tmp/" + p_;
    const std::string setup = "set -e; mkdir -p " + run_ + "; ip netns add " + ns_a_ + "; ip netns add " + ns_b_ +
                              "; ip -n " + ns_a_ + " link set lo up; ip -n " + ns_b_ + " link set lo up; ip link add " +
                              p_ + "v netns " + ns_a_ + " type veth peer name " + p_ + "u netns " + ns_b_ +
                              "; ip -n " + ns_a_ + " addr add 10.210.0.1/24 dev " + p_ + "v; ip -n " + ns_b_ +
                              " addr add 10.210.0.2/24 dev " + p_ + "u; ip -n " + ns_a_ + " link set " + p_ +
                              "v up; ip -n " + ns_b_ + " link set " + p_ + "u up";
    made_ = true;
    auto r = Sh(setup);
    ok_ = r.status == 0;
    error_ = r.out;
  }
  ~Lab() {
    if (!made_) return;
    if (!pid_.empty()) Sh("kill " + pid_ + " 2>/dev/null; sleep 0.2");
    Sh("for n in " + ns_a_ + " " + ns_b_ + "; do ip netns pids $n 2>/dev/null | xargs -r kill 2>/dev/null; ip netns del $n 2>/dev/null; done; rm -f /var/run/wireguard/" +
       dev_ + ".sock; rm -rf " + run_);
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string InB(const std::string& cmd) const { return "ip netns exec " + ns_b_ + " " + cmd; }

  // Starts wireguard-go with `private_key`, our key as its peer and our
  // socket's port as the peer's endpoint.
  bool StartWireguardGo(const Key& private_key, const Key& our_public, const Key* psk, std::uint16_t our_port) {
    {
      std::ofstream(run_ + "/key") << private_key.Base64() << "\n";
      if (psk) std::ofstream(run_ + "/psk") << psk->Base64() << "\n";
    }
    auto r = Sh(InB("wireguard-go -f " + dev_ + " >" + run_ + "/wg.log 2>&1 & echo $!"));
    pid_ = r.out.substr(0, r.out.find('\n'));
    // Ready once its control socket answers.
    for (int i = 0; i < 100; ++i) {
      if (Sh(InB("wg show " + dev_ + " >/dev/null 2>&1")).status == 0) break;
      Sh("sleep 0.05");
    }
    const std::string peer = "peer " + our_public.Base64() + (psk ? " preshared-key " + run_ + "/psk" : "") +
                             " endpoint 10.210.0.1:" + std::to_string(our_port) + " allowed-ips 100.71.0.1/32";
    auto set = Sh(InB("wg set " + dev_ + " listen-port 51820 private-key " + run_ + "/key " + peer) + " && " +
                  InB("ip addr add 100.71.0.2/32 peer 100.71.0.1/32 dev " + dev_) + " && " +
                  InB("ip link set " + dev_ + " up mtu 1420"));
    if (set.status != 0) error_ = set.out;
    return set.status == 0;
  }

  std::string Show(const std::string& field) const { return Sh(InB("wg show " + dev_ + " " + field)).out; }

  // A UDP socket bound in the first namespace.
  int OpenSocket() const {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/run/netns/" + ns_a_).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(0x0ad20001);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        fd = -1;
      }
      static_cast<void>(::setns(home, CLONE_NEWNET));
    }
    if (home >= 0) ::close(home);
    if (there >= 0) ::close(there);
    return fd;
  }

 private:
  std::string p_, ns_a_, ns_b_, dev_, run_, pid_, error_;
  bool ok_ = false, made_ = false;
};

// The core on the socket: sends with sendto, records what it delivers and,
// as a responder, answers echo requests to our tunnel address.
class UdpSide final : public Output {
 public:
  explicit UdpSide(int fd) : fd_(fd) {}
  void Send(const netip::AddrPort& to, Bytes d) override {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port());
    const auto b = to.addr().As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    static_cast<void>(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  }
  void Deliver(const Key& peer, Bytes p) override {
    delivered.emplace_back(p.begin(), p.end());
    if (answer && p.size() >= 28 && p[9] == 1 && p[20] == 8) {
      std::vector<std::uint8_t> payload(p.begin() + 28, p.end());
      const std::uint16_t id = std::uint16_t(p[24]) << 8 | p[25], seq = std::uint16_t(p[26]) << 8 | p[27];
      core->Send(peer, Icmp(0, kOurTunnel, kTheirTunnel, id, seq, payload));
      ++answered;
    }
  }
  void OnEvent(const Event&) override {}

  // Receives for up to `limit`, feeding the core; true once `done` holds.
  template <class Done>
  bool Serve(std::chrono::milliseconds limit, Done done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> buf(65536);
    while (!done()) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(std::min<long>(left, 100))) <= 0) continue;
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n <= 0) continue;
      ++received;
      std::array<std::uint8_t, 4> a;
      std::memcpy(a.data(), &sa.sin_addr, 4);
      core->Receive({netip::Addr::V4(a), ntohs(sa.sin_port)}, std::span(buf.data(), static_cast<std::size_t>(n)));
    }
    return true;
  }

  Core* core = nullptr;
  bool answer = false;
  int answered = 0;
  int received = 0;
  std::vector<std::vector<std::uint8_t>> delivered;

 private:
  int fd_;
};

struct Setup {
  bool psk;
};

class InteropTest : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (Sh("command -v wireguard-go && command -v wg").status != 0) GTEST_SKIP() << "wireguard-go is not installed";
  }
};

// Everything for one run: the lab, our socket and core, wireguard-go.
struct LabRun {
  explicit LabRun(bool with_psk, bool wrong_key = false) {
    if (!lab.ok()) return;
    fd = lab.OpenSocket();
    if (fd < 0) return;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    side = std::make_unique<UdpSide>(fd);
    const Key ours = Key::GeneratePrivate(), theirs = Key::GeneratePrivate();
    Key psk;
    if (with_psk) psk = Key::GeneratePrivate();
    auto c = Core::Make(CoreOptions{ours, &clock, side.get(), nullptr, {}});
    if (!c) return;
    core = std::move(*c);
    side->core = core.get();
    their_public = wrong_key ? *Key::GeneratePrivate().Public() : *theirs.Public();
    if (!core->AddPeer({their_public, psk, netip::AddrPort(netip::Addr::V4(10, 210, 0, 2), 51820), {}})) return;
    ready = lab.StartWireguardGo(theirs, core->PublicKey(), with_psk ? &psk : nullptr, port);
  }
  ~LabRun() {
    core.reset();
    if (fd >= 0) ::close(fd);
  }

  Lab lab;
  base::SystemClock clock;
  int fd = -1;
  std::uint16_t port = 0;
  std::unique_ptr<UdpSide> side;
  std::unique_ptr<Core> core;
  Key their_public;
  bool ready = false;
};

TEST_P(InteropTest, CoreInitiatesAndOpensTheKernelsEchoReply) {
  LabRun r(GetParam().psk);
  ASSERT_TRUE(r.ready) << r.lab.error();
  const std::vector<std::uint8_t> payload = {'k', 'm', 1, 2, 3, 4, 5, 6};
  r.core->Send(r.their_public, Icmp(8, kOurTunnel, kTheirTunnel, 0x4b4d, 1, payload));
  auto got_reply = [&] {
    for (const auto& p : r.side->delivered) {
      if (p.size() == 28 + payload.size() && p[20] == 0 && std::equal(payload.begin(), payload.end(), p.begin() + 28) &&
          std::equal(p.begin() + 12, p.begin() + 16, kTheirTunnel.As4().begin())) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(r.side->Serve(milliseconds(8000), got_reply));
  EXPECT_NE(r.lab.Show("latest-handshakes").find(r.core->PublicKey().Base64()), std::string::npos);
  EXPECT_EQ(r.lab.Show("latest-handshakes").find("\t0\n"), std::string::npos) << r.lab.Show("latest-handshakes");
}

TEST_P(InteropTest, PingThroughWireguardGoGetsTheCoresReplies) {
  LabRun r(GetParam().psk);
  ASSERT_TRUE(r.ready) << r.lab.error();
  r.side->answer = true;
  // The ping runs in the background; the core serves until it has answered
  // three requests, then the ping's own verdict is read.
  const std::string out = "/tmp/kmwg-ping-" + std::to_string(::getpid()) + std::to_string(r.port);
  Sh("(" + r.lab.InB("ping -c 3 -i 0.3 -w 12 100.71.0.1 >" + out + " 2>&1; echo $? >" + out + ".rc") + ") >/dev/null 2>&1 &");
  EXPECT_TRUE(r.side->Serve(milliseconds(12000), [&] { return r.side->answered >= 3; }));
  // Let the last reply reach ping, then wait for its verdict.
  r.side->Serve(milliseconds(3000), [&] { return Sh("test -s " + out + ".rc").status == 0; });
  const auto rc = Sh("cat " + out + ".rc").out;
  const auto log = Sh("cat " + out).out;
  Sh("rm -f " + out + " " + out + ".rc");
  EXPECT_EQ(rc, "0\n") << log;
  EXPECT_NE(log.find("bytes from 100.71.0.1"), std::string::npos) << log;
  EXPECT_NE(r.lab.Show("latest-handshakes").find(r.core->PublicKey().Base64()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PresharedKey, InteropTest, ::testing::Values(Setup{false}, Setup{true}),
                         [](const auto& info) { return info.param.psk ? "WithPsk" : "WithoutPsk"; });

TEST(Interop, WrongPublicKeyGetsNoDatagramBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (Sh("command -v wireguard-go && command -v wg").status != 0) GTEST_SKIP() << "wireguard-go is not installed";
  LabRun r(false, true);
  ASSERT_TRUE(r.ready) << r.lab.error();
  r.core->Initiate(r.their_public);
  // wireguard-go's answer to a good initiation comes in milliseconds.
  EXPECT_FALSE(r.side->Serve(milliseconds(2000), [&] { return r.side->received > 0; }));
  EXPECT_EQ(r.side->received, 0);
}

}  // namespace
}  // namespace kestramar::wireguard
