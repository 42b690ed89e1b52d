/*
 * Tests PrefixTable against simpler ways of getting the same answers. A randomized run keeps a
 * std::map beside the table and compares lookups, sizes and listings after inserts and removes. A
 * second test compares an indexed table with its unindexed copy over random addresses, and the
 * last uses fixed prefixes to check masking, family separation and copying. Fixed seeds keep the
 * random choices the same from run to run.
 */
#include "platform/netip/prefix_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/netip/universe_test.h"

namespace kestramar::netip {
namespace {

using namespace testutil;

TEST(PrefixTable, MatchesBruteForceUnderInsertsAndRemoves) {
  for (const Universe& u : kUniverses) {
    std::mt19937 rng(u.v6 ? 7 : 3);
    // Sparse tables, where short prefixes are often the longest match, then
    // one that fills up.
    for (int trial = 0; trial < 40; ++trial) {
      PrefixTable<int> table;
      std::map<Prefix, int> model;
      // The first 39 trials run 1 to 40 rounds, as rng() % 40 gives 0 to 39.
      const int rounds = trial < 39 ? 1 + static_cast<int>(rng() % 40) : 2000;
      for (int round = 0; round < rounds; ++round) {
        const Prefix p = u.RandomPrefix(rng);
        if (rng() % 3 == 0) {
          // erase returns 1 or 0, so this also checks that removing a prefix that is not stored
          // reports false.
          EXPECT_EQ(table.Remove(p), model.erase(p) == 1) << p;
        } else {
          table.Insert(p, round);
          // The model keeps p as given while the table masks it, so the two can agree only if p is
          // already masked.
          model[p] = round;
        }
        // The full comparison is costly, so it runs after each hundredth round and after the last
        // one: 20 times in the 2000-round trial, once in a short one.
        if (round % 100 != 99 && round != rounds - 1) continue;
        ASSERT_EQ(table.Size(), model.size());
        // Every other check with the first-level index (changes drop it).
        if (round % 200 == 199 || trial % 2) table.Optimize(0);
        for (unsigned i = 0; i < Universe::kSize; ++i) {
          const Addr a = u.At(i);
          // The longest stored prefix of `a`, trying every length from the longest.
          const Prefix* want = nullptr;
          // The first hit is the longest match because lengths go downwards. Stopping at base_bits
          // assumes that no stored prefix is shorter. Masking is needed because the model is
          // searched by exact key.
          for (int bits = u.width(); bits >= u.base_bits && !want; --bits) {
            auto it = model.find(Prefix::Make(a, bits)->Masked());
            if (it != model.end()) want = &it->first;
          }
          const auto got = table.Lookup(a);
          ASSERT_EQ(got.has_value(), want != nullptr) << a;
          // This compares pointers, so Find and Lookup must reach the same stored element, or both
          // find nothing.
          EXPECT_EQ(table.Find(a), got ? got->value : nullptr) << a;
          if (want) {
            EXPECT_EQ(got->prefix, *want) << a;
            EXPECT_EQ(*got->value, model[*want]) << a;
          }
        }
        std::vector<std::pair<Prefix, int>> listed;
        table.ForEach([&](const Prefix& q, int v) { listed.emplace_back(q, v); });
        const std::vector<std::pair<Prefix, int>> want(model.begin(), model.end());
        // The map iterates in Prefix order, so equality checks the order of ForEach as well as its
        // contents.
        EXPECT_EQ(listed, want);
      }
    }
  }
}

// The first-level index over the whole address space, where prefixes
// shorter and longer than the index meet: lookups agree with the plain walk.
TEST(PrefixTable, IndexAgreesWithThePlainWalk) {
  std::mt19937_64 rng(5);
  PrefixTable<int> plain;
  for (int i = 0; i < 3000; ++i) {
    const bool v6 = i % 3 == 0;
    const int width = v6 ? 128 : 32;
    // The modulus is width + 1 so that both ends occur: length 0, the default route, and the full
    // width, a single address.
    const int bits = static_cast<int>(rng() % static_cast<unsigned>(width + 1));
    // Few distinct top bits, so that short and long prefixes share slots.
    const bits::U128 v = (static_cast<bits::U128>(rng() % 4) << (width - 2)) |
                         (((static_cast<bits::U128>(rng()) << 64) | rng()) & bits::LowOnes(width - 2));
    plain.Insert(Prefix::Make(bits::FromValue(v, v6), bits)->Masked(), i);
  }
  // Copied before Optimize, so both tables hold the same entries and plain keeps walking from the
  // root.
  PrefixTable<int> indexed = plain;
  // A minimum of 0 builds the index whatever the size. A trie of 3000 nodes, for instance, would
  // get 11 index bits and 2048 slots.
  indexed.Optimize(0);
  int matched = 0;
  for (int i = 0; i < 200000; ++i) {
    const bool v6 = i % 3 == 0;
    const int width = v6 ? 128 : 32;
    const bits::U128 v = (static_cast<bits::U128>(rng() % 4) << (width - 2)) |
                         (((static_cast<bits::U128>(rng()) << 64) | rng()) & bits::LowOnes(width - 2));
    const Addr a = bits::FromValue(v, v6);
    const auto want = plain.Lookup(a);
    const auto got = indexed.Lookup(a);
    ASSERT_EQ(got.has_value(), want.has_value()) << a;
    if (want) {
      ASSERT_EQ(got->prefix, want->prefix) << a;
      ++matched;
    }
  }
  // Guards against an empty success, where both tables agree merely because hardly anything
  // matches.
  EXPECT_GT(matched, 100000);
  indexed.Insert(P("1.2.3.0/24"), -1);  // a change drops the index
  EXPECT_EQ(*indexed.Lookup(A("1.2.3.4"))->value, -1);
}

TEST(PrefixTable, MasksKeepsFamiliesApartAndCopiesIndependently) {
  PrefixTable<std::string> t;
  t.Insert(P("10.1.2.3/8"), "ten");
  t.Insert(P("0.0.0.0/0"), "v4 default");
  t.Insert(P("::ffff:0:0/96"), "mapped");
  ASSERT_NE(t.Get(P("10.0.0.0/8")), nullptr);
  EXPECT_EQ(*t.Get(P("10.9.9.9/8")), "ten");
  EXPECT_EQ(t.Get(P("10.0.0.0/9")), nullptr);
  EXPECT_EQ(t.Lookup(A("10.200.0.1"))->prefix, P("10.0.0.0/8"));
  EXPECT_EQ(*t.Lookup(A("11.0.0.1"))->value, "v4 default");
  EXPECT_EQ(*t.Lookup(A("::ffff:10.0.0.1"))->value, "mapped");
  EXPECT_FALSE(t.Lookup(A("2001:db8::1")).has_value());
  EXPECT_FALSE(t.Lookup(Addr()).has_value());

  PrefixTable<std::string> copy = t;
  copy.Insert(P("10.0.0.0/8"), "replaced");
  EXPECT_TRUE(copy.Remove(P("0.0.0.0/0")));
  EXPECT_FALSE(copy.Remove(P("0.0.0.0/0")));
  EXPECT_EQ(*t.Lookup(A("10.0.0.1"))->value, "ten");
  EXPECT_EQ(*copy.Lookup(A("10.0.0.1"))->value, "replaced");
  EXPECT_TRUE(t.Lookup(A("11.0.0.1")).has_value());
  EXPECT_FALSE(copy.Lookup(A("11.0.0.1")).has_value());
  // Three entries were copied; replacing one leaves the count alone and the single successful
  // removal brings it to 2.
  EXPECT_EQ(copy.Size(), 2u);
}

}  // namespace
}  // namespace kestramar::netip
