// The assembled mesh engine against a real WireGuard peer: the engine on a
// kernel TUN in namespace A, wireguard-go with the wg tool in B, over a
// veth. B has no discovery key, so it is a plain WireGuard peer: reached at
// its map endpoint, followed when it roams.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/base/clock.h"
#include "platform/http/runtime.h"
#include "platform/mesh/engine.h"
#include "platform/mesh/linux_router.h"
#include "platform/mesh/wrapper.h"
#include "platform/netip/ip_set.h"
#include "platform/packet/tun.h"
#include "platform/wireguard/keys.h"
#include "tests/netlab/lab.h"

namespace kestramar::mesh {
namespace {

using namespace std::chrono_literals;

// Both helpers unwrap the parse result at once, so they suit only literals known to be well
// formed.
netip::Prefix P(const char* s) { return netip::Prefix::Parse(s).value(); }
netip::Addr A(const char* s) { return netip::Addr::Parse(s).value(); }

// The stages build on one another: a tunnel under an empty filter, then ICMP admitted, then B's
// port changed, then a close under load. An ASSERT that fails ends the test there, as the later
// stages rely on the earlier ones.
TEST(MeshEngineLab, AgainstWireguardGo) {
  if (auto why = netlab::Unavailable({"wireguard-go", "wg", "nft", "ping"}); !why.empty()) GTEST_SKIP() << why;
  auto made = netlab::Lab::Create();
  ASSERT_TRUE(made);
  auto& lab = **made;
  const std::string na = lab.AddNamespace("a").value(), nb = lab.AddNamespace("b").value();
  ASSERT_TRUE(lab.AddVeth({na, "va", {"10.78.0.1/24"}}, {nb, "vb", {"10.78.0.2/24"}}));

  // B: wireguard-go, its peer our key at our listen port.
  const wireguard::Key ours = wireguard::Key::GeneratePrivate();
  const wireguard::Key oursPub = ours.Public().value();
  auto theirs = lab.WgKeyPair();
  ASSERT_TRUE(theirs);
  const wireguard::Key theirPub = wireguard::Key::FromBase64(theirs->second).value();
  auto dev = lab.StartWireguardGo(nb, "wg");
  ASSERT_TRUE(dev) << dev.error().message();
  const std::string keyFile = lab.scratch() + "/b.key";
  // The wg tool takes a private key as a file name, not as a value; the umask keeps that file
  // readable by its owner only.
  ASSERT_TRUE(lab.Run("", "umask 077; printf '%s\\n' '" + theirs->first + "' >" + keyFile));
  // The port 41641 must equal the engine's listen_port below, and 51820 the port in the peer
  // record's endpoint. The allowed address is the only inner source B accepts from this peer.
  ASSERT_TRUE(lab.Wg(nb, "set " + *dev + " listen-port 51820 private-key " + keyFile + " peer " + oursPub.Base64() +
                             " endpoint 10.78.0.1:41641 allowed-ips 100.70.0.1/32"));
  ASSERT_TRUE(lab.Run(nb, "ip addr add 100.70.0.2/32 peer 100.70.0.1/32 dev " + *dev + " && ip link set " + *dev +
                              " up mtu 1280"));

  // A: the engine, built and run from a thread inside A.
  netlab::InNamespace in(na);
  // On Linux a network namespace belongs to a thread and is inherited by the threads it starts, so
  // the switch must have succeeded before the runtime, the TUN and the router are made.
  ASSERT_TRUE(in.ok());
  http::Runtime rt(2, 1);
  base::SystemClock clock;
  auto tun = packet::TunDevice::Create(rt.io().get_executor(), lab.Name("t").value(), 1280);
  ASSERT_TRUE(tun) << tun.error().message();
  // Read now because the router needs the name and the device itself is moved into the config
  // further down.
  const std::string tunName = (*tun)->Name();
  auto router = LinuxRouter::Create(tunName, 1280, nullptr);
  ASSERT_TRUE(router) << router.error().message();
  EngineConfig cfg;
  cfg.listen_port = 41641;
  cfg.disco_private = wireguard::Key::GeneratePrivate().bytes();
  cfg.device = std::move(*tun);
  cfg.router = std::move(*router);
  // The config takes plain pointers to the runtime and the clock; both are declared before `eng`
  // and so are destroyed after it.
  cfg.runtime = &rt;
  cfg.clock = &clock;
  auto eng = Engine::Create(std::move(cfg));
  ASSERT_TRUE(eng) << eng.error().message();
  Engine& e = **eng;

  NodeRecord peer;
  peer.id = 2;
  peer.name = "b.";
  peer.node_key = theirPub.bytes();
  peer.addresses = {P("100.70.0.2/32")};
  peer.allowed = peer.addresses;
  peer.endpoints = {netip::AddrPort(netip::Addr::V4(10, 78, 0, 2), 51820)};
  PeerLookups lookups;
  // The lookups capture `peer` by reference and may run on the engine's threads, so the record
  // must not be changed from here on.
  lookups.peer_config = [&](const Key& k) -> std::optional<std::vector<netip::Prefix>> {
    if (k != peer.node_key) return std::nullopt;
    return peer.allowed;
  };
  lookups.peer_by_ip = [&](const netip::Addr& a) -> std::optional<Key> {
    if (a != A("100.70.0.2")) return std::nullopt;
    return peer.node_key;
  };
  lookups.peer_for_ip = [&](const netip::Addr& a) -> std::optional<PeerFor> {
    if (a == A("100.70.0.2")) return PeerFor{peer, false};
    return std::nullopt;
  };
  e.SetLookups(lookups);
  NodeRecord self;
  self.id = 1;
  self.addresses = {P("100.70.0.1/32")};
  self.allowed = self.addresses;
  e.SetSelf(self);
  e.traversal().SetNetworkMap(self, std::vector<NodeRecord>{peer});
  e.traversal().SetNetworkUp(true);
  e.SetFilter(Filter::Make(FilterSpec{}, nullptr, clock));
  // Reading starts only after the lookups, the self record, the network map and the empty filter
  // are in place, so no packet meets a half-configured engine.
  e.wrapper().Start();

  const WireGuardConfig wg{ours.bytes(), self.addresses};
  // The route sends A's traffic for B's inner address into the TUN; without it A's own pings would
  // not reach the engine.
  const RouterConfig rc{.local_addrs = self.addresses, .routes = {P("100.70.0.2/32")}};
  ASSERT_TRUE(e.Reconfig(wg, rc, {}));
  auto again = e.Reconfig(wg, rc, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kNoChanges)) << "equal settings change nothing";

