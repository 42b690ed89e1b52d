// Mesh nodes across network namespaces: each node is km-meshnode (a
// WireGuard device on a kernel TUN over the traversal socket, its peer made
// on demand) in a namespace of its own; the relay and STUN run here, in P.
// Paths are read from the lines the nodes print, awaited with deadlines.

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/base/clock.h"
#include "platform/base/encoding.h"
#include "platform/base/task.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/relay/server.h"
#include "platform/stun/server.h"
#include "tests/netlab/lab.h"

namespace kestramar::mesh {
namespace {

using namespace std::chrono_literals;

using Bytes32 = std::array<std::uint8_t, 32>;
// A 32-byte key becomes 64 hex digits, the form used both in the node's arguments and when
// searching its log.
std::string Hex(const Bytes32& k) { return base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); }

// Two Curve25519 key pairs, fresh for each object. They exist as soon as a Node is constructed, so
// one node can be given the other's public keys before either process runs.
struct Keys {
  Bytes32 node{}, node_pub{}, disco{}, disco_pub{};
  Keys() {
    randombytes_buf(node.data(), 32);
    randombytes_buf(disco.data(), 32);
    crypto_scalarmult_base(node_pub.data(), node.data());
    crypto_scalarmult_base(disco_pub.data(), disco.data());
  }
};

// Holds the lab and the servers that run inside the test process. A test builds its namespaces and
// links first, then calls StartRelay, then StartNode: StartRelay fills `pin_`, which StartNode
// puts in each node's relay arguments.
class MeshLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netlab::Unavailable({"nft", "openssl", "ping"}); !why.empty()) GTEST_SKIP() << why;
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    ASSERT_GE(sodium_init(), 0);
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed SetUp, when these pointers are still null. The
    // servers facing the nodes close first, and the verifier the relay asks closes last.
    if (front_) front_->Close();
    if (stun_) stun_->Close();
    if (relay_) relay_->Close();
    if (verifier_) verifier_->Close();
  }

  // The relay (TLS on 4443, the latency check beside it) and STUN (3478)
  // in namespace `ns`, on every address it has.
  void StartRelay(const std::string& ns) {
    const std::string dir = lab_->scratch() + "/cert";
    std::filesystem::create_directories(dir);
    // The certificate is self-signed, so nodes are given its digest to recognise it by. The digest
    // covers the DER form, and `cut` keeps the 64 hex digits and drops the file name that
    // sha256sum adds.
    ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                                      "-subj /CN=relay.lab -keyout {0}/k.pem -out {0}/c.pem >/dev/null 2>&1 && "
                                      "openssl x509 -in {0}/c.pem -outform der | sha256sum | cut -c1-64 >{0}/pin",
                                      dir)
                              .c_str()),
              0);
    std::getline(std::ifstream(dir + "/pin"), pin_);
    pin_ = "sha256-raw:" + pin_;
    rt_ = std::make_unique<http::Runtime>(2, 1);
    http::ServerOptions vo;
    // Every admission request gets the same approval, so the relay's check runs over real HTTP
    // without the lab having to register its keys.
    vo.handler = http::Plain([](http::ResponseWriter& w, http::Request&) { w.Write("{\"Allow\":true}"); });
    verifier_ = std::make_unique<http::Server>(rt_->io(), std::move(vo));
    // Port 0 lets the kernel pick a free port. The URL has to be built from the listener before
    // Serve takes it away.
    auto vln = http::ListenTcp(rt_->io(), "127.0.0.1:0");
    ASSERT_TRUE(vln);
    const std::string url = "http://" + (*vln)->Addr() + "/admit";
    verifier_->Serve(std::move(*vln), nullptr);
    relay::ServerOptions ro;
    ro.private_key = relay::NewPrivateKey();
    ro.verify_url = url;
    ro.clock = &clock_;
    ro.executor = rt_->io().get_executor();
    auto relay = relay::Server::New(std::move(ro));
    ASSERT_TRUE(relay);
    relay_ = std::move(*relay);
    ASSERT_TRUE(relay_->Start(base::Context::Background()));
    auto cert = http::Certificate::LoadFiles(dir + "/c.pem", dir + "/k.pem");
    ASSERT_TRUE(cert);
    http::TlsServerOptions t;
    t.default_certificate = *cert;
    // The relay connection begins with an HTTP upgrade, which exists in HTTP/1.1 and not in
    // HTTP/2, so nothing else is offered.
    t.alpn = {"http/1.1"};
    http::ServerOptions so;
    so.tls = *http::TlsContext::NewServer(t);
    // One TLS port serves both uses: the exact latency-check path goes to the probe, and every
    // other path is treated as a relay connection.
    so.handler = [up = relay_->UpgradeHandler(), probe = relay_->NoContentHandler()](
                     http::ResponseWriter& w, http::Request& r) -> base::Task<void> {
      if (r.Path() == "/relay/latency-check") {
        co_await probe(w, r);
      } else {
        co_await up(w, r);
      }
    };
    front_ = std::make_unique<http::Server>(rt_->io(), std::move(so));
    stun_ = std::make_unique<stun::Server>(rt_->io().get_executor(), clock_, base::Logger(),
                                           stun::ServerOptions{.address = "0.0.0.0:3478"});
    // A socket stays in the namespace where it was created, so only the opening of the public
    // sockets needs this guard, and they keep working after it ends. The verifier's loopback
    // listener was opened earlier, outside `ns`.
    netlab::InNamespace in(ns);
    ASSERT_TRUE(in.ok());
    auto ln = http::ListenTcp(rt_->io(), "0.0.0.0:4443");
    ASSERT_TRUE(ln) << ln.error().message();
    front_->Serve(std::move(*ln), nullptr);
    ASSERT_TRUE(stun_->Start(base::Context::Background()));
  }

  // Tests fill in `ns` and `tunnel_ip`; StartNode sets `tun`, `log` and `pid`. The process id is
  // needed later to signal the node.
  struct Node {
    std::string ns, tun, log, tunnel_ip;
    Keys keys;
    pid_t pid = -1;
  };
  // How one node is told of another. Without `disco` the peer's discovery key is passed as "-",
  // which suits a plain WireGuard peer; "-" for `endpoints` means no address is known in advance.
  // `node` is borrowed, and is read only while StartNode runs.
  struct PeerSpec {
    const Node* node;
    bool disco = true;
    std::string endpoints = "-";
  };

  // km-meshnode in `n.ns` with one peer; its TUN gets `n.tunnel_ip`.
  // `relay_ip` may list several addresses, "first;second": the region's
  // nodes in order.
  void StartNode(Node& n, const std::string& relay_ip, const PeerSpec& peer, const std::string& peer_ip,
                 const Bytes32* plain_pub = nullptr) {
    // The last letter of the namespace name keeps the devices apart: one ending in "a" asks for
    // "ta".
    auto tun = lab_->Name("t" + n.ns.substr(n.ns.size() - 1));
    ASSERT_TRUE(tun);
    n.tun = *tun;
    n.log = "node-" + n.ns;
    // `plain_pub` replaces the key of a peer whose real key pair was made outside Node.
    const std::string peer_key = plain_pub ? Hex(*plain_pub) : Hex(peer.node->keys.node_pub);
    const std::string peer_disco = peer.disco ? Hex(peer.node->keys.disco_pub) : "-";
    // Every node can use port 41641 because each has a namespace of its own. The fixed endpoints
    // in the tests rely on this number.
    std::vector<std::string> argv = {KM_MESHNODE_PATH, "--tun", n.tun, "--port", "41641", "--key", Hex(n.keys.node),
                                     "--disco", Hex(n.keys.disco), "--home", "1",
                                     "--peer", fmt::format("{},{},{},{}/32,1", peer_key, peer_disco, peer.endpoints, peer_ip)};
    for (std::string_view rest = relay_ip; !rest.empty();) {
      const auto at = rest.find(';');
      argv.push_back("--relay");
      argv.push_back(fmt::format("1,{},4443,3478,{}", rest.substr(0, at), pin_));
      rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    }
    auto pid = lab_->Start(n.ns, argv, n.log);
    ASSERT_TRUE(pid) << pid.error().message();
    n.pid = *pid;
    // The node makes its own TUN device, so the address can be set only once it reports that it is
    // ready. The `peer` form also gives the namespace a route to the other tunnel address.
    ASSERT_TRUE(netlab::WaitFor([&] { return Has(n, "ready"); }, 10s)) << lab_->Log(n.log);
    ASSERT_TRUE(lab_->Run(n.ns, fmt::format("ip addr add {}/32 peer {}/32 dev {} && ip link set {} up", n.tunnel_ip,
                                            peer_ip, n.tun, n.tun)));
  }

  // Searches everything printed so far, so a line seen once keeps matching for the rest of the
  // test.
  bool Has(const Node& n, const std::string& text) const { return lab_->Log(n.log).find(text) != std::string::npos; }
  // The last status line a node printed for its peer.
  std::string LastStatus(const Node& n, const Bytes32& peer) const {
    // Both searches use one copy of the log, so the positions agree while the node goes on
    // writing. If the last line has no newline yet, the length is huge and substr stops at the end
    // of the text. No status yet gives an empty string, which matches none of the awaited texts.
    const std::string log = lab_->Log(n.log);
    const std::string key = "status " + Hex(peer) + " ";
    const auto at = log.rfind(key);
    if (at == std::string::npos) return {};
    return log.substr(at, log.find('\n', at) - at);
  }
  // Pings through the tunnel until one answers (handshakes and paths take
  // a moment), then `count` more.
  bool PingWorks(const Node& from, const std::string& to, int count = 5) {
    const bool up = netlab::WaitFor(
        [&] {
          auto r = lab_->Ping(from.ns, to, 1, 0.2);
          return r && r->received == 1;
        },
        15s);
    if (!up) return false;
    auto r = lab_->Ping(from.ns, to, count, 0.2);
    // One lost packet is tolerated: 5 pings need 4 answers and 20 need 19. Success says nothing
    // about the path, since the relay may have carried them; tests check the status line for that.
    return r && r->received >= count - 1;
  }

  // Members are destroyed in reverse order, so the clock and the runtime, which the servers refer
  // to, are declared before them and outlive them.
  base::SystemClock clock_;
  std::unique_ptr<netlab::Lab> lab_;
  std::string pin_;
  std::unique_ptr<http::Runtime> rt_;
  std::unique_ptr<http::Server> verifier_, front_;
  std::unique_ptr<relay::Server> relay_;
  std::unique_ptr<stun::Server> stun_;
};

