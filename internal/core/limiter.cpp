#include "internal/core/limiter.h"

#include <algorithm>
#include <tuple>

#include "platform/unicode/unicode.h"

namespace kestramar::core {
namespace {

std::string Join(std::string_view a, std::string_view sep, std::string_view b) {
  std::string out;
  out.reserve(a.size() + sep.size() + b.size());
  out.append(a).append(sep).append(b);
  return out;
}

// The first time of `times` (oldest first) that is after `cutoff`. Most
// calls find nothing to forget and look at the first time only.
auto FirstLive(const std::vector<base::TimePoint>& times, base::TimePoint cutoff) {
  if (times.empty() || times.front() > cutoff) return times.begin();
  return std::upper_bound(times.begin(), times.end(), cutoff);
}

}  // namespace

bool limiter::allow(std::string_view key, base::TimePoint now) {
  const base::TimePoint cutoff = now - window_;
  std::lock_guard lock(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) {
    // A limit of no attempts admits nothing and so has nothing to keep.
    if (max_ <= 0) return false;
    it = attempts_.emplace(std::string(key), Times{}).first;
    it->second.push_back(now);
    if (attempts_.size() > kMaxKeys) sweep(cutoff);
    return true;
  }
  Times& times = it->second;
  times.erase(times.begin(), FirstLive(times, cutoff));
  if (static_cast<std::int64_t>(times.size()) >= max_) return false;
  // Callers that read the clock before another one took the lock arrive
  // slightly out of order; the list stays sorted.
  if (times.empty() || times.back() <= now) {
    times.push_back(now);
  } else {
    times.insert(std::upper_bound(times.begin(), times.end(), now), now);
  }
  return true;
}

bool limiter::full(std::string_view key, base::TimePoint now) {
  const base::TimePoint cutoff = now - window_;
  std::lock_guard lock(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return max_ <= 0;
  const Times& times = it->second;
  return times.end() - FirstLive(times, cutoff) >= max_;
}

std::size_t limiter::keys() {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

void limiter::sweep(base::TimePoint cutoff) {
  // Keys whose attempts have all left the window hold nothing that limits.
  std::erase_if(attempts_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
  if (attempts_.size() <= kSweepTarget) return;

  // Then the keys least used inside the window, the least recently used
  // first among equals. A key at the maximum counts at least `max_`, more
  // than any other, so it comes last.
  struct Candidate {
    std::int64_t live;
    base::TimePoint last;
    decltype(attempts_)::iterator it;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(attempts_.size());
  for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
    const Times& times = it->second;
    candidates.push_back({times.end() - FirstLive(times, cutoff), times.back(), it});
  }
  const std::size_t drop = attempts_.size() - kSweepTarget;
  auto order = [](const Candidate& a, const Candidate& b) {
    return std::tie(a.live, a.last) < std::tie(b.live, b.last);
  };
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(drop), candidates.end(),
                   order);
  for (std::size_t i = 0; i < drop; ++i) attempts_.erase(candidates[i].it);
}

std::string loginAddrKey(std::string_view addr) { return std::string(addr); }
std::string loginAddrEmailKey(std::string_view addr, std::string_view email) { return Join(addr, "|", email); }
std::string loginEmailKey(std::string_view email) { return std::string(email); }
std::string factorKey(std::string_view user_id) { return std::string(user_id); }
std::string passwordChangeKey(std::string_view user_id) { return Join("pwd", "|", user_id); }
std::string registrationKey(std::string_view addr) { return Join("reg", ":", addr); }
std::string adminLoginKey(std::string_view addr, std::string_view username) {
  return Join(addr, "|", unicode::ToLower(username));
}
std::string adminAddrKey(std::string_view addr) { return std::string(addr); }
std::string adminTOTPKey(std::string_view superadmin_id) { return Join("totp", "|", superadmin_id); }
std::string profileKey(std::string_view addr) { return Join("wgp", ":", addr); }

}  // namespace kestramar::core
