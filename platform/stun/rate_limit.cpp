#include "platform/stun/rate_limit.h"

#include <algorithm>

namespace kestramar::stun {

SourceRateLimiter::SourceRateLimiter(RateLimitOptions options) : opts_(options) {
  buckets_.reserve(opts_.max_sources);
}

bool SourceRateLimiter::Allow(const netip::Addr& source, base::TimePoint now) {
  if (now - last_sweep_ >= opts_.sweep_every) Sweep(now);
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= opts_.max_sources && !by_age_.empty()) {
      buckets_.erase(by_age_.back());
      by_age_.pop_back();
      ++evicted_;
    }
    by_age_.push_front(source);
    it = buckets_.emplace(source, Bucket{opts_.burst, now, by_age_.begin()}).first;
  } else {
    Bucket& b = it->second;
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(opts_.burst, b.tokens + std::max(0.0, elapsed) * opts_.per_second);
    b.last = now;
    by_age_.splice(by_age_.begin(), by_age_, b.age);
  }
  Bucket& b = it->second;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void SourceRateLimiter::Sweep(base::TimePoint now) {
  last_sweep_ = now;
  const auto refill = std::chrono::duration<double>(opts_.burst / opts_.per_second);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (now - it->second.last >= refill) {
      by_age_.erase(it->second.age);
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kestramar::stun