// A and B behind routers RA and RB whose masquerades face P; `random`
// makes both symmetric.
struct Natted {
  std::string p, ra, rb, a, b;
};
void BuildNatted(netlab::Lab& L, Natted& t, bool random_ports, bool drop_udp_at_a) {
  t.p = *L.AddNamespace("p");
  t.ra = *L.AddNamespace("ra");
  t.rb = *L.AddNamespace("rb");
  t.a = *L.AddNamespace("a");
  t.b = *L.AddNamespace("b");
  ASSERT_TRUE(L.AddVeth({t.p, "pa", {"10.213.1.1/24"}}, {t.ra, "rap", {"10.213.1.2/24"}}));
  ASSERT_TRUE(L.AddVeth({t.p, "pb", {"10.213.2.1/24"}}, {t.rb, "rbp", {"10.213.2.2/24"}}));
  ASSERT_TRUE(L.AddVeth({t.ra, "raa", {"10.213.3.1/24"}}, {t.a, "ar", {"10.213.3.2/24"}}));
  ASSERT_TRUE(L.AddVeth({t.rb, "rbb", {"10.213.4.1/24"}}, {t.b, "br", {"10.213.4.2/24"}}));
  // P also routes between RA and RB; without forwarding no direct path could exist, whatever the
  // NATs did.
  ASSERT_TRUE(L.Run(t.p, "sysctl -qw net.ipv4.ip_forward=1"));
  ASSERT_TRUE(L.Run(t.a, "ip route add default via 10.213.3.1"));
  ASSERT_TRUE(L.Run(t.b, "ip route add default via 10.213.4.1"));
  ASSERT_TRUE(L.Run(t.ra, "ip route add default via 10.213.1.1"));
  ASSERT_TRUE(L.Run(t.rb, "ip route add default via 10.213.2.1"));
  // `out` is the device name without the lab's prefix, which the rule adds in front. Doubled
  // braces come out of fmt as the single ones nft expects.
  for (const auto& [r, out] : {std::pair{t.ra, "rap"}, std::pair{t.rb, "rbp"}}) {
    // Plain masquerade keeps the source port where it can, so one socket shows the same outer port
    // to everyone. With " random" each new destination may see another port, and the one STUN
    // reported is of no use to the peer.
    ASSERT_TRUE(L.Run(r, fmt::format("sysctl -qw net.ipv4.ip_forward=1 && nft add table ip {0}nat && "
                                     "nft add chain ip {0}nat post '{{ type nat hook postrouting priority 100; }}' && "
                                     "nft add rule ip {0}nat post oifname {0}{1} masquerade{2} && "
                                     // As a home router does: unsolicited datagrams to the router itself are
                                     // dropped before the connection tracker keeps them (which would make it
                                     // pick another port for the host's mapping).
                                     "nft add chain ip {0}nat in '{{ type filter hook input priority 0; }}' && "
                                     "nft add rule ip {0}nat in meta l4proto udp drop",
                                     L.prefix(), out, random_ports ? " random" : "")));
  }
  if (drop_udp_at_a) {
    // The forward hook sees what passes through RA in either direction, so A loses STUN and direct
    // paths while TCP to the relay still works.
    ASSERT_TRUE(L.Run(t.ra, fmt::format("nft add table ip {0}f && "
                                        "nft add chain ip {0}f fw '{{ type filter hook forward priority 0; }}' && "
                                        "nft add rule ip {0}f fw meta l4proto udp drop",
                                        L.prefix())));
  }
}

