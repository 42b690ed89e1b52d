// The discovery codec: fixed transcripts, and what a receiver does with
// damaged, foreign and hostile datagrams.

#include <gtest/gtest.h>

#include "platform/base/encoding.h"
#include "platform/mesh/disco.h"
#include "platform/mesh/disco_limits.h"
#include "platform/mesh/discovery.h"

namespace kestramar::mesh {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The span borrows the string's bytes, so one made from a temporary such as p.Sealed(plain) is
// good only until the end of that full expression.
Bytes AsBytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Key Filled(std::uint8_t first) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

template <class A>
A Counting(std::uint8_t first) {
  A a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(first + i);
  return a;
}

// Two nodes that know each other, as the network map tells them.
struct Pair {
  // The four starting values lie 32 apart, the length of a key, so no two of these keys share a
  // byte value.
  Key a_priv = Filled(0x01), b_priv = Filled(0x21);
  Key a_node = Filled(0x41), b_node = Filled(0x61);
  Metrics am, bm;
  // Members are built in declaration order, and each Discovery reads its private key and binds its
  // metrics here, so both must be declared above.
  Discovery a{a_priv, am}, b{b_priv, bm};
  Pair() {
    NodeRecord ra, rb;
    ra.node_key = a_node;
    ra.disco_key = a.DiscoPublic();
    rb.node_key = b_node;
    rb.disco_key = b.DiscoPublic();
    a.SetPeers(std::span(&rb, 1));
    b.SetPeers(std::span(&ra, 1));
  }
  // A's datagram to B under a fixed nonce.
  std::string Sealed(const std::string& plain) {
    // B derived the matching pair key from its own private key and A's public one in SetPeers, so
    // it can open this. Discovery::Seal would not do here: its random nonce would change the bytes
    // on each run.
    auto pair = disco::DerivePairKey(b.DiscoPublic(), a_priv);
    EXPECT_TRUE(pair.has_value());
    std::string out;
    disco::Seal(*pair, a.OwnKeyId(), Counting<disco::Nonce>(0x80), AsBytes(plain), out);
    return out;
  }
};

// Fixed inputs give fixed bytes; docs/mesh-wire.md shows the same ones.
TEST(DiscoCodec, GoldenDatagramsAndKeyIds) {
  Pair p;
  // BLAKE2b-128 of the public key, first 8 bytes.
  EXPECT_EQ(base::HexEncode(std::string(reinterpret_cast<const char*>(p.a.DiscoPublic().data()), 32)),
            "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  EXPECT_EQ(base::HexEncode(std::string(reinterpret_cast<const char*>(p.a.OwnKeyId().data()), 8)),
            "38f866e2b504c1c9");

  // One type byte, 16 of transaction id and 32 of node key make 49; sealing adds 36 of header and
  // 16 of tag, 101 in all.
  std::string probe;
  disco::AppendProbe(probe, Counting<disco::TxId>(0xA0), p.a_node);
  EXPECT_EQ(base::HexEncode(p.Sealed(probe)), "e44b440138f866e2b504c1c9808182838485868788898a8b8c8d8e8f9091929394959697"
            "bca6452624617454d7279b1d5adbfe12e9d82e673cfe8fdb108b0f33d6e1b4277a3157ca1e17c96e05f75b3c5ce4c439bb"
            "edb80d59c21044c764625c10c70b8e77");

  std::string reply;
  disco::AppendReply(reply, Counting<disco::TxId>(0xA0), *netip::AddrPort::Parse("192.0.2.7:41641"));
  EXPECT_EQ(base::HexEncode(reply), "02a0a1a2a3a4a5a6a7a8a9aaabacadaeaf04c0000207a2a9");
  std::string reach;
  const netip::AddrPort eps[] = {*netip::AddrPort::Parse("198.51.100.1:1000"),
                                 *netip::AddrPort::Parse("[2001:db8::1]:2000")};
  disco::AppendReach(reach, eps);
  // Type 03, then the count 02, then each entry as family, address and port: 7 bytes for IPv4 with
  // port 1000 as 03e8, 19 for IPv6 with port 2000 as 07d0.
  EXPECT_EQ(base::HexEncode(reach), "030204c633640103e80620010db800000000000000000000000107d0");

  // And every one opens back into what was sealed.
  for (const std::string& plain : {probe, reply, reach}) {
    auto in = p.b.Open(AsBytes(p.Sealed(plain)));
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->peer, p.a_node);
  }
  auto in = p.b.Open(AsBytes(p.Sealed(reach)));
  const auto& r = std::get<disco::Reach>(in->message);
  ASSERT_EQ(r.count, 2u);
  EXPECT_EQ(r.endpoints[1], eps[1]);
}

