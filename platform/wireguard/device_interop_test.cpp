// km-wgdev against wireguard-go and the wg tool: two namespaces joined by
// one veth, km-wgdev in the first and wireguard-go in the second. As root
// with the tools installed; skipped otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>

#include "platform/wireguard/keys.h"
#include "platform/wireguard/mac.h"
#include "platform/wireguard/messages.h"
#include "tests/netlab/lab.h"

namespace kestramar::wireguard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Splits the text at newlines and sorts the lines, keeping duplicates. Two outputs then compare
// equal when they hold the same lines in another order, such as peers listed differently.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

// The search resumes after the inserted text, so a replacement that itself holds `from` is not
// replaced again. `from` must not be empty: find would match at every position and the loop would
// not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Fixture for the two-sided tests. SetUp makes the namespaces, the veth and one key pair per side;
// a test then calls StartOurs and StartTheirs, which fill in the device names, and only then
// Connect, whose commands need those names. In member names, k is our side and g is
// wireguard-go's.
class Interop : public ::testing::Test {
 protected:
  // Bytes received and sent through `dev` in `ns` so far, as `wg` shows them.
  std::uint64_t TransferBytes(const std::string& ns, const std::string& dev) {
    // wg prints one line per peer: key, bytes received, bytes sent. A failed command counts as 0,
    // so a caller that polls simply tries again.
    auto shown = lab_->Wg(ns, "show " + dev + " transfer");
    std::uint64_t total = 0;
    if (!shown) return total;
    std::istringstream lines(*shown);
    std::string peer;
    std::uint64_t rx = 0, tx = 0;
    while (lines >> peer >> rx >> tx) total += rx + tx;
    return total;
  }
  void SetUp() override {
    // A skip here returns before the lab exists, and gtest then does not run the test body, so
    // lab_ stays null without being used.
    if (auto why = netlab::Unavailable({"wireguard-go", "wg", "ping", "iperf3", "nft"}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    ns_k_ = *lab_->AddNamespace("k");
    ns_g_ = *lab_->AddNamespace("g");
    // The link carries both IPv4 and IPv6, so a test can move the outer path from one family to
    // the other while the tunnel addresses stay the same.
    ASSERT_TRUE(lab_->AddVeth({ns_k_, "vk", {"10.211.0.1/24", "fd11::1/64"}},
                              {ns_g_, "vg", {"10.211.0.2/24", "fd11::2/64"}}));
    auto k = lab_->WgKeyPair();
    auto g = lab_->WgKeyPair();
    ASSERT_TRUE(k && g);
    key_k_ = *k;
    key_g_ = *g;
  }

  // km-wgdev in the first namespace with `extra` arguments.
  void StartOurs(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {KM_WGDEV_PATH};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto name = lab_->StartWireguardDevice(ns_k_, "k", argv);
    ASSERT_TRUE(name) << name.error().message();
    dev_k_ = *name;
  }
  void StartTheirs() {
    auto name = lab_->StartWireguardGo(ns_g_, "g");
    ASSERT_TRUE(name) << name.error().message();
    dev_g_ = *name;
  }

  // The temporary stream is closed at the end of its statement, so the text has been written out
  // before the path reaches a wg command.
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = lab_->scratch() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Both devices configured for each other, with tunnel addresses, up.
  void Connect(const std::string& their_endpoint_host = "10.211.0.2", const std::string& our_peer_key = "") {
    // wg takes private keys from files, not as arguments. The pair's first half is the private
    // key, the second the public one.
    const std::string pk = File("k.key", key_k_.first + "\n"), gk = File("g.key", key_g_.first + "\n");
    // Empty means our real public key. A test passes another one to make their side address its
    // handshakes to a key ours does not hold.
    const std::string peer_of_g = our_peer_key.empty() ? key_k_.second : our_peer_key;
    // Each side allows just the other's two tunnel addresses, as a /32 and a /128. Traffic from
    // any other source inside the tunnel would be dropped.
    ASSERT_TRUE(lab_->Wg(ns_k_, "set " + dev_k_ + " listen-port 51820 private-key " + pk + " peer " + key_g_.second +
                                    " endpoint " + their_endpoint_host + ":51820 allowed-ips 100.72.0.2/32,fd72::2/128"));
    ASSERT_TRUE(lab_->Wg(ns_g_, "set " + dev_g_ + " listen-port 51820 private-key " + gk + " peer " + peer_of_g +
                                    " endpoint 10.211.0.1:51820 allowed-ips 100.72.0.1/32,fd72::1/128"));
    for (const auto& [ns, dev, v4, v6] :
         {std::tuple{ns_k_, dev_k_, "100.72.0.1/24", "fd72::1/64"}, std::tuple{ns_g_, dev_g_, "100.72.0.2/24", "fd72::2/64"}}) {
      // The /24 and /64 also give each side a connected route to the other's tunnel address. nodad
      // skips duplicate address detection, so the IPv6 address is usable at once. An MTU of 1420
      // leaves 80 bytes of a 1500-byte frame for the outer IPv6 header (40), UDP (8) and
      // WireGuard's framing (32).
      ASSERT_TRUE(lab_->Run(ns, "ip addr add " + std::string(v4) + " dev " + dev + " && ip addr add " + v6 +
                                    " dev " + dev + " nodad && ip link set " + dev + " mtu 1420 up"));
    }
  }

  std::unique_ptr<netlab::Lab> lab_;
  std::string ns_k_, ns_g_, dev_k_, dev_g_;
  std::pair<std::string, std::string> key_k_, key_g_;
};

// Runs the same wg commands against both devices and expects the same exit status and the same
// lines. p1 and p2 are bare keys with no device behind them, so no handshake can complete and make
// the outputs differ.
TEST_F(Interop, TheWgToolSeesTheSameOnBoth) {
  StartOurs();
  StartTheirs();
  const auto p1 = lab_->WgKeyPair(), p2 = lab_->WgKeyPair();
  ASSERT_TRUE(p1 && p2);
  const std::string psk = File("psk", "8Yl8RCeTtmpL5g0ocOwJkl1UHb8aLCtG9m8K1kTq1n8=\n");
  const std::string conf = File("setconf.conf", "[Interface]\nPrivateKey = " + key_k_.first +
                                                    "\nListenPort = 51999\nFwMark = 0x2a\n\n[Peer]\nPublicKey = " +
                                                    p1->second + "\nPresharedKey = " +
                                                    "8Yl8RCeTtmpL5g0ocOwJkl1UHb8aLCtG9m8K1kTq1n8=" +
                                                    "\nEndpoint = 192.0.2.7:51000\nAllowedIPs = 10.5.0.0/16, "
                                                    "fd05::/64\nPersistentKeepalive = 0\n\n[Peer]\nPublicKey = " +
                                                    p2->second + "\nAllowedIPs = 10.6.0.1/32\n");
  const std::string key = File("key", key_g_.first + "\n");
  const std::vector<std::string> commands = {
      "setconf NAME " + conf,
      "show NAME dump",
      "showconf NAME",
      "set NAME peer " + p2->second + " endpoint [2001:db8::5]:77 persistent-keepalive 15 allowed-ips 10.6.0.0/24",
      "show NAME dump",
      "set NAME peer " + p1->second + " remove",
      "set NAME private-key " + key + " fwmark 0",
      "set NAME peer " + p2->second + " preshared-key " + psk + " allowed-ips +10.7.0.0/16,-10.6.0.0/24",
      "show NAME dump",
      "showconf NAME",
      "show NAME peers",
      "show NAME allowed-ips",
      "show NAME latest-handshakes",
      "show NAME transfer",
      // Refused ones.
      "set NAME listen-port 70000",
      "set NAME peer notakey allowed-ips 10.0.0.0/8",
      "set NAME peer " + p2->second + " allowed-ips 10.0.0.0/33",
      "set NAME private-key /nonexistent",
      "setconf NAME /nonexistent",
      "show NAME dump",
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c);
    // Exec hands back the exit status, since some commands are meant to fail; 2>&1 brings the
    // error text into the comparison too.
    auto ours = lab_->Exec(ns_k_, "wg " + Replace(c, "NAME", dev_k_) + " 2>&1");
    auto theirs = lab_->Exec(ns_g_, "wg " + Replace(c, "NAME", dev_g_) + " 2>&1");
    EXPECT_EQ(ours.status, theirs.status);
    // Each device's own name is turned back into NAME before sorting, so that the names alone
    // cannot make the outputs differ.
    EXPECT_EQ(SortedLines(Replace(ours.out, dev_k_, "NAME")), SortedLines(Replace(theirs.out, dev_g_, "NAME")));
  }
}

TEST_F(Interop, PingAndIperfEitherWayOverBothFamilies) {
  StartOurs();
  StartTheirs();
  Connect();
  // Ours initiates.
  auto r = lab_->Ping(ns_k_, "100.72.0.2", 5);
  ASSERT_TRUE(r) << r.error().message();
  // One lost ping of five is tolerated, because the first one has to wait for the handshake.
  EXPECT_GE(r->received, 4) << lab_->Log("wireguard-go-" + dev_k_);
  r = lab_->Ping(ns_k_, "fd72::2", 5);
  ASSERT_TRUE(r);
  EXPECT_GE(r->received, 4);
  // Theirs initiates: a fresh peer on both sides.
  ASSERT_TRUE(lab_->Wg(ns_k_, "set " + dev_k_ + " peer " + key_g_.second + " remove"));
  // Removing the peer on both sides drops the sessions and the endpoints already learnt, so the
  // next ping needs a new handshake.
  ASSERT_TRUE(lab_->Wg(ns_g_, "set " + dev_g_ + " peer " + key_k_.second + " remove"));
  // Ours gets no endpoint this time. It cannot initiate and must learn where to send from their
  // initiation.
  ASSERT_TRUE(lab_->Wg(ns_k_, "set " + dev_k_ + " peer " + key_g_.second + " allowed-ips 100.72.0.2/32,fd72::2/128"));
  ASSERT_TRUE(lab_->Wg(ns_g_, "set " + dev_g_ + " peer " + key_k_.second +
                                  " endpoint [fd11::1]:51820 allowed-ips 100.72.0.1/32,fd72::1/128"));
  r = lab_->Ping(ns_g_, "fd72::1", 5);
  ASSERT_TRUE(r);
  EXPECT_GE(r->received, 4);
  r = lab_->Ping(ns_g_, "100.72.0.1", 5);
  ASSERT_TRUE(r);
  EXPECT_GE(r->received, 4);
  // The outer path is IPv6 now: ours learnt it from their initiation.
  auto show = lab_->Wg(ns_k_, "show " + dev_k_ + " endpoints");
  ASSERT_TRUE(show);
  EXPECT_NE(show->find("[fd11::2]:51820"), std::string::npos) << *show;
  // Five seconds of TCP each way.
  auto up = lab_->Iperf3(ns_g_, ns_k_, "100.72.0.2", 5);
  ASSERT_TRUE(up) << up.error().message();
  // 1 Mbit/s is a low floor: the check is that TCP gets through, not how fast it goes.
  EXPECT_GT(up->bits_per_second, 1e6);
  auto down = lab_->Iperf3(ns_k_, ns_g_, "100.72.0.1", 5);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_GT(down->bits_per_second, 1e6);
  std::printf("iperf3 through km-wgdev and wireguard-go: %.0f Mbit/s towards theirs, %.0f towards ours\n",
              up->bits_per_second / 1e6, down->bits_per_second / 1e6);
}

TEST_F(Interop, OursFollowsTheirNewPortAndTheirsFollowsOurs) {
  StartOurs();
  StartTheirs();
  Connect();
  ASSERT_TRUE(lab_->Ping(ns_k_, "100.72.0.2", 2));
  // Kept to show later that the move needed no new handshake.
  const auto before = lab_->Wg(ns_k_, "show " + dev_k_ + " latest-handshakes");
  ASSERT_TRUE(before);
  // During an iperf3 run, their datagrams start leaving from port 40000
  // (rewritten statelessly both ways in their namespace).
  const std::uint64_t moved_before = TransferBytes(ns_k_, dev_k_);
  // Runs on its own thread so that datagrams keep flowing while the port is changed below.
  std::thread load([&] { static_cast<void>(lab_->Iperf3(ns_g_, ns_k_, "100.72.0.2", 4)); });
  // The port moves once iperf3's traffic is flowing through the tunnel.
  ASSERT_TRUE(netlab::WaitFor([&] { return TransferBytes(ns_k_, dev_k_) > moved_before + (1u << 20); }, seconds(10)));
  // The outgoing rule turns source port 51820 into 40000, and the incoming one turns destination
  // 40000 back into 51820. wireguard-go keeps its socket and notices nothing, while ours sees its
  // peer at a new port. Priority -300 runs ahead of connection tracking.
  ASSERT_TRUE(lab_->Run(ns_g_, "nft add table inet kmroam && nft add chain inet kmroam out '{ type filter hook "
                               "output priority -300; }' && nft add rule inet kmroam out udp sport 51820 udp sport "
                               "set 40000 && nft add chain inet kmroam in '{ type filter hook prerouting priority "
                               "-300; }' && nft add rule inet kmroam in udp dport 40000 udp dport set 51820"));
  const auto moved = std::chrono::steady_clock::now();
  // Polls for up to 3 s though the limit below is 1 s, so that a slow move is told apart from one
  // that does not happen.
  const bool followed = netlab::WaitFor(
      [&] {
        auto e = lab_->Wg(ns_k_, "show " + dev_k_ + " endpoints");
        return e && e->find(":40000") != std::string::npos;
      },
      seconds(3));
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - moved);
  load.join();
  EXPECT_TRUE(followed);
  EXPECT_LT(took.count(), 1000);
  std::printf("ours followed their new port in %lld ms\n", static_cast<long long>(took.count()));
  const auto after = lab_->Wg(ns_k_, "show " + dev_k_ + " latest-handshakes");
  // Equal times mean that ours took the new endpoint from transport messages of the running
  // session.
  EXPECT_EQ(*before, *after);  // no new handshake
  // Ours moves to another port (theirs keeps its new one); theirs follows
  // once it hears from it.
  ASSERT_TRUE(lab_->Wg(ns_k_, "set " + dev_k_ + " listen-port 51821"));
  auto pr = lab_->Ping(ns_k_, "100.72.0.2", 3);
  ASSERT_TRUE(pr);
  // The pings leave from our new port, so their replies already depend on wireguard-go having
  // followed it.
  EXPECT_EQ(pr->received, 3);
  auto e = lab_->Wg(ns_g_, "show " + dev_g_ + " endpoints");
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("10.211.0.1:51821"), std::string::npos)
      << *e << *lab_->Wg(ns_k_, "show " + dev_k_) << lab_->Log("wireguard-go-" + dev_k_);
}