TEST_F(MeshLab, DirectOnOneSegmentAndAgainAfterTheAddressChanges) {
  auto& L = *lab_;
  // A and B share one link and each has a separate link to P, which is why they are given
  // different addresses for the same relay.
  const auto P = L.AddNamespace("p"), A = L.AddNamespace("a"), B = L.AddNamespace("b");
  ASSERT_TRUE(P && A && B);
  ASSERT_TRUE(L.AddVeth({*A, "ab", {"10.213.5.1/24"}}, {*B, "ba", {"10.213.5.2/24"}}));
  ASSERT_TRUE(L.AddVeth({*P, "pa", {"10.213.1.1/24"}}, {*A, "ap", {"10.213.1.2/24"}}));
  ASSERT_TRUE(L.AddVeth({*P, "pb", {"10.213.2.1/24"}}, {*B, "bp", {"10.213.2.2/24"}}));
  StartRelay(*P);
  Node a{*A, "", "", "100.80.0.1"}, b{*B, "", "", "100.80.0.2"};
  StartNode(a, "10.213.1.1", {&b, true, "10.213.5.2:41641"}, "100.80.0.2");
  StartNode(b, "10.213.2.1", {&a, true, "10.213.5.1:41641"}, "100.80.0.1");
  ASSERT_TRUE(PingWorks(a, "100.80.0.2")) << L.Log(a.log) << L.Log(b.log);
  // The pings may have gone through the relay, so the direct path is awaited separately.
  ASSERT_TRUE(netlab::WaitFor([&] { return LastStatus(a, b.keys.node_pub).find("direct=10.213.5.2:41641") != std::string::npos; }, 15s))
      << L.Log(a.log);

  // A's address on the shared link changes; its monitor is told.
  ASSERT_TRUE(L.Run(*A, fmt::format("ip addr del 10.213.5.1/24 dev {0}ab && ip addr add 10.213.5.11/24 dev {0}ab",
                                    L.prefix())));
  ASSERT_EQ(kill(a.pid, SIGUSR1), 0);
  ASSERT_TRUE(netlab::WaitFor([&] { return Has(a, "network change"); }, 5s));
  EXPECT_TRUE(PingWorks(a, "100.80.0.2")) << L.Log(a.log) << L.Log(b.log);
  EXPECT_TRUE(netlab::WaitFor([&] { return LastStatus(a, b.keys.node_pub).find("direct=10.213.5.2:41641") != std::string::npos; }, 15s))
      << L.Log(a.log);
}

