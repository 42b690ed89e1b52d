// The shared WireGuard listener against real clients: wireguard-go in lab
// namespaces, each joined to the gateway's namespace by a veth. In the
// gateway's namespace a kernel TUN device stands for the node: what the
// devices hand to the node is written to it, and what the kernel sends out
// of it goes to the device whose client owns the destination address, so
// the kernel answers pings and serves iperf3.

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
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/dataplane/wgdev.h"
#include "internal/dataplane/wglisten.h"
#include "platform/base/testing/io_loop.h"
#include "platform/netip/sockaddr.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane {
namespace {

using namespace std::chrono_literals;
using wireguard::Key;

constexpr const char* kNode = "100.100.100.100";

// The node side: a kernel TUN device joined to the listener's devices.
class TunBridge {
 public:
  ~TunBridge() { Stop(); }
  bool Open(const std::string& name) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return false;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    return ::ioctl(fd_, TUNSETIFF, &ifr) == 0;
  }
  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // What the node sends to `addr` goes to `send`.
  void Route(const netip::Addr& addr, WGSendFunc send) {
    std::lock_guard lock(mu_);
    routes_[addr] = std::move(send);
  }
  // A device's ToEngine: into the kernel. Sources are recorded.
  WGPacketFunc ToEngine() {
    return [this](std::span<std::uint8_t> p) {
      if (auto src = pktAddr(p, true)) {
        std::lock_guard lock(mu_);
        sources_[*src]++;
        if (p.size() >= 28 && p[9] == 17) udp_ports_.insert((p[20] << 8) | p[21]);
      }
      static_cast<void>(::write(fd_, p.data(), p.size()));
    };
  }
  std::uint64_t From(const netip::Addr& a) {
    std::lock_guard lock(mu_);
    return sources_[a];
  }
  bool SawUdpPort(std::uint16_t port) {
    std::lock_guard lock(mu_);
    return udp_ports_.contains(port);
  }

 private:
  void Serve() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      std::span<const std::uint8_t> pkt(buf.data(), static_cast<std::size_t>(n));
      auto dst = pktAddr(pkt, false);
      if (!dst) continue;
      WGSendFunc send;
      {
        std::lock_guard lock(mu_);
        auto it = routes_.find(*dst);
        if (it == routes_.end()) continue;
        send = it->second;
      }
      send(pkt);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<netip::Addr, WGSendFunc> routes_;
  std::map<netip::Addr, std::uint64_t> sources_;
  std::set<std::uint16_t> udp_ports_;
};

class ListenerLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netlab::Unavailable({"ip", "wireguard-go", "wg", "ping", "iperf3", "nft", "ss"}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    auto gw = lab_->AddNamespace("gw");
    ASSERT_TRUE(gw) << gw.error().message();
    gw_ = *gw;
  }
  void TearDown() override {
    if (l_) IgnoreFailure(l_->Close(), "closing in a test");
    bridge_.Stop();
  }

  // The listener and the TUN bridge in the gateway's namespace.
  void OpenGateway(wgLimits lim = {}) {
    netlab::InNamespace in(gw_);
    ASSERT_TRUE(in.ok());
    auto l = listenWG(loop_.io.get_executor(), "0.0.0.0:0", [this](std::string_view s) { Log(s); }, clock_, lim);
    ASSERT_TRUE(l) << l.error().message();
    l_ = std::move(*l);
    const std::string tun = *lab_->Name("t");
    ASSERT_TRUE(bridge_.Open(tun));
    ASSERT_TRUE(lab_->Run(gw_, "sysctl -qw net.ipv6.conf." + tun + ".disable_ipv6=1 && ip addr add " + kNode +
                                   "/32 dev " + tun + " && ip link set " + tun + " up && ip route add 100.64.0.0/24 dev " +
                                   tun));
    bridge_.Start();
  }

  struct Peer {
    std::string id, ns, ifname;
    std::string gw_addr;  // the gateway's end of the veth
    std::string addr;     // the client's end
    Key listener_priv;
    std::string priv, pub;  // the client's keys, base64
    std::string inner;      // its tunnel address
  };

  // A client namespace `name` joined to the gateway as 10.201.N.2, running
  // wireguard-go with tunnel address 100.64.0.N towards a device of its own
  // (listener key `wrong` instead, when given).
  Peer AddClient(const std::string& name, int n, std::vector<netip::Prefix> lan = {},
                 std::optional<Key> wrong = std::nullopt) {
    Peer p;
    p.id = name;
    auto ns = lab_->AddNamespace(name);
    EXPECT_TRUE(ns) << ns.error().message();
    p.ns = *ns;
    p.gw_addr = "10.201." + std::to_string(n) + ".1";
    p.addr = "10.201." + std::to_string(n) + ".2";
    EXPECT_TRUE(lab_->AddVeth({gw_, "g" + std::to_string(n), {p.gw_addr + "/24"}},
                              {p.ns, "c" + std::to_string(n), {p.addr + "/24"}}));
    auto keys = lab_->WgKeyPair();
    EXPECT_TRUE(keys);
    p.priv = keys->first;
    p.pub = keys->second;
    p.inner = "100.64.0." + std::to_string(n);
    p.listener_priv = Key::GeneratePrivate();
    WGDevice d;
    d.ID = name;
    d.ListenerKey = p.listener_priv.Base64();
    d.ClientKey = p.pub;
    d.Addrs = {*netip::Addr::Parse(p.inner)};
    d.LAN = std::move(lan);
    d.ToEngine = bridge_.ToEngine();
    auto send = l_->Set(d);
    EXPECT_TRUE(send) << send.error().message();
    bridge_.Route(*netip::Addr::Parse(p.inner), *send);

    auto ifname = lab_->StartWireguardGo(p.ns, "w" + std::to_string(n));
    EXPECT_TRUE(ifname) << ifname.error().message();
    p.ifname = *ifname;
    const std::string keyfile = lab_->scratch() + "/" + name + ".key";
    std::ofstream(keyfile) << p.priv << "\n";
    const Key server = wrong ? *wrong : *p.listener_priv.Public();
    auto st = lab_->Run(p.ns, "wg set " + p.ifname + " private-key " + keyfile + " peer " + server.Base64() +
                                  " endpoint " + p.gw_addr + ":" + std::to_string(l_->Addr().port()) +
                                  " allowed-ips " + kNode + "/32 && ip addr add " + p.inner + "/32 dev " + p.ifname +
                                  " && ip link set " + p.ifname + " up mtu 1420 && ip route add " + kNode +
                                  "/32 dev " + p.ifname);
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }

  // Pings the node from `ns` until one answer comes (the first handshake
  // can take about 5 s), at most `limit`.
  bool Reaches(const std::string& ns, std::chrono::seconds limit = 12s) {
    return netlab::WaitFor([&] { return lab_->Exec(ns, std::string("ping -n -q -c 1 -W 1 ") + kNode).status == 0; },
                           limit);
  }

  void Log(std::string_view s) {
    std::lock_guard lock(log_mu_);
    log_.emplace_back(s);
  }

  base::testutil::IoLoop loop_;
  base::SystemClock clock_;
  std::unique_ptr<netlab::Lab> lab_;
  std::string gw_;
  TunBridge bridge_;
  std::unique_ptr<WGListener> l_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(ListenerLabTest, PhonesAndARouterOnOnePort) {
  OpenGateway();
  std::vector<Peer> phones;
  for (int i = 1; i <= 3; ++i) phones.push_back(AddClient("p" + std::to_string(i), i));
  Peer router = AddClient("r", 4, {*netip::Prefix::Parse("192.168.50.0/24")});
  auto lan = lab_->AddNamespace("lan");
  ASSERT_TRUE(lan);
  ASSERT_TRUE(lab_->AddVeth({router.ns, "rl", {"192.168.50.1/24"}}, {*lan, "lh", {"192.168.50.10/24"}}));
  ASSERT_TRUE(lab_->Run(router.ns, "sysctl -qw net.ipv4.ip_forward=1"));
  ASSERT_TRUE(lab_->Run(*lan, "ip route add default via 192.168.50.1"));
  if (HasFailure()) return;

  // Every phone reaches the node, shakes hands, moves bytes.
  for (const auto& p : phones) {
    ASSERT_TRUE(Reaches(p.ns)) << p.ns << "\n" << lab_->Log("wireguard-go-" + p.ifname);
    auto shown = lab_->Wg(p.ns, "show " + p.ifname + " latest-handshakes");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->find("\t0\n"), std::string::npos) << *shown;
    const auto before = l_->Stats(p.id);
    EXPECT_EQ(before.Endpoint.addr(), *netip::Addr::Parse(p.addr));
    EXPECT_NE(before.LastHandshake, base::TimePoint{});
    auto iperf = lab_->Iperf3(gw_, p.ns, kNode, 2);
    ASSERT_TRUE(iperf) << iperf.error().message();
    EXPECT_GT(iperf->bits_per_second, 1e6) << p.ns;
    EXPECT_GT(l_->Stats(p.id).RxBytes, before.RxBytes);
  }

  // A phone sending from another device's address gets nothing through.
  const Peer& liar = phones[0];
  ASSERT_TRUE(lab_->Run(liar.ns, "ip addr add " + phones[1].inner + "/32 dev " + liar.ifname));
  const auto spoofed_before = bridge_.From(*netip::Addr::Parse(phones[1].inner));
  auto spoof = lab_->Exec(liar.ns, "ping -n -q -c 3 -i 0.2 -W 1 -I " + phones[1].inner + " " + kNode);
  EXPECT_NE(spoof.out.find(" 0 received"), std::string::npos) << spoof.out;
  EXPECT_EQ(bridge_.From(*netip::Addr::Parse(phones[1].inner)), spoofed_before);

  // The LAN host behind the router reaches the node as the router, its
  // port kept.
  ASSERT_TRUE(Reaches(*lan)) << lab_->Log("wireguard-go-" + router.ifname);
  EXPECT_GT(bridge_.From(*netip::Addr::Parse(router.inner)), 0u);
  EXPECT_EQ(bridge_.From(*netip::Addr::Parse("192.168.50.10")), 0u);
  {
    netlab::InNamespace in(*lan);
    ASSERT_TRUE(in.ok());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = netip::ToSockaddr(netip::AddrPort(*netip::Addr::Parse("192.168.50.10"), 40123), ss);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    len = netip::ToSockaddr(netip::AddrPort(*netip::Addr::Parse(kNode), 9), ss);
    ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len), 1);
    ::close(fd);
  }
  EXPECT_TRUE(netlab::WaitFor([&] { return bridge_.SawUdpPort(40123); }, 5s));

  // A client whose outer address changes mid-run (a source NAT in front of
  // it): traffic goes on and replies follow it.
  const Peer& mover = phones[2];
  ASSERT_TRUE(lab_->Run(mover.ns, "ip addr add 10.201.3.3/24 dev " + *lab_->Name("c3") +
                                      " && nft add table ip " + lab_->prefix() + "m && nft add chain ip " +
                                      lab_->prefix() + "m post '{ type nat hook postrouting priority 100; }' && "
                                      "nft add rule ip " + lab_->prefix() + "m post ip saddr 10.201.3.2 udp dport " +
                                      std::to_string(l_->Addr().port()) + " snat to 10.201.3.3"));
  // The tracked flow keeps its old translation: a new source port makes a
  // new flow, which the rule translates.
  ASSERT_TRUE(lab_->Wg(mover.ns, "set " + mover.ifname + " listen-port 51999"));
  ASSERT_TRUE(Reaches(mover.ns));
  EXPECT_TRUE(netlab::WaitFor([&] { return l_->Stats(mover.id).Endpoint.addr() == *netip::Addr::Parse("10.201.3.3"); },
                              5s))
      << l_->Stats(mover.id).Endpoint;
  auto after_move = lab_->Ping(mover.ns, kNode, 3);
  ASSERT_TRUE(after_move);
  EXPECT_EQ(after_move->received, 3);
}

