#include "internal/core/limiter.h"

namespace kestramar::core {

bool limiter::allow(std::string_view key, base::TimePoint now) {
  std::lock_guard lock(mu_);
  if (attempts_.size() > kMaxKeys) attempts_.clear();
  auto it = attempts_.find(key);
  if (it == attempts_.end()) it = attempts_.emplace(std::string(key), std::deque<base::TimePoint>{}).first;
  auto& times = it->second;
  const base::TimePoint cutoff = now - window_;
  std::erase_if(times, [&](base::TimePoint t) { return t <= cutoff; });
  if (times.size() >= max_) return false;
  times.push_back(now);
  return true;
}

}  // namespace kestramar::core