TEST_F(MeshLab, ConeNatsMeetDirectlyThroughReach) {
  auto& L = *lab_;
  Natted t;
  BuildNatted(L, t, false, false);
  StartRelay(t.p);
  Node a{t.a, "", "", "100.80.0.1"}, b{t.b, "", "", "100.80.0.2"};
  // Neither side is given an endpoint, so the first packets can only travel through the relay.
  StartNode(a, "10.213.1.1", {&b, true, "-"}, "100.80.0.2");
  StartNode(b, "10.213.2.1", {&a, true, "-"}, "100.80.0.1");
  ASSERT_TRUE(PingWorks(a, "100.80.0.2")) << L.Log(a.log) << L.Log(b.log);
  // Traffic keeps both active while the path is found.
  const pid_t pinger = *L.Start(t.a, {"ping", "-i", "0.5", "-c", "60", "100.80.0.2"}, "pinger");
  EXPECT_TRUE(netlab::WaitFor([&] { return LastStatus(a, b.keys.node_pub).find("direct=10.213.2.2:") != std::string::npos; }, 15s))
      << L.Log(a.log) << L.Log(b.log);
  L.Stop(pinger);
}

TEST_F(MeshLab, SymmetricNatsStayOnTheRelay) {
  auto& L = *lab_;
  Natted t;
  BuildNatted(L, t, true, false);
  StartRelay(t.p);
  Node a{t.a, "", "", "100.80.0.1"}, b{t.b, "", "", "100.80.0.2"};
  StartNode(a, "10.213.1.1", {&b, true, "-"}, "100.80.0.2");
  StartNode(b, "10.213.2.1", {&a, true, "-"}, "100.80.0.1");
  // Twenty pings at 0.2 seconds take about 4 seconds, which gives a direct path time to show up if
  // one were going to.
  ASSERT_TRUE(PingWorks(a, "100.80.0.2", 20)) << L.Log(a.log) << L.Log(b.log);
  const std::string st = LastStatus(a, b.keys.node_pub);
  EXPECT_NE(st.find("direct=- relay=1"), std::string::npos) << st;
  // Searching the whole log also catches a direct path claimed only for a moment. "10." fits the
  // lab's link addresses but not the tunnel's 100.80 ones.
  EXPECT_EQ(L.Log(a.log).find("path " + Hex(b.keys.node_pub) + " 10."), std::string::npos) << "no direct path claimed";
}

