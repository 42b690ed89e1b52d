#pragma once
// The choice of the home relay region from rounds of latency measurements.
// Home is the fastest region; the current one stays unless the best is at
// least 30 % and 10 ms faster, or the current failed two rounds running.
// Pure state, tested alone; the traversal socket measures.

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/clock.h"
#include "platform/mesh/node_record.h"

namespace kestramar::mesh {

struct RegionLatency {
  int region = 0;
  std::optional<std::chrono::nanoseconds> latency;  // none: no answer
};

// The regions a round measures: those with nodes and without the no-home
// flag, in map order, at most `limit`.
std::vector<int> RegionsToMeasure(const RelayMap& map, std::size_t limit = 32);

class HomeChooser {
 public:
  // Takes one round (one entry per measured region) and gives the home
  // region after it, 0 while there is none.
  int Round(std::span<const RegionLatency> round);
  int Home() const { return home_; }
  // A round in which no STUN query was answered falls back to one HTTPS
  // probe per region, at most once a minute.
  bool HttpsAllowed(base::TimePoint now) const {
    return last_https_ == base::TimePoint{} || now - last_https_ >= std::chrono::minutes(1);
  }
  void NoteHttps(base::TimePoint now) { last_https_ = now; }

 private:
  int home_ = 0;
  int failed_rounds_ = 0;
  base::TimePoint last_https_{};
};

}  // namespace kestramar::mesh
