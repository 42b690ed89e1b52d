#pragma once
// Sorting lists that come mostly in order: a network map lists its
// devices so that their addresses ascend in a few interleaved stretches,
// and the route lists and address sets built from it keep that shape.

#include <algorithm>
#include <array>
#include <cstddef>

namespace kestramar::netip {

// Sorts [first, last) by `less`, as std::sort does. A range of a few
// ascending runs is merged, one pass per halving of their number (equal
// elements keep their relative order); one of many runs is sorted whole.
template <class It, class Less>
void SortRuns(It first, It last, Less less) {
  constexpr std::size_t kMaxRuns = 16;
  std::array<It, kMaxRuns + 1> bounds;
  std::size_t runs = 0;
  bounds[runs++] = first;
  for (It it = first + (first != last); it < last; ++it) {
    if (!less(*it, it[-1])) continue;
    if (runs == kMaxRuns) {
      std::sort(first, last, less);
      return;
    }
    bounds[runs++] = it;
  }
  bounds[runs] = last;
  while (runs > 1) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < runs; i += 2) {
      if (i + 1 < runs) std::inplace_merge(bounds[i], bounds[i + 1], bounds[i + 2], less);
      bounds[kept++] = bounds[i];
    }
    bounds[kept] = last;
    runs = kept;
  }
}

}  // namespace kestramar::netip
