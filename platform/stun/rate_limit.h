#pragma once
// Replies per source address: a token bucket for each source (a rate and a
// burst), in a table of bounded size that drops the source heard from
// longest ago when a new one arrives, and forgets sources whose buckets have
// refilled, in a pass at most once per sweep interval. Not thread-safe:
// one server loop owns it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "platform/base/clock.h"
#include "platform/netip/netip.h"

namespace kestramar::stun {

struct RateLimitOptions {
  double per_second = 50;
  double burst = 100;
  std::size_t max_sources = 16384;
  std::chrono::nanoseconds sweep_every = std::chrono::seconds(30);
};

class SourceRateLimiter {
 public:
  explicit SourceRateLimiter(RateLimitOptions options = {});

  // Whether `source` may have one more reply at `now` (taking its token).
  bool Allow(const netip::Addr& source, base::TimePoint now);

  std::size_t Sources() const { return buckets_.size(); }
  // Sources dropped to make room for new ones.
  std::uint64_t Evicted() const { return evicted_; }

 private:
  struct Bucket {
    double tokens;
    base::TimePoint last;
    std::list<netip::Addr>::iterator age;  // position in by_age_, newest first
  };
  void Sweep(base::TimePoint now);

  RateLimitOptions opts_;
  std::unordered_map<netip::Addr, Bucket> buckets_;
  std::list<netip::Addr> by_age_;
  base::TimePoint last_sweep_{};
  std::uint64_t evicted_ = 0;
};

}  // namespace kestramar::stun
