/*
 * Checks IPSet and IPSetBuilder against a plain model: a bitset with one bit for each of 4096
 * consecutive addresses of a test universe, bit i standing for u.At(i). Random pieces go both to a
 * builder and to the model, and the built set must then give the model's answer for membership,
 * overlap and prefix cover. The random generators have fixed seeds, so a run repeats the same
 * draws. Further tests feed input in and out of order, cut one network out of the whole space, and
 * give invalid input.
 */
#include "platform/netip/ip_set.h"

#include <algorithm>
#include <bitset>
#include <random>

#include <gtest/gtest.h>

#include "platform/netip/universe_test.h"

namespace kestramar::netip {
namespace {

using namespace testutil;
using Bits = std::bitset<4096>;

// The fewest prefixes covering `b` within the aligned block [lo, lo+size).
int MinimalCover(const Bits& b, unsigned lo, unsigned size) {
  // A block that is all set needs one prefix and an empty one none; a mixed block is split in the
  // middle, which no smaller prefix can cross. `size` must be a power of two, so that halving ends
  // at single bits, which are never mixed. With bits 0 to 2 of a block of 4 set, the halves give 1
  // + 1 = 2.
  bool all = true, none = true;
  for (unsigned i = lo; i < lo + size; ++i) (b[i] ? none : all) = false;
  if (all) return 1;
  if (none) return 0;
  return MinimalCover(b, lo, size / 2) + MinimalCover(b, lo + size / 2, size / 2);
}

// A random input of the universe, as prefix or range, with its bits.
struct Piece {
  // Valid only when the piece is a prefix; otherwise `range` holds it. AddPiece and RemovePiece
  // choose by this.
  Prefix prefix;
  IPRange range;
  Bits bits;
};
Piece RandomPiece(const Universe& u, std::mt19937& rng) {
  Piece p;
  if (rng() % 2) {
    // Lengths run from base_bits, the whole universe, to base_bits + 12, a single address.
    const int len = u.base_bits + static_cast<int>(rng() % 13);
    p.prefix = Prefix::Make(u.At(rng() % 4096), len)->Masked();
    const unsigned size = 1u << (u.width() - len);
    const unsigned first = static_cast<unsigned>(bits::Value(p.prefix.addr()) - bits::Value(u.base));
    for (unsigned i = first; i < first + size; ++i) p.bits.set(i);
  } else {
    unsigned a = rng() % 4096, b = rng() % 4096;
    if (a > b) std::swap(a, b);
    p.range = {u.At(a), u.At(b)};
    for (unsigned i = a; i <= b; ++i) p.bits.set(i);
  }
  return p;
}
void AddPiece(IPSetBuilder& b, const Piece& p) {
  p.prefix.IsValid() ? b.AddPrefix(p.prefix) : b.AddRange(p.range);
}
void RemovePiece(IPSetBuilder& b, const Piece& p) {
  p.prefix.IsValid() ? b.RemovePrefix(p.prefix) : b.RemoveRange(p.range);
}
IPSet SetOf(const Piece& p) {
  IPSetBuilder b;
  AddPiece(b, p);
  return *b.Build();
}

TEST(IPSet, MatchesBruteForceForUnionRemoveIntersectAndPrefixes) {
  for (const Universe& u : kUniverses) {
    std::mt19937 rng(u.v6 ? 11 : 5);
    for (int trial = 0; trial < 150; ++trial) {
      IPSetBuilder b;
      Bits model;
      const int ops = 1 + static_cast<int>(rng() % 8);
      for (int op = 0; op < ops; ++op) {
        const Piece p = RandomPiece(u, rng);
        switch (rng() % 5) {
          case 0: case 1: AddPiece(b, p); model |= p.bits; break;
          case 2: RemovePiece(b, p); model &= ~p.bits; break;
          case 3: b.Intersect(SetOf(p)); model &= p.bits; break;
          default: {
            const unsigned i = rng() % 4096;
            b.Add(u.At(i));
            model.set(i);
          }
        }
      }
      const auto set = b.Build();
      ASSERT_TRUE(set.has_value());
      for (unsigned i = 0; i < 4096; ++i) ASSERT_EQ(set->Contains(u.At(i)), model[i]) << u.At(i);

      const auto prefixes = set->Prefixes();
      Bits covered;
      for (std::size_t k = 0; k < prefixes.size(); ++k) {
        // Each prefix must end before the next one starts: ascending and without overlap.
        if (k > 0) {
          EXPECT_LT(prefixes[k - 1].Last(), prefixes[k].First());
        }
        ASSERT_TRUE(set->ContainsPrefix(prefixes[k]));
        for (unsigned i = 0; i < 4096; ++i)
          if (prefixes[k].Contains(u.At(i))) covered.set(i);
      }
      EXPECT_EQ(covered, model);
      // Since the prefixes cover exactly the model, an equal count shows that no smaller cover
      // exists.
      EXPECT_EQ(static_cast<int>(prefixes.size()), MinimalCover(model, 0, 4096));

      const Piece q = RandomPiece(u, rng);
      EXPECT_EQ(set->Overlaps(SetOf(q)), (model & q.bits).any());
      if (q.prefix.IsValid()) {
        EXPECT_EQ(set->ContainsPrefix(q.prefix), (model & q.bits) == q.bits);
        // The cut by a prefix is the intersection's cover, appended.
        IPSetBuilder cut;
        // The prefix goes in before the intersection, which can only narrow what the builder
        // already holds.
        cut.AddPrefix(q.prefix);
        cut.Intersect(*set);
        // Both lists start with the same entry, so the comparison also shows that the call appends
        // and leaves earlier content alone.
        std::vector<Prefix> within{P("10.0.0.0/8")}, want{P("10.0.0.0/8")};
        set->AppendPrefixesWithin(q.prefix, within);
        for (const auto& w : cut.Build()->Prefixes()) want.push_back(w);
        EXPECT_EQ(within, want);
      }
    }
  }
}

TEST(IPSet, InputInOrderBuildsTheSameSetAsShuffled) {
  // Pieces given by ascending start (adjacent, overlapping, nested and
  // apart ones, some as sets, the families one after the other or not),
  // and the same pieces shuffled: one set, the model's.
  std::mt19937 rng(17);
  for (int trial = 0; trial < 150; ++trial) {
    std::vector<std::pair<Addr, Piece>> pieces;
    for (const Universe& u : kUniverses) {
      const int n = 1 + static_cast<int>(rng() % 10);
      for (int k = 0; k < n; ++k) {
        Piece p = RandomPiece(u, rng);
        const Addr first = p.prefix.IsValid() ? p.prefix.addr() : p.range.from;
        pieces.emplace_back(first, std::move(p));
      }
    }
    // Addr orders by family first, so the IPv4 pieces come before the IPv6 ones.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (trial % 3 == 0) std::rotate(pieces.begin(), pieces.begin() + 1, pieces.end());  // one out of order
    IPSetBuilder ordered, shuffled;
    for (const auto& [first, p] : pieces) rng() % 4 ? AddPiece(ordered, p) : ordered.AddSet(SetOf(p));
    auto mixed = pieces;
    std::shuffle(mixed.begin(), mixed.end(), rng);
    for (const auto& [first, p] : mixed) AddPiece(shuffled, p);
    // The move selects the Build() that takes the spans, while `shuffled` has its own copied.
    const auto a = std::move(ordered).Build(), b = shuffled.Build();
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(*a, *b) << "trial " << trial;
    EXPECT_TRUE(ordered.Build()->Empty()) << "a builder whose spans were taken starts again empty";
    for (const Universe& u : kUniverses) {
      Bits model;
      for (const auto& [first, p] : pieces)
        if (first.Is6() == u.v6) model |= p.bits;
      for (unsigned i = 0; i < 4096; ++i) ASSERT_EQ(a->Contains(u.At(i)), model[i]) << u.At(i);
    }
  }
}

TEST(IPSet, EverythingButOneLanAndMeetWithOneHost) {
  IPSetBuilder b;
  b.AddPrefix(P("0.0.0.0/0"));
  b.AddPrefix(P("::/0"));
  b.RemovePrefix(P("192.168.1.0/24"));
  const auto set = b.Build();
  ASSERT_TRUE(set.has_value());
  const auto prefixes = set->Prefixes();
  ASSERT_EQ(prefixes.size(), 25u);
  EXPECT_EQ(prefixes.front(), P("0.0.0.0/1"));
  EXPECT_EQ(prefixes[23], P("224.0.0.0/3"));
  EXPECT_EQ(prefixes[24], P("::/0"));
  EXPECT_FALSE(set->Contains(A("192.168.1.9")));
  EXPECT_TRUE(set->Contains(A("192.168.2.9")));
  EXPECT_TRUE(set->Contains(A("::ffff:192.168.1.9")));  // IPv6, untouched

  IPSetBuilder host;
  host.Add(A("100.64.0.7"));
  IPSetBuilder all;
  all.AddPrefix(P("0.0.0.0/0"));
  all.Intersect(*host.Build());
  EXPECT_EQ(all.Build()->Prefixes(), std::vector<Prefix>{P("100.64.0.7/32")});
}

TEST(IPSet, InvalidInputFailsTheBuild) {
  // In turn: the zero address, the zero prefix, a range with its ends reversed, and one whose ends
  // differ in family.
  const std::vector<std::function<void(IPSetBuilder&)>> bad = {
      [](IPSetBuilder& b) { b.Add(Addr()); },
      [](IPSetBuilder& b) { b.AddPrefix(Prefix()); },
      [](IPSetBuilder& b) { b.AddRange({A("10.0.0.9"), A("10.0.0.1")}); },
      [](IPSetBuilder& b) { b.RemoveRange({A("10.0.0.1"), A("::1")}); },
  };
  for (const auto& step : bad) {
    IPSetBuilder b;
    b.AddPrefix(P("10.0.0.0/8"));
    step(b);
    // Valid input after the bad one must not clear the error.
    b.AddPrefix(P("11.0.0.0/8"));
    const auto set = b.Build();
    ASSERT_FALSE(set.has_value());
    EXPECT_NE(set.error().message().find("invalid IP set input"), std::string::npos);
    EXPECT_FALSE(std::move(b).Build().has_value()) << "taken as well";
    EXPECT_TRUE(b.Build().has_value()) << "and cleared by the taking";
  }
  EXPECT_TRUE(IPSetBuilder().Build()->Empty());
}

}  // namespace
}  // namespace kestramar::netip