TEST(DiscoCodec, FirstByteTellsDiscoveryFromWireGuardAndStun) {
  Pair p;
  std::string probe;
  disco::AppendProbe(probe, disco::RandomTxId(), p.a_node);
  const std::string d = p.Sealed(probe);
  EXPECT_TRUE(disco::LooksLikeDisco(AsBytes(d)));
  // STUN messages begin with two zero bits, so their first byte stays below 0x40, and WireGuard's
  // message types are 1 to 4. The cast matters: where char is signed, a byte of 0x80 or more would
  // compare as negative.
  EXPECT_GE(static_cast<std::uint8_t>(d[0]), 0x40);
  EXPECT_GT(static_cast<std::uint8_t>(d[0]), 4);
  const std::uint8_t wg[] = {1, 0, 0, 0, 9, 9, 9, 9};
  EXPECT_FALSE(disco::LooksLikeDisco(wg));
}

// What a receiver does with each damaged or hostile datagram: nothing comes
// out (so nothing is answered), and the reason is counted.
TEST(DiscoCodec, MutationsAreDroppedOrTrimmedAndCounted) {
  std::string probe_plain;
  struct Case {
    const char* name;
    std::function<std::string(Pair&)> make;
    Counter Metrics::*counter;
    bool delivered;  // trimmed, still acted on
  };
  // Flips one bit in an otherwise valid probe. The offsets used below follow the layout: magic
  // from 0, version at 3, key id from 4, nonce from 12, tag from 36, body from 52.
  auto flipped = [](std::size_t at) {
    return [at](Pair& p) {
      std::string plain;
      disco::AppendProbe(plain, disco::RandomTxId(), p.a_node);
      std::string d = p.Sealed(plain);
      d[at] = static_cast<char>(d[at] ^ 0x01);
      return d;
    };
  };
  // Writes the type and count by hand and takes only the entry from each AppendReach result,
  // dropping its first two bytes, so that the count in list_as can differ from the endpoints
  // present.
  auto reach_of = [](std::vector<netip::AddrPort> eps, std::size_t list_as) {
    return [eps, list_as](Pair& p) {
      std::string plain;
      plain.push_back(static_cast<char>(disco::Type::kReach));
      plain.push_back(static_cast<char>(list_as));
      for (const auto& ep : eps) {
        std::string one;
        disco::AppendReach(one, std::span(&ep, 1));
        plain += one.substr(2);
      }
      return p.Sealed(plain);
    };
  };
  // One endpoint more than a receiver keeps: Open adds ignored plus trimmed to the counter, and
  // the loop below expects exactly 1.
  std::vector<netip::AddrPort> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.emplace_back(netip::Addr::V4(198, 51, 100, static_cast<std::uint8_t>(i + 1)), 7);

  const std::vector<Case> cases = {
      {"magic", flipped(0), &Metrics::disco_bad_header, false},
      {"version", flipped(3), &Metrics::disco_bad_header, false},
      {"key id", flipped(4), &Metrics::disco_unknown_key, false},
      {"nonce", flipped(12), &Metrics::disco_bad_box, false},
      {"tag", flipped(36), &Metrics::disco_bad_box, false},
      {"body", flipped(60), &Metrics::disco_bad_box, false},
      {"unknown sender",
       [](Pair& p) {
         // C knows B, but B was never told of C, so the key id finds no entry in B's index and
         // Open stops before it tries a pair key. The node key in the probe plays no part.
         Metrics m;
         Discovery c(Filled(0x99), m);
         NodeRecord rb;
         rb.node_key = p.b_node;
         rb.disco_key = p.b.DiscoPublic();
         c.SetPeers(std::span(&rb, 1));
         std::string plain, out;
         disco::AppendProbe(plain, disco::RandomTxId(), Filled(0x77));
         EXPECT_TRUE(c.Seal(p.b_node, AsBytes(plain), out));
         return out;
       },
       &Metrics::disco_unknown_key, false},
      {"probe with another node key",
       [](Pair& p) {
         // Sealed with A's real key, so the box opens; what fails is the comparison of the claimed
         // node key with the peer whose pair key opened it.
         std::string plain;
         disco::AppendProbe(plain, disco::RandomTxId(), p.b_node);
         return p.Sealed(plain);
       },
       &Metrics::disco_wrong_node_key, false},
      {"unknown type", [](Pair& p) { return p.Sealed(std::string("\x09", 1) + std::string(48, 'x')); },
       &Metrics::disco_bad_message, false},
      {"reply cut short", [](Pair& p) { return p.Sealed(std::string("\x02", 1) + std::string(20, 'x')); },
       &Metrics::disco_bad_message, false},
      {"length 52", [](Pair& p) { return p.Sealed("").substr(0, 52); }, &Metrics::disco_bad_header, false},
      {"length 1401",
       [](Pair& p) {
         std::string plain;
         disco::AppendProbe(plain, disco::RandomTxId(), p.a_node, 2000);
         return p.Sealed(plain + "x");
       },
       &Metrics::disco_bad_header, false},
      {"reach of 17", reach_of(seventeen, 17), &Metrics::disco_reach_ignored, true},
      {"reach with loopback", reach_of({*netip::AddrPort::Parse("127.0.0.1:5"), *netip::AddrPort::Parse("198.51.100.1:5")}, 2),
       &Metrics::disco_reach_ignored, true},
      {"reach listing more than it holds", reach_of({*netip::AddrPort::Parse("198.51.100.1:5")}, 2),
       &Metrics::disco_bad_message, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case starts the counters at zero, so the exact 1 below can only come
    // from this datagram.
    Pair p;
    const std::string d = c.make(p);
    auto in = p.b.Open(AsBytes(d));
    EXPECT_EQ(in.has_value(), c.delivered);
    EXPECT_EQ(Read(p.bm.*c.counter), 1u);
    // The snapshot names every counter, this one among them.
    std::uint64_t counted = 0;
    // Leaves out disco_received, which Open bumps for every datagram. A total of 1 then means that
    // the expected counter moved and no second reason was counted.
    for (const auto& v : Snapshot(p.bm)) counted += v.name.starts_with("disco_") && v.name != "disco_received" ? v.value : 0;
    EXPECT_EQ(counted, 1u);
    if (in) {
      const auto& r = std::get<disco::Reach>(in->message);
      EXPECT_LE(r.count, disco::kMaxReach);
      for (std::size_t i = 0; i < r.count; ++i) EXPECT_FALSE(r.endpoints[i].addr().IsLoopback());
    }
  }
}

TEST(DiscoLimits, RepliesCountOnceAndOnlyWhileFresh) {
  base::TimePoint t0{};
  Transactions txs(3);
  const auto a = Counting<disco::TxId>(1), b = Counting<disco::TxId>(2), c = Counting<disco::TxId>(3),
             d = Counting<disco::TxId>(4);
  txs.Add(a, {.sent = t0});
  txs.Add(b, {.sent = t0});
  EXPECT_TRUE(txs.Take(a, t0 + std::chrono::seconds(1)).has_value());
  EXPECT_FALSE(txs.Take(a, t0 + std::chrono::seconds(1)).has_value()) << "replayed";
  EXPECT_FALSE(txs.Take(b, t0 + std::chrono::milliseconds(5001)).has_value()) << "late";
  txs.Add(a, {.sent = t0});
  txs.Add(b, {.sent = t0});
  txs.Add(c, {.sent = t0});
  // The table has room for three, so this fourth id pushes out the first one added.
  txs.Add(d, {.sent = t0});
  EXPECT_EQ(txs.Size(), 3u);
  EXPECT_FALSE(txs.Take(a, t0).has_value()) << "the oldest is forgotten";
  EXPECT_TRUE(txs.Take(d, t0).has_value());

  // Two passes per key in a window, and two keys remembered at most.
  WindowLimiter<int> lim(2, 2);
  EXPECT_TRUE(lim.Allow(1, t0));
  EXPECT_TRUE(lim.Allow(1, t0));
  // The window that began at t0 lasts one second: 999 ms is still inside it, 1000 ms starts a new
  // count.
  EXPECT_FALSE(lim.Allow(1, t0 + std::chrono::milliseconds(999)));
  EXPECT_TRUE(lim.Allow(1, t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(lim.Allow(2, t0));
  EXPECT_TRUE(lim.Allow(3, t0));  // pushes out 1, the longest known
  EXPECT_EQ(lim.Size(), 2u);
  EXPECT_TRUE(lim.Allow(1, t0 + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace kestramar::mesh