TEST_F(Interop, RekeysAtTwentyFourTimesTheSpeedLoseLittle) {
  // Only our timers are sped up; wireguard-go keeps real time, so the frequent rekeys come from
  // our side.
  StartOurs({"--time-scale", "24"});
  StartTheirs();
  Connect();
  ASSERT_TRUE(lab_->Ping(ns_k_, "100.72.0.2", 2));
  // 120 s between rekeys are 5 s here: 30 s see six.
  auto r = lab_->Ping(ns_k_, "100.72.0.2", 150, 0.2);
  ASSERT_TRUE(r) << r.error().message();
  // Allows one lost ping for each of the six rekeys: with 150 sent, at least 144 must be answered.
  EXPECT_GE(r->received, r->sent - 6);
  auto hs = lab_->Wg(ns_g_, "show " + dev_g_ + " latest-handshakes");
  ASSERT_TRUE(hs);
  std::printf("rekey run: %d of %d answered\n", r->received, r->sent);
}

TEST_F(Interop, UnderLoadTheirInitiationGetsACookieFirst) {
  StartOurs({"--force-under-load"});
  StartTheirs();
  Connect();
  // wireguard-go initiates; its first initiation is answered with a cookie
  // reply, its retry 5 s later carries MAC2.
  ASSERT_TRUE(lab_->Wg(ns_k_, "set " + dev_k_ + " peer " + key_g_.second + " remove"));
  // Without an endpoint ours cannot initiate, so the handshake has to start from their side and
  // meet the cookie demand.
  ASSERT_TRUE(lab_->Wg(ns_k_, "set " + dev_k_ + " peer " + key_g_.second + " allowed-ips 100.72.0.2/32"));
  // Cookie replies (64 bytes of UDP payload) leaving ours are counted.
  ASSERT_TRUE(lab_->Run(ns_k_, "nft add table inet kmcount && nft add chain inet kmcount out '{ type filter hook "
                               "output priority 0; }' && nft add rule inet kmcount out udp length 72 counter"));
  // 40 pings 0.25 s apart last 10 s, long enough to cover the retry after 5 s. The early ones may
  // be lost, hence only one answer is asked for.
  auto r = lab_->Ping(ns_g_, "100.72.0.1", 40, 0.25);
  ASSERT_TRUE(r);
  EXPECT_GT(r->received, 0);
  auto counted = lab_->Run(ns_k_, "nft list chain inet kmcount out");
  ASSERT_TRUE(counted);
  // A count of zero must not appear: at least one cookie reply has left.
  EXPECT_EQ(counted->find("counter packets 0 "), std::string::npos) << *counted;
  auto hs = lab_->Wg(ns_k_, "show " + dev_k_ + " latest-handshakes");
  ASSERT_TRUE(hs);
  // wg prints the key, a tab and the time of the last handshake, 0 for none. No such zero means
  // the handshake did complete after the cookie.
  EXPECT_EQ(hs->find("\t0\n"), std::string::npos) << *hs;
}

