// The handshake rate limits of the shared WireGuard listener: a token
// bucket per source (an IPv4 address or an IPv6 /64) and one for the whole
// listener, checked before the MAC1 scan.

#include <algorithm>
#include <vector>

#include "internal/dataplane/wglisten.h"

namespace kestramar::dataplane {

bool tokenBucket::take(std::int64_t now, double rate, double burst) {
  if (last == 0) {
    tokens = burst;
  } else if (now > last) {
    tokens = std::min(burst, tokens + rate * (static_cast<double>(now - last) / 1e9));
  }
  last = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

netip::Addr sourceKey(const netip::Addr& a) {
  if (!a.Is6()) return a;
  auto b = a.As16();
  std::fill(b.begin() + 8, b.end(), 0);
  return netip::Addr::V6(b);
}

bool wgRateLimiter::allow(const netip::Addr& source, std::int64_t now, const wgLimits& lim) {
  std::lock_guard lock(mu_);
  const netip::Addr key = sourceKey(source);
  tokenBucket* b = nullptr;
  if (auto it = sources_.find(key); it != sources_.end()) {
    b = &it->second;
  } else if (sources_.size() < lim.maxSources) {
    b = &sources_[key];
  }
  if (b && !b->take(now, lim.sourceRate, lim.sourceBurst)) return false;
  return global_.take(now, lim.globalRate, lim.globalBurst);
}

void wgRateLimiter::sweep(std::int64_t now, const wgLimits& lim) {
  std::lock_guard lock(mu_);
  const auto quiet = static_cast<std::int64_t>(lim.sourceBurst / lim.sourceRate * 1e9);
  std::erase_if(sources_, [&](const auto& kv) { return kv.second.last < now - quiet; });
}

std::size_t wgRateLimiter::sources() const {
  std::lock_guard lock(mu_);
  return sources_.size();
}

}  // namespace kestramar::dataplane