TEST_F(ListenerLabTest, AWrongListenerKeyGetsNothingBack) {
  OpenGateway();
  Peer p = AddClient("x", 5, {}, *Key::GeneratePrivate().Public());
  if (HasFailure()) return;
  auto ping = lab_->Ping(p.ns, kNode, 3);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->received, 0);
  EXPECT_GT(l_->dropped(wgDrop::kNoMatch), 0u);
  auto transfer = lab_->Wg(p.ns, "show " + p.ifname + " transfer");
  ASSERT_TRUE(transfer);
  EXPECT_NE(transfer->find("\t0\t"), std::string::npos) << *transfer;  // nothing received
}

TEST_F(ListenerLabTest, AnIdleRuntimeStopsAndTheNextPingStartsIt) {
  wgLimits lim;
  lim.idleStop = 3s;
  lim.sweep = 1s;
  OpenGateway(lim);
  Peer p = AddClient("i", 6);
  if (HasFailure()) return;
  ASSERT_TRUE(Reaches(p.ns));
  auto d = l_->device("i");
  ASSERT_NE(d->run.load(), nullptr);
  ASSERT_TRUE(netlab::WaitFor([&] { return d->run.load() == nullptr; }, 10s));
  // The client's session is gone on our side: it shakes hands again once
  // its packets go unanswered, and the runtime starts again.
  ASSERT_TRUE(Reaches(p.ns, 30s));
  EXPECT_NE(d->run.load(), nullptr);
}

}  // namespace
}  // namespace kestramar::dataplane