// Sends handshake initiations that pass MAC1 at `to` and nothing more, from
// 10.211.0.3, until `stop` is set.
void Flood(const std::string& ns, const std::string& their_public, const std::atomic<bool>& stop,
           std::atomic<std::uint64_t>& sent) {
  // A network namespace belongs to a thread, so this function is run on a thread of its own.
  netlab::InNamespace in(ns);
  if (!in.ok()) return;
  auto pub = Key::FromBase64(their_public);
  if (!pub) return;
  // MAC1 is keyed by the receiver's public key alone, so knowing that key is enough to build
  // messages that pass it.
  const Mac1Key mac1 = Mac1Key::ForPublicKey(pub->bytes());
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x0ad30003);
  to.sin_addr.s_addr = htonl(0x0ad30002);
  to.sin_port = htons(51820);
  // The source port is left zero and the kernel picks one. Cookie replies to the flood go to that
  // port, and not to the 51820 that the test counts.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
  constexpr int kBatch = 64;
  std::vector<std::array<std::uint8_t, kInitiationSize>> msgs(kBatch);
  std::vector<mmsghdr> hdrs(kBatch);
  std::vector<iovec> iovs(kBatch);
  // A fixed seed gives the same messages in each run.
  std::mt19937_64 rng(7);
  while (!stop.load()) {
    for (int i = 0; i < kBatch; ++i) {
      auto& m = msgs[i];
      // The random body passes MAC1 but does not decrypt, so each message costs the receiver work
      // and yields no session.
      for (auto& b : m) b = static_cast<std::uint8_t>(rng());
      m[0] = 1;
      m[1] = m[2] = m[3] = 0;
      // MAC1 covers every byte before its own offset, so it is computed after the type and the
      // reserved bytes are in place.
      const Mac mac = mac1.Compute(Bytes(m.data(), initiation::kMac1));
      std::memcpy(m.data() + initiation::kMac1, mac.data(), mac.size());
      // An all-zero MAC2 means that the sender holds no cookie.
      std::memset(m.data() + initiation::kMac2, 0, 16);
      iovs[i] = iovec{m.data(), m.size()};
      hdrs[i] = mmsghdr{};
      hdrs[i].msg_hdr.msg_name = &to;
      hdrs[i].msg_hdr.msg_namelen = sizeof to;
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg may send fewer than the 64 given, so its result is what gets counted. An error adds
    // nothing, and the loop goes on with a fresh batch.
    const int n = ::sendmmsg(fd, hdrs.data(), kBatch, 0);
    if (n > 0) sent.fetch_add(static_cast<std::uint64_t>(n));
  }
  ::close(fd);
}

