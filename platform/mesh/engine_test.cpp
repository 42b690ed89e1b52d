// The assembled engine: without a packet device it starts, reconfigures
// only what changed and closes with nothing left running; two of them on
// in-memory packet pipes talk over loopback UDP.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>

#include "platform/base/clock.h"
#include "platform/http/runtime.h"
#include "platform/mesh/engine.h"
#include "platform/mesh/mesh_packets_test.h"
#include "platform/mesh/wrapper.h"
#include "platform/netip/ip_set.h"
#include "platform/packet/pipe.h"
#include "platform/wireguard/keys.h"

namespace kestramar::mesh {
namespace {

// Runs once with an engine that is closed without ever being configured and once with one that
// holds a key and an address, since Close has to work from both states.
TEST(MeshEngine, StartsReconfiguresAndCloses) {
  http::Runtime rt(2, 1);
  base::SystemClock clock;
  for (bool reconfigure : {false, true}) {
    SCOPED_TRACE(reconfigure);
    EngineConfig cfg;
    cfg.disco_private = wireguard::Key::GeneratePrivate().bytes();
    cfg.runtime = &rt;
    cfg.clock = &clock;
    auto eng = Engine::Create(std::move(cfg));
    ASSERT_TRUE(eng) << eng.error().message();
    if (reconfigure) {
      // One object serves both calls: the key is random, so building the configuration twice would
      // give two different ones and the second call would not be a repeat.
      const WireGuardConfig wg{wireguard::Key::GeneratePrivate().bytes(),
                               {netip::Prefix::Parse("100.64.0.1/32").value()}};
      ASSERT_TRUE((*eng)->Reconfig(wg, {}, {}));
      // A repeat comes back as an error, kNoChanges, so a caller has to tell it from a real
      // failure.
      auto again = (*eng)->Reconfig(wg, {}, {});
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Is(kNoChanges));
    }
    (*eng)->Close();
  }
}

using namespace std::chrono_literals;
using testutil::A;
using testutil::P;

// A UDP port free on every IPv4 address at the time of the call.
std::uint16_t FreeUdpPort() {
  boost::asio::io_context io;
  // Port 0 lets the system choose. The socket closes on return, which leaves the number for the
  // engine to bind.
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::udp::v4(), 0});
  return s.local_endpoint().port();
}

// One engine on a packet pipe: `host` is the operating system's side.
struct PipeNode {
  // Record publishes the public half and Join hands the private half to Reconfig, so both must
  // come from this one key.
  wireguard::Key priv = wireguard::Key::GeneratePrivate();
  std::uint16_t port = FreeUdpPort();
  netip::Prefix addr;
  std::unique_ptr<packet::PipeDevice> host;
  std::unique_ptr<Engine> engine;

