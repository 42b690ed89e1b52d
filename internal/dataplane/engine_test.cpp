// The engine over the recording mesh: start, keys, applying maps, exit
// routes and DNS settings. Virtual time for every timer.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "internal/dataplane/apply.h"
#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/testing/recording_mesh.h"
#include "platform/base/clock.h"
#include "platform/netip/literals_test.h"

namespace kestramar::dataplane {
namespace {

using controlproto::Netmap;
using controlproto::Node;
using netip::Addr;
using netip::Prefix;
using testing::RecordingMesh;

// A limit in real time for waiting on other threads. The manual clock doesn't move it; it turns a
// hang into a failure.
constexpr auto kWait = std::chrono::seconds(10);

using netip::testutil::P;
using netip::testutil::A;

// The last byte is fixed at 1 and the first is n, so the keys differ for n from 0 to 255. A larger
// n wraps: 256 gives the same key as 0.
controlproto::NodeKey KeyN(int n) {
  controlproto::KeyBytes b{};
  b[0] = static_cast<std::uint8_t>(n);
  b[31] = 1;
  return controlproto::NodeKey::FromBytes(b);
}
// The same key as raw bytes, the form in which the mesh and the engine's lookups name a peer.
mesh::Key MK(int n) { return KeyN(n).bytes(); }

// Peer(3) has id "n3", name "peer3" and address 100.64.0.3. The number becomes the last octet, so
// it has to stay within 255.
Node Peer(int n, std::vector<Prefix> routes = {}) {
  Node p;
  p.id = "n" + std::to_string(n);
  p.name = "peer" + std::to_string(n);
  p.nodeKey = KeyN(n);
  p.addresses = {Addr::V4(100, 64, 0, static_cast<std::uint8_t>(n))};
  p.routes = std::move(routes);
  p.online = true;
  return p;
}

// A map whose own node has one address of each family. Tests pass "key_expired" as the state to
// see the peers dropped while these addresses stay.
Netmap Map(std::vector<Node> peers, std::string state = "active") {
  Netmap nm;
  nm.self.name = "self";
  nm.self.addresses = {A("100.64.0.1"), A("fd7a:115c:a1e0::1")};
  nm.status.state = std::move(state);
  for (auto& p : peers) nm.peers.push_back(std::move(p));
  return nm;
}

// An engine running on the recording mesh with a manual clock. Tests drive it through e, look
// inside through impl and read what reached the mesh through mesh.
struct Harness {
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  // Filled in by the factory when the engine builds its mesh; the harness doesn't delete it. It
  // stays null if the start fails before that.
  RecordingMesh* mesh = nullptr;
  std::shared_ptr<Engine> e;
  // The same object as e under its concrete type, valid as long as e is held.
  engine* impl = nullptr;
  std::vector<std::string> lines;
  std::mutex linesMu;

