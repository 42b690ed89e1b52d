#pragma once
// Folds a stream of changes into calls: the first change is called at
// once, later ones at most once per gap, the changes seen in between
// folded into one call at the end of the gap.

#include <chrono>
#include <optional>

namespace kestramar::cmd {

class ChangeGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChangeGate(std::chrono::nanoseconds gap) : gap_(gap) {}

  // A change was seen; its call is owed.
  void Changed() { pending_ = true; }
  // Whether the owed call is due at `now`; when it is, it counts as made.
  bool Take(Clock::time_point now);
  // How long after `now` the owed call is due (zero when it is due now);
  // empty when no call is owed.
  std::optional<std::chrono::nanoseconds> Wait(Clock::time_point now) const;

 private:
  std::chrono::nanoseconds gap_;
  std::optional<Clock::time_point> last_;  // the last call
  bool pending_ = false;
};

}  // namespace kestramar::cmd
