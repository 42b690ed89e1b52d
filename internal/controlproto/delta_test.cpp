#include "internal/controlproto/delta.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/controlproto/json.h"

namespace kestramar::controlproto {
namespace {

Node Peer(const std::string& id, int n = 1) {
  Node p;
  p.id = id;
  p.name = "peer-" + id;
  p.kind = "stationary_user";
  p.addresses = {netip::Addr::V4(100, 64, 0, static_cast<std::uint8_t>(n))};
  p.online = n % 2 == 0;
  return p;
}

Netmap Map(std::vector<std::string> peer_ids) {
  Netmap m;
  m.org = {"o1", "acme", "Acme"};
  m.self = Peer("self");
  m.status.state = "active";
  int n = 2;
  for (const auto& id : peer_ids) m.peers.push_back(Peer(id, n++));
  m.dns.version = "v1";
  return m;
}

template <class List>
std::vector<std::string> Ids(const List& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.id);
  return ids;
}

TEST(DeltaTest, FullMessages) {
  const Netmap next = Map({"a"});
  auto m = Diff(nullptr, next);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->full);
  EXPECT_EQ(*m->full, next);
  EXPECT_FALSE(m->IsDelta());

  // Renaming the organisation starts over with a full map.
  Netmap renamed = next;
  renamed.org.name = "Acme Ltd";
  m = Diff(&next, renamed);
  ASSERT_TRUE(m && m->full);

  EXPECT_FALSE(Diff(&next, next)) << "equal maps give no message";
}

TEST(DeltaTest, OnlyChangedSectionsAndPeersTravel) {
  const Netmap prev = Map({"a", "b", "c"});
  Netmap next = prev;
  next.dns.version = "v2";
  Node flipped = next.peers[1];
  flipped.online = !flipped.online;
  next.peers.set(1, flipped);
  next.peers.push_back(Peer("d", 9));
  auto m = Diff(&prev, next);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->full);
  EXPECT_TRUE(m->dns);
  EXPECT_FALSE(m->self || m->status || m->relays || m->filter || m->services || m->exits || m->ca || m->resources);
  EXPECT_EQ(Ids(m->peersUpsert), (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(m->peersRemove.empty());
  EXPECT_TRUE(ToJSON(*m).starts_with(R"({"seq":0,"peersUpsert":[)")) << ToJSON(*m);

  // CA compares by its two members only.
  Netmap ca = prev;
  ca.ca = {"PEM", true};
  m = Diff(&prev, ca);
  ASSERT_TRUE(m && m->ca);
  EXPECT_EQ(ToJSON(*m), R"({"seq":0,"ca":{"certPem":"PEM","install":true}})");
}

TEST(DeltaTest, PeerOrderAndRemovals) {
  const Netmap prev = Map({"b", "c", "a", "x"});
  Netmap moved = prev;
  moved.peers.set(0, prev.peers[3]);
  moved.peers.set(3, prev.peers[0]);
  EXPECT_FALSE(Diff(&prev, moved)) << "a peer that only moved is no change";

  Netmap fewer = Map({});
  fewer.peers = {prev.peers[3]};
  auto m = Diff(&prev, fewer);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->peersUpsert.empty());
  EXPECT_EQ(m->peersRemove, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DeltaTest, ResourcesThatBecomeEmptyTravelAsEmptyList) {
  Netmap prev = Map({});
  prev.resources = {Resource{.id = "r1", .name = "Wiki", .kind = "app", .state = "granted"}};
  const Netmap next = Map({});
  auto m = Diff(&prev, next);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->resources);
  EXPECT_TRUE(m->resources->empty());
  EXPECT_EQ(ToJSON(*m), R"({"seq":0,"resources":[]})");
  MapResponse wire;
  ASSERT_TRUE(FromJSON(ToJSON(*m), wire));
  auto applied = Apply(&prev, wire);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->resources.empty());
  EXPECT_EQ(*applied, next);
}

TEST(DeltaTest, ApplyPeerRules) {
  const Netmap prev = Map({"a", "b", "c"});
  MapResponse m;
  Node b2 = Peer("b", 42);
  m.peersUpsert = {Peer("n", 7), b2, Peer("c", 50)};
  m.peersRemove = {"a", "c"};
  auto next = Apply(&prev, m);
  ASSERT_TRUE(next);
  // b keeps its place with its new record; c was removed and re-added at the
  // end after the new peer n.
  EXPECT_EQ(Ids(next->peers), (std::vector<std::string>{"b", "n", "c"}));
  EXPECT_EQ(next->peers[0], b2);
  EXPECT_EQ(next->peers[2], Peer("c", 50));

  // A later upsert of the same id wins.
  MapResponse dup;
  dup.peersUpsert = {Peer("z", 1), Peer("z", 2)};
  next = Apply(&prev, dup);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->peers.back(), Peer("z", 2));
  EXPECT_EQ(next->peers.size(), 4u);

  EXPECT_FALSE(Apply(nullptr, m)) << "a delta needs a previous map";
  MapResponse full{.full = Map({"q"})};
  next = Apply(&prev, full);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Map({"q"}));
}