  // The empty filter: B's pings go unanswered, each one counted.
  const auto drops = Read(e.metrics().filter_drops);
  // WireGuard shakes hands on demand, so the ping supplies the traffic that starts it. It runs
  // only while both counters are still zero, and either counter will do, since either side may
  // initiate.
  ASSERT_TRUE(netlab::WaitFor([&] { return Read(e.metrics().handshakes_responder) +
                                            Read(e.metrics().handshakes_initiator) > 0 ||
                                       lab.Exec(nb, "ping -c1 -W1 100.70.0.1").status == 0; },
                              30s));
  auto pings = lab.Ping(nb, "100.70.0.1", 4, 0.2);
  ASSERT_TRUE(pings);
  EXPECT_EQ(pings->received, 0);
  // At least four, not exactly four: the baseline was read before the wait, whose own pings may
  // have been dropped and counted too.
  EXPECT_GE(Read(e.metrics().filter_drops) - drops, 4u);
  // Shows that the silence above comes from the filter and not from a tunnel that never came up.
  EXPECT_GT(Read(e.metrics().handshakes_responder) + Read(e.metrics().handshakes_initiator), 0u)
      << "the handshake completed";

  // Admit ICMP from B: both directions answer.
  netip::IPSetBuilder local;
  local.AddPrefix(P("100.70.0.1/32"));
  FilterSpec admit;
  admit.matches.push_back(FilterMatch{.protos = {1}, .srcs = {P("100.70.0.2/32")}, .dsts = {{P("100.70.0.1/32")}}});
  admit.local = local.Build().value();
  // Replaces the filter while the engine runs, handing Make the one in force; the first filter had
  // no predecessor to hand over.
  e.SetFilter(Filter::Make(admit, e.wrapper().CurrentFilter().get(), clock));
  auto fromB = lab.Ping(nb, "100.70.0.1", 3, 0.2);
  ASSERT_TRUE(fromB);
  EXPECT_EQ(fromB->received, 3);
  auto fromA = lab.Ping(na, "100.70.0.2", 3, 0.2);
  ASSERT_TRUE(fromA);
  EXPECT_EQ(fromA->received, 3);

  // B's datagrams leave from another port (rewritten without state): the
  // engine follows the source it authenticates, as WireGuard roams.
  ASSERT_TRUE(lab.Run(nb, "nft add table ip roam && "
                          "nft add chain ip roam out '{ type filter hook output priority 0; }' && "
                          "nft add chain ip roam in '{ type filter hook prerouting priority -300; }' && "
                          "nft add rule ip roam out udp sport 51820 udp sport set 51999 && "
                          "nft add rule ip roam in udp dport 51999 udp dport set 51820"));
  auto roamed = lab.Ping(nb, "100.70.0.1", 3, 0.2);
  ASSERT_TRUE(roamed);
  EXPECT_EQ(roamed->received, 3);
  auto back = lab.Ping(na, "100.70.0.2", 3, 0.2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->received, 3) << "replies go to the new port";

  // Close while B sends.
  auto flood = lab.Start(nb, {"ping", "-i", "0.01", "-w", "5", "100.70.0.1"}, "flood");
  ASSERT_TRUE(flood);
  // The flood sends about 100 pings a second for up to five seconds, so packets are still arriving
  // while the engine shuts down. The call comes from the test's own thread, outside the runtime's
  // loops, as Close requires.
  e.Close();
  lab.Stop(*flood);
}

}  // namespace
}  // namespace kestramar::mesh
