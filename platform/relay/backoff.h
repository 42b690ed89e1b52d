#pragma once
// Reconnection delays: from `first`, doubling up to `max`, each spread by
// ±20 % so that clients cut off together do not return together.

#include <algorithm>
#include <chrono>
#include <functional>

namespace kestramar::relay {

class Backoff {
 public:
  // `unit` gives a number in [0, 1); the spread is (unit() * 2 - 1) * 20 %.
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max, std::function<double()> unit)
      : first_(first), max_(max), next_(first), unit_(std::move(unit)) {}

  std::chrono::milliseconds Next() {
    const auto base = next_;
    next_ = std::min(max_, next_ * 2);
    const double spread = (unit_() * 2 - 1) * 0.2;
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * (1 + spread)));
  }
  void Reset() { next_ = first_; }

 private:
  std::chrono::milliseconds first_, max_, next_;
  std::function<double()> unit_;
};

}  // namespace kestramar::relay