// A map built from another shares the records it keeps: a copy, and a
// delta applied to a held map, hold the same nodes, and changing one peer
// replaces only that record.
TEST(DeltaTest, MapsShareUnchangedPeerRecords) {
  const Netmap prev = Map({"a", "b", "c"});
  Netmap copy = prev;
  Node b = copy.peers[1];
  b.online = !b.online;
  copy.peers.set(1, b);
  EXPECT_EQ(copy.peers.shared(0), prev.peers.shared(0));
  EXPECT_NE(copy.peers.shared(1), prev.peers.shared(1));
  EXPECT_EQ(prev.peers[1].online, !b.online) << "the source map keeps its record";
  auto m = Diff(&prev, copy);
  ASSERT_TRUE(m);
  EXPECT_EQ(Ids(m->peersUpsert), (std::vector<std::string>{"b"}));

  auto next = Apply(&prev, *m);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, copy);
  EXPECT_EQ(next->peers.shared(0), prev.peers.shared(0));
  EXPECT_EQ(next->peers.shared(2), prev.peers.shared(2));
}

TEST(DeltaTest, IsDeltaAndExitNamesKey) {
  MapResponse keep{.seq = 4, .keepAlive = true};
  EXPECT_FALSE(keep.IsDelta());
  keep.exitNames = {ExitName{.addr = netip::Addr::V4(100, 90, 0, 1), .name = "x.test"}};
  EXPECT_FALSE(keep.IsDelta());
  EXPECT_TRUE((MapResponse{.peersRemove = {"a"}}.IsDelta()));
  MapResponse res;
  res.resources.emplace();
  EXPECT_TRUE(res.IsDelta());

  Netmap m = Map({});
  m.dns.version = "D";
  EXPECT_EQ(m.ExitNamesKey(), "D");
  m.services.exit = ExitService{.blocks = {*netip::Prefix::Parse("100.64.1.0/24"), *netip::Prefix::Parse("fd00::/64")}};
  EXPECT_EQ(m.ExitNamesKey(), "D 100.64.1.0/24 fd00::/64");
}

// Successive maps with random changes: the delta, carried as JSON, always
// rebuilds the next map from the previous one.
TEST(DeltaTest, SuccessiveMapsRoundTripThroughJson) {
  std::mt19937 rng(7);
  Netmap cur = Map({"p0", "p1", "p2", "p3", "p4"});
  int next_id = 5;
  std::optional<Netmap> held;
  for (int step = 0; step < 300; ++step) {
    Netmap next = cur;
    switch (rng() % 7) {
      case 0: next.peers.push_back(Peer("p" + std::to_string(next_id++), step % 250)); break;
      case 1: if (!next.peers.empty()) next.peers.erase(next.peers.begin() + rng() % next.peers.size()); break;
      case 2:
        if (!next.peers.empty()) {
          const std::size_t i = rng() % next.peers.size();
          Node p = next.peers[i];
          p.online ^= true;
          next.peers.set(i, std::move(p));
        }
        break;
      case 3: next.dns.version = "v" + std::to_string(step); break;
      case 4:
        if (next.resources.empty()) next.resources = {Resource{.id = "r", .name = "R", .kind = "app", .state = "granted"}};
        else next.resources.clear();
        break;
      case 5: next.filter.rules = {FilterRule{.srcs = {*netip::Prefix::Parse("100.64.0.0/10")}, .protos = {6}}}; break;
      case 6: break;  // no change
    }
    auto msg = Diff(held ? &*held : nullptr, next);
    if (!held || !(next == *held)) {
      ASSERT_TRUE(msg) << "step " << step;
    } else {
      ASSERT_FALSE(msg) << "step " << step;
      continue;
    }
    MapResponse wire;
    ASSERT_TRUE(FromJSON(ToJSON(*msg), wire));
    auto applied = Apply(held ? &*held : nullptr, wire);
    ASSERT_TRUE(applied);
    ASSERT_EQ(*applied, next) << "step " << step;
    held = std::move(applied);
    cur = next;
  }
}

}  // namespace
}  // namespace kestramar::controlproto
