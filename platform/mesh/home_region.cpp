/*
 * Picks the regions to measure and turns each round of latencies into a home region, carrying only
 * the current home and a count of failed rounds between rounds.
 */
#include "platform/mesh/home_region.h"

namespace kestramar::mesh {

std::vector<int> RegionsToMeasure(const RelayMap& map, std::size_t limit) {
  std::vector<int> out;
  for (const auto& r : map.regions) {
    if (out.size() >= limit) break;
    if (!r.no_home && !r.nodes.empty()) out.push_back(r.id);
  }
  return out;
}

int HomeChooser::Round(std::span<const RegionLatency> round) {
  const RegionLatency* best = nullptr;
  const RegionLatency* cur = nullptr;
  for (const auto& r : round) {
    if (r.region == home_) cur = &r;
    if (r.latency && (!best || *r.latency < *best->latency)) best = &r;
  }
  if (home_ != 0 && !cur) {
    // The home region is no longer measured (gone from the map, or no-home).
    home_ = best ? best->region : 0;
    failed_rounds_ = 0;
    return home_;
  }
  if (!best) {
    // Rounds without any answer count too: if home is silent again in the next round and another
    // region answers, home moves then.
    if (home_ != 0) ++failed_rounds_;
    return home_;
  }
  if (home_ == 0) {
    home_ = best->region;
    failed_rounds_ = 0;
    return home_;
  }
  if (!cur->latency) {
    if (++failed_rounds_ >= 2) {
      home_ = best->region;
      failed_rounds_ = 0;
    }
    return home_;
  }
  failed_rounds_ = 0;
  const auto c = *cur->latency, b = *best->latency;
  // From 100 ms, 70 ms moves home (700 <= 700, gap 30); from 20 ms, 13 ms does not, since the gap
  // is only 7.
  if (best->region != home_ && b * 10 <= c * 7 && c - b >= std::chrono::milliseconds(10)) home_ = best->region;
  return home_;
}

}  // namespace kestramar::mesh
