#include "platform/netip/sort_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace kestramar::netip {
namespace {

// Values ordered by `key` alone, so that equal keys show whether the
// merge kept their order.
using Item = std::pair<int, int>;  // key, place in the input
bool KeyLess(const Item& a, const Item& b) { return a.first < b.first; }

std::vector<Item> Items(const std::vector<int>& keys) {
  std::vector<Item> out;
  for (int i = 0; i < static_cast<int>(keys.size()); ++i)
    out.emplace_back(keys[static_cast<std::size_t>(i)], i);
  return out;
}

// `runs` ascending runs of random keys, interleaved in value.
std::vector<int> Runs(int runs, int each, std::mt19937& rng) {
  std::vector<int> keys;
  for (int r = 0; r < runs; ++r) {
    std::vector<int> run;
    for (int i = 0; i < each; ++i) run.push_back(static_cast<int>(rng() % 500));
    std::sort(run.begin(), run.end());
    keys.insert(keys.end(), run.begin(), run.end());
  }
  return keys;
}

TEST(SortRuns, SortsAsStdSortAndKeepsEqualKeysInOrderWhenMerging) {
  std::mt19937 rng(3);
  const struct {
    const char* name;
    std::vector<int> keys;
    bool merged;  // few enough runs to be merged (so stable)
  } cases[] = {
      {"empty", {}, true},
      {"one", {4}, true},
      {"sorted with equal keys", {1, 2, 2, 2, 5, 9}, true},
      {"two runs", {5, 6, 7, 1, 2, 8}, true},
      {"three interleaved runs", Runs(3, 200, rng), true},
      {"sixteen runs", Runs(16, 40, rng), true},
      {"seventeen runs", Runs(17, 40, rng), false},
      {"descending", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5, -6, -7, -8, -9}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Items(c.keys);
    SortRuns(got.begin(), got.end(), KeyLess);
    auto want = Items(c.keys);
    std::stable_sort(want.begin(), want.end(), KeyLess);
    if (c.merged) {
      EXPECT_EQ(got, want);
    } else {
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), KeyLess));
      EXPECT_TRUE(std::is_permutation(got.begin(), got.end(), want.begin(), want.end()));
    }
  }
}

}  // namespace
}  // namespace kestramar::netip