TEST_F(MeshLab, UdpDroppedAtTheNatLeavesTheRelayAndTheHttpsCheck) {
  auto& L = *lab_;
  Natted t;
  BuildNatted(L, t, false, true);
  StartRelay(t.p);
  Node a{t.a, "", "", "100.80.0.1"}, b{t.b, "", "", "100.80.0.2"};
  // A's region lists a node nobody answers at first: the next is tried.
  StartNode(a, "10.213.1.77;10.213.1.1", {&b, true, "-"}, "100.80.0.2");
  StartNode(b, "10.213.2.1", {&a, true, "-"}, "100.80.0.1");
  ASSERT_TRUE(PingWorks(a, "100.80.0.2")) << L.Log(a.log) << L.Log(b.log);
  // The letters follow the order of the list: 1a is the unanswered address and 1b the real relay.
  EXPECT_TRUE(Has(a, "relay 1a: disconnected")) << L.Log(a.log);
  EXPECT_TRUE(Has(a, "relay 1b: connected")) << L.Log(a.log);
  // No STUN answer: the HTTPS check chose region 1, and UDP does not work.
  EXPECT_TRUE(netlab::WaitFor([&] { return Has(a, "netinfo 1 0"); }, 10s)) << L.Log(a.log);
  EXPECT_NE(LastStatus(a, b.keys.node_pub).find("direct=- relay=1"), std::string::npos) << L.Log(a.log);
}