  // Netstack, Hosted, Clock and Logf are overwritten whatever the caller set; the other options
  // pass through. Netstack mode spares these tests a TUN device.
  explicit Harness(Options o = {}) {
    o.Netstack = true;
    o.Hosted = true;  // leaves the process-wide socket bypass alone
    o.Clock = &clock;
    o.Logf = [this](std::string_view l) {
      std::lock_guard lock(linesMu);
      lines.emplace_back(l);
    };
    auto r = StartWith(NewNodeKey().privateText, std::move(o), StartHooks{.newMesh = testing::RecordingFactory(mesh)});
    // A constructor can't use ASSERT, so a failed start leaves e and impl null after recording the
    // failure.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (r) {
      e = *r;
      impl = static_cast<engine*>(e.get());
    }
  }
  // Close has to run before the members go. The log callback writes to lines under linesMu, and
  // both are destroyed before e; a closed engine logs nothing more.
  ~Harness() {
    if (e) e->Close();
  }
  // Advances virtual time once the engine armed `armed` timers, and waits
  // for the resyncs the fired timers posted.
  void Advance(std::chrono::nanoseconds d, std::size_t armed, std::uint64_t resyncsAfter) {
    // The wait has to come before the clock moves. A timer armed after the move would count from
    // the later time and would not fire in this step.
    ASSERT_TRUE(clock.WaitArmedTimers(armed, kWait));
    clock.Advance(d);
    // resyncsAfter is the total since the start of the test, not the number this step adds.
    ASSERT_TRUE(mesh->resyncCount.WaitFor(resyncsAfter, std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
  }
};

TEST(NodeKeys, TextsKeysAndTheDiscoDerivation) {
  auto a = NewNodeKey();
  auto b = NewNodeKey();
  // 32 bytes written as 64 lower-case hex digits after the prefix.
  EXPECT_TRUE(std::regex_match(a.privateText, std::regex("privkey:[0-9a-f]{64}")));
  EXPECT_NE(a.privateText, b.privateText);
  ASSERT_TRUE(NodeKeyOf(a.privateText));
  EXPECT_EQ(*NodeKeyOf(a.privateText), a.publicKey);
  auto d1 = DiscoKeyOf(a.privateText);
  ASSERT_TRUE(d1);
  // Deriving twice from one text gives the same key, so the disco key need not be stored and can
  // be worked out again from the node key.
  EXPECT_EQ(*d1, *DiscoKeyOf(a.privateText));
  EXPECT_NE(*d1, *DiscoKeyOf(b.privateText));
  EXPECT_NE(d1->bytes(), a.publicKey.bytes());
  // The derived private key is clamped as a Curve25519 scalar.
  const NodePrivate disco = discoFor(*parseNodePrivate(a.privateText));
  // Byte 0 must be a multiple of 8, and byte 31 must have its top bit clear and the next one set,
  // which puts it between 64 and 127.
  EXPECT_EQ(disco.bytes()[0] & 7, 0);
  EXPECT_EQ(disco.bytes()[31] & 0xC0, 0x40);
  // The engine's internal derivation and the exported DiscoKeyOf must agree, or the key announced
  // would not be the one in use.
  EXPECT_EQ(publicOf(disco.bytes()), d1->bytes());
}

TEST(NodeKeys, BadTextsFailStartWithoutShowingTheKey) {
  const std::string good = NewNodeKey().privateText;
  // "privkey:" is eight characters long, so this leaves the bare digits.
  const std::string hex = good.substr(8);
  std::string upper = good;
  // The loop starts after the prefix, so the text fails on its digits and not on a missing prefix.
  for (std::size_t i = 8; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // A key that happens to have no letters is unchanged by toupper; one digit is then replaced so
  // that the case still has an upper-case letter.
  if (upper == good) upper[8] = 'A';
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {hex, R"(missing prefix "privkey:")"},
      {"", R"(missing prefix "privkey:")"},
      {"nodekey:" + hex, R"(missing prefix "privkey:")"},
      {good.substr(0, good.size() - 1), "want 32 hex-encoded bytes"},
      {good + "0", "want 32 hex-encoded bytes"},
      {upper, "want 32 hex-encoded bytes"},
      {good + "\n", "want 32 hex-encoded bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RecordingMesh* mesh = nullptr;
    auto r = StartWith(c.text, Options{.Netstack = true, .Hosted = true},
                       StartHooks{.newMesh = testing::RecordingFactory(mesh)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "node key: " + c.want);
    // Sixteen digits in a row are enough to notice the key, or a good part of it, quoted in the
    // error.
    EXPECT_EQ(r.error().message().find(hex.substr(0, 16)), std::string::npos);
    EXPECT_EQ(mesh, nullptr) << "nothing was built";
    auto k = NodeKeyOf(c.text);
    ASSERT_FALSE(k);
    // NodeKeyOf gives the bare reason, and the start puts "node key: " in front of it.
    EXPECT_EQ(k.error().message(), c.want);
  }
}

TEST(EngineStart, NetstackHandsTheMeshItsKeysAndDropsEverythingUntilAMap) {
  Harness h;
  ASSERT_TRUE(h.e);
  EXPECT_EQ(h.e->TUNName(), "netstack");
  EXPECT_EQ(h.impl->String(), "engine(netstack)");
  auto& m = *h.mesh;
  // Declared after h, so it is released before the harness destructor calls Close, which reaches
  // the recorder again.
  std::lock_guard lock(m.mu);
  // Private keys are compared through their public halves, as the engine's discoPub and nodePub
  // hold those.
  EXPECT_EQ(publicOf(m.setup.discoPrivate), h.impl->discoPub);
  ASSERT_TRUE(m.privateKey);
  EXPECT_EQ(publicOf(*m.privateKey), h.impl->nodePub);
  // The mesh gets one relay map at start, with no regions in it, before any map has been applied.
  ASSERT_EQ(m.relayMaps.size(), 1u);
  EXPECT_TRUE(m.relayMaps[0].regions.empty());
  EXPECT_TRUE(m.networkUp);
  EXPECT_TRUE(m.packetsStarted);
  // A filter without matches or local prefixes is installed from the start, so packets are dropped
  // before the first map and not let through.
  ASSERT_EQ(m.filters.size(), 1u);
  EXPECT_TRUE(m.filters[0].matches.empty());
  EXPECT_TRUE(m.filters[0].local.Prefixes().empty());
  EXPECT_TRUE(m.serviceAddrs.empty()) << "no service addresses in netstack mode";
  EXPECT_TRUE(m.lookups.peer_config && m.lookups.peer_by_ip && m.lookups.peer_for_ip);
  // Both flow handlers are in place before any map and answer with a refusal.
  ASSERT_TRUE(m.tcpFlows && m.udpFlows);
  EXPECT_EQ(m.tcpFlows({}).kind, ustack::TcpForward::Kind::kRefuse);
  EXPECT_EQ(m.udpFlows({}).kind, ustack::UdpForward::Kind::kRefuse);
}

TEST(EngineStart, VerboseLinesNeedVerboseAndNothingIsLoggedOnceDown) {
  for (bool verbose : {false, true}) {
    std::vector<std::string> got;
    Options o;
    o.Verbose = verbose;
    o.Logf = [&got](std::string_view l) { got.emplace_back(l); };
    // Built directly and not started, so there is no mesh; logLine needs only the options.
    engine e(o, StartHooks{});
    e.logLine("[v1] detail");
    e.logLine("plain");
    // The "[v1]" mark makes a line verbose. Without Verbose only "plain" arrives, which gives 1;
    // with it both do, which gives 2.
    EXPECT_EQ(got.size(), verbose ? 2u : 1u);
    e.Close();
    e.logLine("after");
    EXPECT_EQ(got.size(), verbose ? 2u : 1u);
  }
}

TEST(EngineApply, ClosedEngineAndLateTimersDoNothing) {
  Harness h;
  ASSERT_TRUE(h.e->Apply(Map({Peer(2)})));
  ASSERT_TRUE(h.e->Apply(Map({})));  // peer 2 removed: a resync series starts
  // Read after the removal, so the resync sent at once is already counted and only the timed ones
  // are still to come.
  const auto resyncs = h.mesh->resyncCount.Load();
  h.e->Close();
  auto st = h.e->Apply(Map({}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "engine closed");
  // Thirty seconds is past the whole series at 1, 6 and 11 s, so a timer that survived Close would
  // raise the count.
  h.clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(h.mesh->resyncCount.Load(), resyncs);
  EXPECT_TRUE(h.mesh->closed);
  // On a closed engine the two settings calls succeed without effect, while Apply reports an
  // error.
  EXPECT_TRUE(h.e->SetDNS(DNSSettings{.Resolver = netip::AddrPort(A("127.0.0.1"), 53)}));
  EXPECT_TRUE(h.e->SetExitRoutes({{"n2", {P("0.0.0.0/0")}}}, {}, true));
}

TEST(EngineApply, PeersLookupsAndRecords) {
  Harness h;
  Node zero = Peer(9);
  zero.nodeKey = {};
  Node noID = Peer(8);
  noID.id.clear();
  Node masq = Peer(3, {P("10.3.0.0/16")});
  masq.selfMasq = {A("100.99.0.1"), A("100.99.0.2"), A("fd00::9")};
  ASSERT_TRUE(h.e->Apply(Map({Peer(2), zero, noID, masq})));
  const auto s = h.impl->current();
  ASSERT_EQ(s->PeerCount(), 2u) << "zero key and empty id are ignored";
  ASSERT_EQ(s->peerList.size(), 2u);
  // The engine's own node has id 1, so peers start at 2. The masquerading peer gets 3 although two
  // ignored nodes are listed before it: they use up no id.
  EXPECT_EQ(s->peerList[0]->node.id, 2);
  // Names go to the mesh with a final dot, as fully qualified DNS names are written.
  EXPECT_EQ(s->peerList[0]->node.name, "peer2.");
  EXPECT_EQ(s->peerList[1]->node.id, 3);
  EXPECT_EQ(s->self.id, 1);
  EXPECT_EQ(s->self.stable_id, "self");
  EXPECT_EQ(s->self.name, "self.");
  EXPECT_EQ(s->self.disco_key, h.impl->discoPub);
  // Each own address becomes a prefix for a single host: /32 for IPv4 and /128 for IPv6.
  EXPECT_EQ(s->addrs, (std::vector<Prefix>{P("100.64.0.1/32"), P("fd7a:115c:a1e0::1/128")}));

  // The peer's addresses come first, then its routes, and the comparison depends on that order.
  EXPECT_EQ(h.impl->peerConfig(MK(3)), (std::vector<Prefix>{P("100.64.0.3/32"), P("10.3.0.0/16")}));
  EXPECT_FALSE(h.impl->peerConfig(MK(9)));
  EXPECT_EQ(h.impl->peerByIP(A("10.3.4.5")), MK(3));
  EXPECT_FALSE(h.impl->peerByIP(A("10.4.0.1")));
  auto self = h.impl->peerForIP(A("100.64.0.1"));
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->is_self);
  auto p2 = h.impl->peerForIP(A("100.64.0.2"));
  ASSERT_TRUE(p2);
  EXPECT_FALSE(p2->is_self);
  EXPECT_EQ(p2->node.id, 2);
  EXPECT_TRUE(h.e->Routed(A("10.3.0.9")));
  EXPECT_FALSE(h.e->Routed(A("10.9.0.9")));

  ASSERT_TRUE(s->masq);
  auto m = s->masq->Lookup(A("10.3.0.1"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value->v4, A("100.99.0.2")) << "the last IPv4 entry";
  EXPECT_EQ(m->value->v6, A("fd00::9"));
  EXPECT_EQ(h.mesh->masq4, A("100.64.0.1"));
  EXPECT_EQ(h.mesh->masq6, A("fd7a:115c:a1e0::1"));
}

TEST(EngineApply, MapsTable) {
  // The same map twice (the second an equal copy, sharing no record):
  // the compiled state, filter and records stay; nothing is reconfigured,
  // re-read or handed over again.
  {
    Harness h;
    auto build = [] {
      Netmap nm = Map({Peer(2), Peer(3)});
      nm.relays.regions.push_back({.id = 7, .code = "r7", .nodes = {{.hostName = "relay.test"}}});
      return nm;
    };
    ASSERT_TRUE(h.e->Apply(build()));
    // Holding the old state keeps its memory in use, so the pointer comparison below can't be
    // fooled by a new state at the same address.
    const auto first = h.impl->current();
    const auto filters = h.mesh->Count(h.mesh->filters);
    const auto reconfigs = h.mesh->Count(h.mesh->reconfigs);
    const auto relays = h.mesh->Count(h.mesh->relayMaps);
    ASSERT_TRUE(h.e->Apply(build()));
    EXPECT_EQ(h.impl->current(), first) << "the same state stays published";
    EXPECT_EQ(h.mesh->Count(h.mesh->reconfigs), reconfigs);
    EXPECT_EQ(h.mesh->Count(h.mesh->relayMaps), relays) << "an equal relay map is not handed over again";
    EXPECT_EQ(h.mesh->resyncCount.Load(), 0u);
    EXPECT_EQ(h.mesh->Count(h.mesh->filters), filters);
    // One in total, from the first map; the equal second one sent nothing.
    EXPECT_EQ(h.mesh->Count(h.mesh->networkMaps), 1u);
    EXPECT_EQ(h.mesh->Count(h.mesh->stackSelves), 1u);
  }
  // key_expired: no peers or jump; the old peers are re-read; own
  // addresses stay.
  {
    Harness h;
    Netmap nm = Map({Peer(2)});
    nm.services.jump = controlproto::JumpService{.routes = {{.cidr = P("10.9.0.0/16")}}};
    nm.services.exit = controlproto::ExitService{};
    ASSERT_TRUE(h.e->Apply(nm));
    EXPECT_TRUE(h.impl->current()->jump);
    nm.status.state = "key_expired";
    ASSERT_TRUE(h.e->Apply(nm));
    const auto s = h.impl->current();
    // The same map with only the state text changed loses its peers, jump and exit, although they
    // are still listed in it.
    EXPECT_EQ(s->PeerCount(), 0u);
    EXPECT_FALSE(s->jump);
    EXPECT_FALSE(s->exit);
    EXPECT_EQ(s->addrs.size(), 2u);
    std::lock_guard lock(h.mesh->mu);
    EXPECT_EQ(h.mesh->resyncs, std::vector<mesh::Key>{MK(2)});
  }
  // A removed peer: at once, then at 1, 6 and 11 s; a second scheduling
  // within the first second starts the series again, once.
  {
    Harness h;
    ASSERT_TRUE(h.e->Apply(Map({Peer(2)})));
    ASSERT_TRUE(h.e->Apply(Map({})));
    // Removing the peer re-reads it at once, before any timer has fired.
    EXPECT_EQ(h.mesh->resyncCount.Load(), 1u);
    ASSERT_TRUE(h.e->Apply(Map({Peer(2)})));
    ASSERT_TRUE(h.e->Apply(Map({})));  // scheduled again within the second
    // The second removal has its own immediate resync, the second in total. Its timers replace
    // those of the first removal.
    EXPECT_EQ(h.mesh->resyncCount.Load(), 2u);
    // Each time the resync timer and the name resolver's 5-minute tick.
    h.Advance(std::chrono::seconds(1), 2, 3);
    // 1 s plus 5 s is the 6 s firing, the fourth resync in total; the next step reaches 11 s and
    // the fifth.
    h.Advance(std::chrono::seconds(5), 2, 4);
    h.Advance(std::chrono::seconds(5), 2, 5);
    // This brings the clock to 71 s, well short of the resolver's 5 minutes, so that tick is the
    // one timer left armed.
    h.clock.Advance(std::chrono::seconds(60));
    EXPECT_EQ(h.clock.ArmedTimers(), 1u);
    EXPECT_EQ(h.mesh->resyncCount.Load(), 5u) << "one series, three firings";
  }
  // A changed disco key forces one handshake; changed routes re-read.
  {
    Harness h;
    ASSERT_TRUE(h.e->Apply(Map({Peer(2), Peer(3)})));
    Node p2 = Peer(2);
    controlproto::KeyBytes d{};
    d[5] = 9;
    p2.discoKey = controlproto::DiscoKey::FromBytes(d);
    ASSERT_TRUE(h.e->Apply(Map({p2, Peer(3, {P("10.3.0.0/24")})})));
    std::lock_guard lock(h.mesh->mu);
    // Each change has its own effect: the new disco key gives peer 2 a handshake but no re-read,
    // and the new route gives peer 3 a re-read but no handshake.
    EXPECT_EQ(h.mesh->handshakes, std::vector<mesh::Key>{MK(2)});
    EXPECT_EQ(h.mesh->resyncs, std::vector<mesh::Key>{MK(3)});
  }
  // Ids: 2, 3, 4 from a counter, stable across maps; a node absent for an
  // hour gets a fresh one when it returns.
  {
    Harness h;
    ASSERT_TRUE(h.e->Apply(Map({Peer(2), Peer(3), Peer(4)})));
    // Peer 3 is missing and the order has changed, yet the ids of the others stay, because they
    // belong to the node and not to its place in the list.
    ASSERT_TRUE(h.e->Apply(Map({Peer(4), Peer(2)})));
    auto ids = [&h] {
      std::map<std::string, std::int64_t> m;
      for (const auto& p : h.impl->current()->peerList) m[p->node.stable_id] = p->node.id;
      return m;
    };
    EXPECT_EQ(ids(), (std::map<std::string, std::int64_t>{{"n2", 2}, {"n4", 4}}));
    h.clock.Advance(std::chrono::minutes(61));
    // An hour has passed and peer 3 is still absent from this map, so its old id is forgotten.
    // When it returns in the next map it gets 5, as 2, 3 and 4 have been given out.
    ASSERT_TRUE(h.e->Apply(Map({Peer(4), Peer(2)})));
    ASSERT_TRUE(h.e->Apply(Map({Peer(3), Peer(2)})));
    EXPECT_EQ(ids(), (std::map<std::string, std::int64_t>{{"n2", 2}, {"n3", 5}}));
  }
}

// A map that changes one peer shares everything else with the state
// before it; what the change touches still reaches the mesh.
TEST(EngineApply, ChangedPeersAloneAreRebuilt) {
  Harness h;
  ASSERT_TRUE(h.e->Apply(Map({Peer(2), Peer(3)})));
  const auto s1 = h.impl->current();
  const auto filters = h.mesh->Count(h.mesh->filters);
  // The totals after the first map; the checks below compare against them to see what each later
  // change added.
  const auto reconfigs = h.mesh->Count(h.mesh->reconfigs);

  // A new endpoint: the moved peer's record alone for the traversal
  // socket, nothing for the stack, the same tables and filter, nothing
  // re-read.
  Node moved = Peer(3);
  moved.endpoints = {netip::AddrPort(A("203.0.113.7"), 41641)};
  ASSERT_TRUE(h.e->Apply(Map({Peer(2), moved})));
  const auto s2 = h.impl->current();
  ASSERT_NE(s2, s1);
  // The pointers are compared, not the contents: the new state has to reuse the very same peer
  // object.
  EXPECT_EQ(s2->Peer(MK(2)), s1->Peer(MK(2))) << "the unchanged peer is shared";
  EXPECT_NE(s2->Peer(MK(3)), s1->Peer(MK(3)));
  // An endpoint has no effect on which addresses a peer serves, so the lookup tables carry over
  // from the old state.
  EXPECT_EQ(s2->index, s1->index);
  EXPECT_EQ(s2->byIP, s1->byIP);
  EXPECT_EQ(s2->byHost, s1->byHost);
  EXPECT_EQ(h.mesh->Count(h.mesh->filters), filters) << "an equal filter is not made again";
  EXPECT_EQ(h.mesh->Count(h.mesh->reconfigs), reconfigs);
  EXPECT_EQ(h.mesh->resyncCount.Load(), 0u);
  {
    std::lock_guard lock(h.mesh->mu);
    // The first entry is the full first map and the second carries the change alone.
    ASSERT_EQ(h.mesh->networkMaps.size(), 2u);
    const auto& last = h.mesh->networkMaps.back();
    ASSERT_EQ(last.changed.size(), 1u);
    EXPECT_EQ(last.changed[0].node_key, MK(3));
    EXPECT_EQ(last.changed[0].endpoints, std::vector<netip::AddrPort>{netip::AddrPort(A("203.0.113.7"), 41641)});
    EXPECT_TRUE(last.removed.empty());
    EXPECT_EQ(h.mesh->stackSelves.size(), 1u);
  }

  // A new route: the tables, filter and router routes follow, and the
  // peer is re-read.
  ASSERT_TRUE(h.e->Apply(Map({Peer(2), Peer(3, {P("10.3.0.0/24")})})));
  const auto s3 = h.impl->current();
  EXPECT_NE(s3->byIP, s2->byIP);
  EXPECT_EQ(h.impl->peerByIP(A("10.3.0.9")), MK(3));
  // One more of each: the route changes what the filter covers and which routes the router needs.
  EXPECT_EQ(h.mesh->Count(h.mesh->filters), filters + 1);
  EXPECT_EQ(h.mesh->Count(h.mesh->reconfigs), reconfigs + 1);
  {
    std::lock_guard lock(h.mesh->mu);
    EXPECT_EQ(h.mesh->resyncs, std::vector<mesh::Key>{MK(3)});
  }

  // The same map under new exit routes is compiled again.
  ASSERT_TRUE(h.e->SetExitRoutes({{"n2", {P("0.0.0.0/0")}}}, {}, false));
  EXPECT_EQ(h.impl->peerByIP(A("192.0.2.1")), MK(2));
  EXPECT_EQ(h.impl->peerConfig(MK(2)), (std::vector<Prefix>{P("100.64.0.2/32"), P("0.0.0.0/0")}));
}

// Whatever the maps do, the records handed over by change add up to the
// published state's: each key's record (a repeated key: the last listed)
// and no other.
TEST(EngineApply, RecordsHandedOverByChangeAddUpToThePeers) {
  Node moved = Peer(3);
  moved.endpoints = {netip::AddrPort(A("203.0.113.7"), 41641)};
  Node renamed = Peer(2);
  renamed.id = "n2b";  // the same key under another id text: another id
  // This shares its key with the plain Peer(4) that stands before it in one of the maps, so that
  // map lists the key twice with different names.
  Node repeated = Peer(4);
  repeated.name = "again";
  // The order matters, since each map is compared with the one before: an endpoint change, a mere
  // reordering, removals with an addition, a new id with a repeated key, an expired key and a
  // return.
  const std::vector<Netmap> maps = {
      Map({Peer(2), Peer(3), Peer(4)}),
      Map({Peer(2), moved, Peer(4)}),
      Map({Peer(4), Peer(2), moved}),
      Map({Peer(2), Peer(5)}),
      Map({renamed, Peer(5), Peer(4), repeated}),
      Map({renamed, Peer(5)}, "key_expired"),
      Map({Peer(2), Peer(3)}),
  };
  Harness h;
  auto check = [&h] {
    std::map<mesh::Key, mesh::NodeRecord> want;
    // A repeated key is written twice here and the later record wins, which is the rule the
    // records handed over have to follow.
    h.impl->current()->ForEachPeer([&](const mesh::Key& k, const peer& p) { want[k] = p.node; });
    std::lock_guard lock(h.mesh->mu);
    // The sizes are checked first, so that a missing or leftover record shows as two numbers; the
    // map comparison alone only says false.
    EXPECT_EQ(h.mesh->peerRecords.size(), want.size());
    EXPECT_TRUE(h.mesh->peerRecords == want);
  };
  for (std::size_t i = 0; i < maps.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(h.e->Apply(maps[i]));
    check();
  }
  ASSERT_TRUE(h.e->SetExitRoutes({{"n2", {P("0.0.0.0/0")}}}, {}, false));
  check();
  // Taken after check, which locks the same mutex and would otherwise wait on itself.
  std::lock_guard lock(h.mesh->mu);
  EXPECT_EQ(h.mesh->networkMaps.back().changed.size(), 1u) << "only the exit peer's record";
}

// The exact-address index answers as the longest match would: a later
// peer's host route takes an address from an earlier peer; addresses
// outside every host prefix fall through to the prefix table.
TEST(EngineApply, PeerByIPExactIndexAgreesWithTheLongestMatch) {
  Harness h;
  Node p4 = Peer(4, {P("10.4.0.0/16"), P("100.64.0.2/32"), P("fd00::4/128")});
  ASSERT_TRUE(h.e->Apply(Map({Peer(2), Peer(3, {P("10.4.1.0/24")}), p4})));
  const auto s = h.impl->current();
  const struct {
    const char* addr;
    std::optional<mesh::Key> want;
  } cases[] = {
      {"100.64.0.2", MK(4)},  {"100.64.0.3", MK(3)}, {"10.4.1.1", MK(3)},
      {"10.4.2.1", MK(4)},    {"fd00::4", MK(4)},    {"::ffff:100.64.0.3", std::nullopt},
      {"100.64.0.9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(h.impl->peerByIP(A(c.addr)), c.want);
    // The prefix table is asked directly with the same expected answer, so a difference between
    // index and table shows up as one of the two failing.
    auto m = s->byIP->Lookup(A(c.addr));
    EXPECT_EQ(m ? std::optional<mesh::Key>(*m->value) : std::nullopt, c.want);
  }
}

TEST(EngineApply, RelayMapNamesPinsAndSkipsEmptyRegions) {
  std::vector<controlproto::RelayRegion> regions = {
      {.id = 7, .code = "r7", .name = "Seven",
       .nodes = {{.hostName = "a.test", .ipv4 = "10.0.0.1", .relayPort = 8443, .stunPort = 3478, .certSha256 = "ab"},
                 {.hostName = "b.test"},
                 {.hostName = "c.test", .certSha256 = "cd"}},
       .noHome = true},
      {.id = 8, .code = "r8"},
  };
  const mesh::RelayMap m = relayMap(regions);
  // Region 8 has no nodes and is left out, since there is nothing in it to connect to.
  ASSERT_EQ(m.regions.size(), 1u);
  const auto& r = m.regions[0];
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.name, "Seven");
  EXPECT_TRUE(r.no_home);
  ASSERT_EQ(r.nodes.size(), 3u);
  // A node's name is its region's id and a letter for its place in the list, so the third node of
  // region 7 is "7c".
  EXPECT_EQ(r.nodes[0].name, "7a");
  EXPECT_EQ(r.nodes[1].name, "7b");
  EXPECT_EQ(r.nodes[2].name, "7c");
  // A certificate hash becomes a pin in the name field behind the "sha256-raw:" mark; the second
  // node has no hash and so no pin.
  EXPECT_EQ(r.nodes[0].cert_name, "sha256-raw:ab");
  EXPECT_EQ(r.nodes[1].cert_name, "");
  EXPECT_EQ(r.nodes[2].cert_name, "sha256-raw:cd");
  EXPECT_EQ(r.nodes[0].relay_port, 8443);
  EXPECT_EQ(r.nodes[0].region_id, 7);
}

TEST(EngineApply, RouterConfigTable) {
  state s;
  s.addrs = {P("100.64.0.1/32")};
  peer exitPeer;
  // dev holds the subnets the peer announces, while allowed below also has its address and the
  // exit routes. Both default routes are in allowed alone.
  exitPeer.dev = std::make_shared<Node>(Node{.routes = {P("10.1.0.0/16"), P("192.168.1.0/24")}});
  exitPeer.node.allowed = {P("100.64.0.2/32"), P("10.1.0.0/16"), P("192.168.1.0/24"), P("0.0.0.0/0"), P("::/0")};
  exitPeer.node.node_key = MK(2);
  const auto shared = std::make_shared<peer>(exitPeer);
  s.SetPeers({shared, shared});  // a repeated key lists its prefixes once
  s.blackhole = {P("203.0.113.0/24")};
  // A virtual prefix marked local; it appears among the routes only in the case with service and
  // DNS on.
  s.jump = jump{.trans = {{.virtual_ = P("100.80.0.5/32"), .local = true}}};
  const std::vector<Prefix> lan = {P("192.168.1.0/24"), P("10.200.0.0/16")};

  const struct {
    const char* name;
    bool service, dns;
    std::vector<Prefix> want;
  } cases[] = {
      {"netstack without DNS", false, false,
       {P("0.0.0.0/0"), P("10.1.0.0/16"), P("203.0.113.0/24"), P("100.64.0.2/32"), P("::/0")}},
      {"service routes and DNS", true, true,
       {P("0.0.0.0/0"), P("10.1.0.0/16"), P("203.0.113.0/24"), P("100.64.0.2/32"), P("100.80.0.5/32"),
        P("100.100.100.100/32"), P("100.100.100.101/32"), P("::/0"), P("fd7a:115c:a1e0::53/128"),
        P("fd7a:6b6d:7273::101/128")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rc = routerConfig(s, lan, c.service, c.dns);
    EXPECT_EQ(rc.routes, c.want) << "the LAN-overlapping 192.168.1.0/24 stays out; 0.0.0.0/0 stays in";
    EXPECT_EQ(rc.local_addrs, s.addrs);
    EXPECT_EQ(rc.local_routes, (std::vector<Prefix>{P("10.200.0.0/16"), P("192.168.1.0/24")}));
  }
  // The overlapping subnet stays among the peer's allowed prefixes.
  EXPECT_EQ(s.Peer(MK(2))->node.allowed.size(), 5u);
}

TEST(EngineApply, RouterConfigOfManyPeersIsSortedAndWhole) {
  // Enough peers that the routes go the long list's way: each with an
  // IPv4 and an IPv6 address and some a subnet, listed out of address
  // order, one key twice, and a route two peers share.
  state s;
  std::vector<std::shared_ptr<const peer>> list;
  std::vector<Prefix> all;
  for (int i = 0; i < 150; ++i) {
    // 37 and 150 share no factor, so i from 0 to 149 gives each n exactly once, only in a mixed
    // order.
    const int n = (i * 37) % 150;  // a fixed shuffle
    peer p;
    p.dev = std::make_shared<Node>();
    p.node.node_key = MK(n + 2);
    // n = 149 gives 100.64.1.49. The IPv6 address counts down as n grows, so the two families run
    // in opposite orders.
    p.node.allowed = {P(fmt::format("100.64.{}.{}/32", n / 100, n % 100)),
                      P(fmt::format("fd00::{:x}/128", 4096 - n))};
    // n % 3 leaves just three different subnets for the 22 peers that have one, so the same route
    // comes from several peers.
    if (n % 7 == 0) p.node.allowed.push_back(P(fmt::format("10.{}.0.0/16", n % 3)));
    if (n % 11 == 0) p.node.allowed.push_back(P(fmt::format("fd10:{:x}::/48", n)));
    all.insert(all.end(), p.node.allowed.begin(), p.node.allowed.end());
    list.push_back(std::make_shared<peer>(std::move(p)));
  }
  // The fourth peer once more, under the same key. Its prefixes are not added to the expected list
  // again, as each route must appear once.
  list.push_back(list[3]);
  s.SetPeers(std::move(list));
  const auto rc = routerConfig(s, {}, false, false);
  // Spelled out apart from the engine's own sorting, so the expected list doesn't rest on the code
  // under test.
  auto order = [](const Prefix& a, const Prefix& b) {
    return std::tuple(a.Is6(), a.bits(), a.addr()) < std::tuple(b.Is6(), b.bits(), b.addr());
  };
  std::sort(all.begin(), all.end(), order);
  // std::unique removes only neighbouring duplicates, which is why the sort comes first.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(rc.routes, all);
}

TEST(EngineApply, ServiceHostJSONAndServiceAddresses) {
  state s;
  // The identity service is listed even for an empty state, with its fixed address of each family.
  EXPECT_EQ(serviceHostJSON(s), R"({"svc:kestramar-idp":["100.100.100.101","fd7a:6b6d:7273::101"]})");
  s.jump = jump{.trans = {{.virtual_ = P("100.80.0.9/32"), .local = true},
                          {.virtual_ = P("100.80.0.5/32"), .local = true},
                          {.virtual_ = P("100.80.0.7/32")}}};
  // The two local addresses come out sorted, .5 before .9; .7 isn't marked local and is left out.
  EXPECT_EQ(serviceHostJSON(s), R"({"svc:kestramar-idp":["100.100.100.101","fd7a:6b6d:7273::101"],)"
                                R"("svc:kestramar-local":["100.80.0.5","100.80.0.9"]})");
}

TEST(EngineSettings, ExitRoutesAndDNSTable) {
  // Before any map: stored, and used by the first map.
  {
    Harness h;
    ASSERT_TRUE(h.e->SetExitRoutes({{"n2", {P("0.0.0.0/0")}}}, {P("198.51.100.0/24")}, false));
    // Without a map there is nothing to compile, so the routes are only kept and nothing reaches
    // the mesh yet.
    EXPECT_EQ(h.mesh->Count(h.mesh->networkMaps), 0u);
    ASSERT_TRUE(h.e->Apply(Map({Peer(2)})));
    const auto s = h.impl->current();
    EXPECT_EQ(h.impl->peerConfig(MK(2)), (std::vector<Prefix>{P("100.64.0.2/32"), P("0.0.0.0/0")}));
    EXPECT_EQ(s->blackhole, std::vector<Prefix>{P("198.51.100.0/24")});
  }
  // Twice the same: one re-apply; only the flag changed: a re-apply.
  {
    Harness h;
    ASSERT_TRUE(h.e->Apply(Map({Peer(2)})));
    const std::map<std::string, std::vector<Prefix>> routes = {{"n2", {P("0.0.0.0/0")}}};
    ASSERT_TRUE(h.e->SetExitRoutes(routes, {}, false));
    // One for the map and one for the new exit route; the equal call after it must leave this at
    // 2.
    EXPECT_EQ(h.mesh->Count(h.mesh->networkMaps), 2u);
    ASSERT_TRUE(h.e->SetExitRoutes(routes, {}, false));
    EXPECT_EQ(h.mesh->Count(h.mesh->networkMaps), 2u);
    const auto before = h.impl->current();
    // The flag is part of the comparison with the stored settings. It changes the published state
    // but no peer record, so a new state appears while the mesh gets no further map.
    ASSERT_TRUE(h.e->SetExitRoutes(routes, {}, true));
    EXPECT_NE(h.impl->current(), before) << "re-applied";
    EXPECT_TRUE(h.impl->current()->hostDirect);
    EXPECT_EQ(h.mesh->Count(h.mesh->networkMaps), 2u) << "with equal records";
  }
}

TEST(EngineSettings, NetstackLeavesTheHostsDNSAlone) {
  Harness h;
  ASSERT_TRUE(h.e->Apply(Map({})));
  ASSERT_TRUE(h.e->SetDNS(DNSSettings{.Resolver = netip::AddrPort(A("127.0.0.1"), 53), .All = true}));
  std::lock_guard lock(h.mesh->mu);
  // Every reconfigure is checked, including any that SetDNS itself might cause.
  for (const auto& r : h.mesh->reconfigs) EXPECT_TRUE(r.dns.Empty());
  EXPECT_TRUE(h.e->BaseNameservers().empty());
}

TEST(EngineSettings, ReconfigFailureKeepsTheLastSettingsAndIsTriedAgain) {
  Harness h;
  ASSERT_TRUE(h.e->Apply(Map({})));
  {
    // The lock is held only for setting the failure, because the Apply below reaches the recorder
    // and needs it.
    std::lock_guard lock(h.mesh->mu);
    h.mesh->reconfigFailure = base::Failure("router: boom");
  }
  auto st = h.e->Apply(Map({Peer(2)}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "router: boom");
  EXPECT_TRUE(h.e->Routed(A("100.64.0.2"))) << "the state stays published";
  const auto before = h.mesh->Count(h.mesh->reconfigs);
  // An equal map normally skips the router, as the maps table shows. After a failure the settings
  // don't count as applied, so this call sends them out again.
  ASSERT_TRUE(h.e->Apply(Map({Peer(2)})));
  EXPECT_EQ(h.mesh->Count(h.mesh->reconfigs), before + 1) << "the same settings go out again";
  // kNoChanges from the mesh counts as success.
  {
    std::lock_guard lock(h.mesh->mu);
    // Adding peer 3 below changes the routes, so the router is really called and gives this
    // answer.
    h.mesh->reconfigFailure = base::Failure::Of(mesh::kNoChanges);
  }
  EXPECT_TRUE(h.e->Apply(Map({Peer(2), Peer(3)})));
}

// A VPN host that reports the resolver the engine gave it.
class ReportingVPN final : public VPNHost {
 public:
  // The engine in the test below is built but not started, so nothing needs a tunnel from this
  // host.
  base::Result<int> Establish(const VPNConfig&) override { return base::Fail("not here"); }
  base::Result<std::vector<HostInterface>> Interfaces() override { return std::vector<HostInterface>{}; }
  // The first address is the mesh's own resolver. If the engine took it as a base server, its
  // queries would come back to itself.
  std::vector<netip::Addr> Nameservers() override { return {A("100.100.100.100"), A("192.0.2.53")}; }
  base::Status Protect(int) override { return base::Ok(); }
};

TEST(EngineSettings, BaseNameserversLeaveOutTheMeshsOwnInEveryMode) {
  Options o;
  o.VPN = std::make_shared<ReportingVPN>();
  engine vpn(o, StartHooks{});
  EXPECT_EQ(vpn.BaseNameservers(), std::vector<Addr>{A("192.0.2.53")}) << "never the stub's own address";
  const std::string path = ::testing::TempDir() + "/engine-resolv.conf";
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before an engine reads it.
  std::ofstream(path) << "nameserver 192.0.2.9\nnameserver 127.0.0.53\n";
  engine kernel(Options{}, StartHooks{.resolvConf = path});
  EXPECT_EQ(kernel.BaseNameservers(), std::vector<Addr>{A("192.0.2.9")}) << "the file, without an OS configurator";
  // The same file is given again, so the empty answer comes from the netstack mode and not from a
  // file without servers.
  engine netstack(Options{.Netstack = true}, StartHooks{.resolvConf = path});
  EXPECT_TRUE(netstack.BaseNameservers().empty());
}

}  // namespace
}  // namespace kestramar::dataplane
