#pragma once
// An injectable clock: components take a Clock so that tests run in virtual
// time. A clock tells the time and runs timers: After(d, fn) runs `fn` once,
// `d` from now, unless the returned Timer is cancelled or dropped first.
//
// SystemClock runs its timers on a timer thread of its own, started by the
// first After and joined by the destructor (timers still armed then never
// run). Callbacks run one at a time on that thread, so they must be short:
// post real work to an executor or a pool. Its timers count steady time, so
// a change of the wall clock does not move them.
//
// ManualClock runs due timers on the thread that calls Advance or Set, in
// due order, and never early: while a callback runs, Now() is its due time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/timer.h"

namespace kestramar::base {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs `fn` once, `d` from now (at once for a zero or negative `d`, on the
  // clock's timer thread or at the next Advance). Dropping the Timer cancels.
  [[nodiscard]] virtual Timer After(std::chrono::nanoseconds d, std::move_only_function<void()> fn) const = 0;
};

class SystemClock final : public Clock {
 public:
  SystemClock() = default;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;
  ~SystemClock() override;

  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  [[nodiscard]] Timer After(std::chrono::nanoseconds d, std::move_only_function<void()> fn) const override;
  // How many timers are armed and not yet run, cancelled or dropped (none
  // before the first After): lets a benchmark see what a component keeps
  // scheduled.
  std::size_t ArmedTimers() const;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<TimerQueue> queue_;  // created with the thread
  mutable std::thread thread_;
};

// A clock that moves only when told to. Advance and Set are for one thread
// at a time; Now and After may be called from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start)
      : now_(start.time_since_epoch().count()), queue_(std::make_shared<TimerQueue>()) {}
  TimePoint Now() const override { return TimePoint(TimePoint::duration(now_.load())); }
  [[nodiscard]] Timer After(std::chrono::nanoseconds d, std::move_only_function<void()> fn) const override;

  // Moves to `t` (never backwards for timers: those due by `t` run first).
  void Set(TimePoint t);
  // Moves forward by `d`, running every timer due by then in due order.
  void Advance(std::chrono::nanoseconds d);
  // How many timers are armed: lets a test wait until a component has
  // scheduled its next step before advancing.
  std::size_t ArmedTimers() const { return queue_->Armed(); }
  // Blocks until at least `n` timers are armed (woken by each arming), or
  // `limit` of real time has passed (then false).
  bool WaitArmedTimers(std::size_t n, std::chrono::nanoseconds limit) const { return queue_->WaitArmed(n, limit); }

 private:
  std::atomic<TimePoint::rep> now_;
  std::shared_ptr<TimerQueue> queue_;
};

inline std::int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline TimePoint FromUnixMillis(std::int64_t ms) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace kestramar::base