TEST_F(MeshLab, PlainWireGuardPeerAndItsNewSourcePort) {
  if (auto why = netlab::Unavailable({"wireguard-go", "wg", "iperf3"}); !why.empty()) GTEST_SKIP() << why;
  auto& L = *lab_;
  const auto P = L.AddNamespace("p"), A = L.AddNamespace("a"), B = L.AddNamespace("b");
  ASSERT_TRUE(P && A && B);
  ASSERT_TRUE(L.AddVeth({*A, "ab", {"10.213.5.1/24"}}, {*B, "ba", {"10.213.5.2/24"}}));
  ASSERT_TRUE(L.AddVeth({*P, "pa", {"10.213.1.1/24"}}, {*A, "ap", {"10.213.1.2/24"}}));
  // B has no link to P here, so A's traffic to it cannot fall back on the relay.
  StartRelay(*P);
  auto wg = L.StartWireguardGo(*B, "wb");
  ASSERT_TRUE(wg) << wg.error().message();
  auto kp = L.WgKeyPair();
  ASSERT_TRUE(kp);
  Bytes32 b_pub{};
  {
    // WireGuard's tools write keys in base64 while the node takes hex, so the key passes through
    // its 32 raw bytes. A's public key goes the other way below.
    auto raw = base::Base64Decode(kp->second);
    ASSERT_TRUE(raw && raw->size() == 32);
    std::memcpy(b_pub.data(), raw->data(), 32);
  }
  Node a{*A, "", "", "100.80.0.1"};
  // Never started as a node: it only fills the PeerSpec. Its generated keys go unused, because
  // `b_pub` replaces the public key and `disco` is false.
  Node b_stub{*B, "", "", "100.80.0.2"};
  StartNode(a, "10.213.1.1", {&b_stub, false, "10.213.5.2:51820"}, "100.80.0.2", &b_pub);
  const std::string a_pub64 =
      base::Base64Encode(std::string_view(reinterpret_cast<const char*>(a.keys.node_pub.data()), 32));
  // `wg set` reads a private key from a file, not from its arguments, so the key is written to the
  // scratch directory first.
  ASSERT_TRUE(L.Run(*B, fmt::format("printf '%s' '{}' >{}/kb && wg set {} listen-port 51820 private-key {}/kb "
                                    "peer {} endpoint 10.213.5.1:41641 allowed-ips 100.80.0.1/32 && "
                                    "ip addr add 100.80.0.2/32 peer 100.80.0.1/32 dev {} && ip link set {} up mtu 1280",
                                    kp->first, L.scratch(), *wg, L.scratch(), a_pub64, *wg, *wg)));
  ASSERT_TRUE(PingWorks(a, "100.80.0.2")) << L.Log(a.log);
  auto perf = L.Iperf3(*B, *A, "100.80.0.2", 10);
  ASSERT_TRUE(perf) << perf.error().message();
  std::printf("iperf3 through the traversal socket to wireguard-go: %.0f Mbit/s\n", perf->bits_per_second / 1e6);
  // The limit of 1 Mbit/s only shows that bulk traffic flows; the measured speed is printed, not
  // judged.
  EXPECT_GT(perf->bits_per_second, 1e6);

  // B's datagrams now leave from another port; A follows them there.
  ASSERT_TRUE(L.Wg(*B, fmt::format("set {} listen-port 51999", *wg)));
  // B has to send first, because A can learn the new port only from a datagram that arrives from
  // it. `|| true` keeps a lost ping from failing the step; the checks below decide.
  ASSERT_TRUE(L.Run(*B, "ping -c 2 -W 1 100.80.0.1 || true"));
  EXPECT_TRUE(netlab::WaitFor([&] { return LastStatus(a, b_pub).find("direct=10.213.5.2:51999") != std::string::npos; }, 15s))
      << L.Log(a.log);
  EXPECT_TRUE(PingWorks(a, "100.80.0.2")) << L.Log(a.log);
}

}  // namespace
}  // namespace kestramar::mesh
