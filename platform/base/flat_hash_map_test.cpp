#include "platform/base/flat_hash_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace kestramar::base {
namespace {

// Few distinct hashes: long runs that wrap past the end of the table, the
// case where a backward shift most easily goes wrong.
struct Clustered {
  std::size_t operator()(int k) const { return static_cast<std::size_t>(k % 3); }
};

template <class M>
std::map<int, int> Contents(const M& m) {
  std::map<int, int> out;
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Random inserts, erases and sweeps, checked after every step against
// std::map: contents, size, find and contains.
template <class H>
void AgreesWithStdMap(unsigned seed) {
  std::mt19937 rng(seed);
  FlatHashMap<int, int, H> m;
  std::map<int, int> want;
  for (int step = 0; step < 3000; ++step) {
    const int k = static_cast<int>(rng() % 200);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        auto [it, made] = m.try_emplace(k, step);
        const bool fresh = want.try_emplace(k, step).second;
        ASSERT_EQ(made, fresh) << "step " << step;
        ASSERT_EQ(it->first, k);
        break;
      }
      case 3:
        m[k] = step;
        want[k] = step;
        break;
      case 4:
      case 5:
        ASSERT_EQ(m.erase(k), want.erase(k)) << "step " << step;
        break;
      case 6: {
        const int mod = static_cast<int>(rng() % 7) + 2;
        const std::size_t n = m.EraseIf([mod](const auto& e) { return e.first % mod == 0; });
        ASSERT_EQ(n, std::erase_if(want, [mod](const auto& e) { return e.first % mod == 0; })) << "step " << step;
        break;
      }
      default:
        if (rng() % 50 == 0) {
          m.clear();
          want.clear();
        }
        break;
    }
    ASSERT_EQ(m.size(), want.size()) << "step " << step;
    ASSERT_EQ(m.contains(k), want.contains(k)) << "step " << step;
    if (auto it = m.find(k); it != m.end()) {
      ASSERT_EQ(it->second, want.at(k));
    }
    if (step % 97 == 0) {
      ASSERT_EQ(Contents(m), want) << "step " << step;
    }
  }
  ASSERT_EQ(Contents(m), want);
}

TEST(FlatHashMap, AgreesWithAnOrderedMapUnderInsertsErasesAndSweeps) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    AgreesWithStdMap<std::hash<int>>(seed);
    AgreesWithStdMap<Clustered>(seed);
  }
}

TEST(FlatHashMap, ReserveGrowthStringKeysAndAt) {
  FlatHashMap<std::string, int> m;
  m.reserve(1000);
  const std::size_t room = m.bucket_count();
  EXPECT_GE(room, 1000u);
  for (int i = 0; i < 1000; ++i) m["node-" + std::to_string(i)] = i;
  EXPECT_EQ(m.bucket_count(), room) << "reserved room holds the entries without growing";
  for (int i = 1000; i < 5000; ++i) m["node-" + std::to_string(i)] = i;
  ASSERT_EQ(m.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(m.at("node-" + std::to_string(i)), i);
  EXPECT_THROW(static_cast<void>(m.at("absent")), std::out_of_range);
  const FlatHashMap<std::string, int> empty;
  EXPECT_EQ(empty.find("x"), empty.end());
  EXPECT_EQ(empty.begin(), empty.end());
}

}  // namespace
}  // namespace kestramar::base