TEST_F(Interop, UnderTheirLoadOurInitiationCompletesWithACookie) {
  StartOurs();
  StartTheirs();
  Connect();
  ASSERT_TRUE(lab_->Run(ns_k_, "ip addr add 10.211.0.3/24 dev " + *lab_->Name("vk")));
  // Cookie replies arriving at ours are counted.
  ASSERT_TRUE(lab_->Run(ns_k_, "nft add table inet kmcount && nft add chain inet kmcount in '{ type filter hook "
                               "input priority 0; }' && nft add rule inet kmcount in udp dport 51820 udp length 72 "
                               "counter"));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flooded{0};
  std::thread flood([&] { Flood(ns_k_, key_g_.second, stop, flooded); });
  // The ping starts once the flood is well under way.
  ASSERT_TRUE(netlab::WaitFor([&] { return flooded.load() >= 10'000; }, seconds(10)));
  // 24 pings 0.5 s apart last 12 s, which leaves time for a first initiation, its cookie reply and
  // a retry that carries MAC2.
  auto r = lab_->Ping(ns_k_, "100.72.0.2", 24, 0.5);
  stop = true;
  // Joined before the next assertions, since a failing one returns at once.
  flood.join();
  ASSERT_TRUE(r);
  EXPECT_GT(r->received, 0);
  auto counted = lab_->Run(ns_k_, "nft list chain inet kmcount in");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->find("counter packets 0 "), std::string::npos) << *counted;
  std::printf("under their load: %d of %d answered\n", r->received, r->sent);
}

TEST_F(Interop, AWrongKeyGetsNothingBack) {
  StartOurs();
  StartTheirs();
  auto other = lab_->WgKeyPair();
  ASSERT_TRUE(other);
  // Theirs holds another key for ours: its initiations fail MAC1 here.
  Connect("10.211.0.2", other->second);
  ASSERT_TRUE(lab_->Run(ns_k_, "nft add table inet kmcount && nft add chain inet kmcount out '{ type filter hook "
                               "output priority 0; }' && nft add rule inet kmcount out meta l4proto udp counter"));
  auto r = lab_->Ping(ns_g_, "100.72.0.1", 10, 0.2);
  ASSERT_TRUE(r);
  // No answer is the expected result, yet the ping run itself must still have succeeded.
  EXPECT_EQ(r->received, 0);
  auto counted = lab_->Run(ns_k_, "nft list chain inet kmcount out");
  ASSERT_TRUE(counted);
  // The counter takes in all UDP that leaves our namespace, so this also rules out a cookie reply
  // or a handshake response, not just an answered ping.
  EXPECT_NE(counted->find("counter packets 0 bytes 0"), std::string::npos) << *counted;
}

}  // namespace
}  // namespace kestramar::wireguard
