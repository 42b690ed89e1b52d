/*
 * Spaces out pending changes: Take accepts one only when gap_ has passed since the last, and Wait
 * tells how long until it would, or nothing if none is pending.
 */
#include "cmd/kestramard/change_gate.h"

#include <algorithm>

namespace kestramar::cmd {

bool ChangeGate::Take(Clock::time_point now) {
  if (!pending_ || (last_ && now - *last_ < gap_)) return false;
  pending_ = false;
  last_ = now;
  return true;
}

std::optional<std::chrono::nanoseconds> ChangeGate::Wait(Clock::time_point now) const {
  if (!pending_) return std::nullopt;
  if (!last_) return std::chrono::nanoseconds(0);
  // Once the gap has passed the difference is negative, so it is raised to zero.
  return std::max(std::chrono::nanoseconds(0), *last_ + gap_ - now);
}

}  // namespace kestramar::cmd