  // A constructor cannot use ASSERT macros, so a failed Create leaves `engine` null and the test
  // checks it before Join.
  PipeNode(http::Runtime& rt, const base::Clock& clock, const char* address) : addr(P(address)) {
    auto [os, dev] = packet::MakePacketPipe(rt.io().get_executor());
    host = std::move(os);
    EngineConfig cfg;
    cfg.listen_port = port;
    cfg.disco_private = wireguard::Key::GeneratePrivate().bytes();
    cfg.device = std::move(dev);
    cfg.runtime = &rt;
    cfg.clock = &clock;
    auto made = Engine::Create(std::move(cfg));
    EXPECT_TRUE(made) << made.error().message();
    if (made) engine = std::move(*made);
  }
  ~PipeNode() {
    // After a test that ran to its end this is the second Close of the same engine.
    if (engine) engine->Close();
  }
  NodeRecord Record() const {
    NodeRecord r;
    r.name = "node-" + addr.addr().ToString() + ".";
    r.node_key = priv.Public().value().bytes();
    r.disco_key = engine->traversal().DiscoPublic();
    r.addresses = {addr};
    r.allowed = r.addresses;
    r.endpoints = {netip::AddrPort(netip::Addr::V4(127, 0, 0, 1), port)};
    r.online = true;
    return r;
  }
  // Knows `peer` alone (no relay map: there is no relay) and admits UDP
  // from it.
  void Join(const PipeNode& other, const base::Clock& clock) {
    // The lookups capture `this` and read `peer` when called, so it is filled before they are
    // installed, and the node must stay at its address while the engine runs.
    peer = other.Record();
    PeerLookups l;
    l.peer_config = [this](const Key& k) -> std::optional<std::vector<netip::Prefix>> {
      if (k != peer.node_key) return std::nullopt;
      return peer.allowed;
    };
    l.peer_by_ip = [this](const netip::Addr& a) -> std::optional<Key> {
      if (!peer.addresses.front().Contains(a)) return std::nullopt;
      return peer.node_key;
    };
    l.peer_for_ip = [this](const netip::Addr& a) -> std::optional<PeerFor> {
      if (!peer.addresses.front().Contains(a)) return std::nullopt;
      return PeerFor{peer, false};
    };
    engine->SetLookups(l);
    const NodeRecord self = Record();
    engine->SetSelf(self);
    engine->traversal().SetNetworkMap(self, std::vector<NodeRecord>{peer});
    engine->traversal().SetNetworkUp(true);
    netip::IPSetBuilder local;
    local.AddPrefix(addr);
    FilterSpec admit;
    // Protocol 17 is UDP, and the bare prefix keeps PortRange's defaults, ports 0 to 65535. The
    // address must also be in `local`, because the filter drops other destinations before it looks
    // at matches.
    admit.matches.push_back(FilterMatch{.protos = {17}, .srcs = {peer.addresses.front()}, .dsts = {{addr}}});
    admit.local = local.Build().value();
    engine->SetFilter(Filter::Make(admit, nullptr, clock));
    engine->wrapper().Start();
    ASSERT_TRUE(engine->Reconfig(WireGuardConfig{priv.bytes(), {addr}}, {}, {}));
  }
  NodeRecord peer;
};

TEST(MeshEngine, FreshEnginesWithoutARelayCarryTheFirstPacketWithoutAHandshakeRetry) {
  http::Runtime rt(2, 1);
  // The clock never moves: WireGuard's handshake retry (5 s on it) cannot
  // be what carries the first packet.
  base::ManualClock clock(base::TimePoint{} + std::chrono::hours(24 * 365 * 50));
  PipeNode a(rt, clock, "100.70.0.1/32"), b(rt, clock, "100.70.0.2/32");
  ASSERT_TRUE(a.engine && b.engine);
  a.Join(b, clock);
  b.Join(a, clock);

  // The read outlives the test's frame when it fails early.
  struct PendingRead {
    std::promise<testutil::Packet> arrived;
    packet::Buffer buf = packet::SharedPool().Get();
    packet::PacketSlot slot;
  };
  auto read = std::make_shared<PendingRead>();
  // The read takes one slot and is posted before the write. A failed read leaves the promise
  // unset, so the wait below runs out and the test fails.
  b.host->AsyncRead(read->buf.bytes(), std::span(&read->slot, 1), [read](base::Result<std::size_t> r) {
    const std::uint8_t* at = read->buf.data() + read->slot.offset;
    if (r) read->arrived.set_value(testutil::Packet(at, at + read->slot.size));
  });
  // The addresses are the two nodes' own: a's lookup finds b by the destination, and b's filter
  // admits a by the source.
  auto sent = testutil::UdpPacket("100.70.0.1", 40000, "100.70.0.2", 53, {7, 7, 7});
  std::span<std::uint8_t> one[] = {sent};
  ASSERT_TRUE(a.host->Write(one, 0));

  auto got = read->arrived.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the first packet was lost with its handshake";
  EXPECT_EQ(got.get(), sent);
  EXPECT_EQ(Read(a.engine->metrics().handshakes_initiator), 1u);
  EXPECT_EQ(Read(b.engine->metrics().handshakes_responder), 1u);
  EXPECT_EQ(Read(a.engine->metrics().send_no_path) + Read(b.engine->metrics().send_no_path), 0u);
  // Stops both engines before either node is destroyed; locals go in reverse order, so b's
  // destructor would otherwise run while a was still active.
  a.engine->Close();
  b.engine->Close();
}

}  // namespace
}  // namespace kestramar::mesh
