#pragma once
// Timers: one-shot callbacks that a Clock runs when their time comes.
//
// Clock::After arms a callback and returns a Timer, the handle that owns it.
// Destroying or cancelling the handle guarantees the callback will not start;
// if it is already running on another thread, Cancel waits until it has
// returned (as std::stop_callback does), so a callback never touches
// captures that are gone. A callback may cancel or drop its own handle.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestramar::base {

class TimerQueue;
struct TimerEntry;

class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Keeps the callback from running. True when it had not started; false
  // when it has run, is running or was cancelled before. Unless called from
  // the callback itself, the callback is not running once this returns.
  bool Cancel();
  // Whether the callback is still waiting for its time.
  bool Pending() const;
  // Lets the callback run when due although this handle goes away.
  void Detach();

 private:
  friend class TimerQueue;
  Timer(std::shared_ptr<TimerQueue> queue, TimerEntry* entry) : queue_(std::move(queue)), entry_(entry) {}
  void Release();

  std::shared_ptr<TimerQueue> queue_;
  TimerEntry* entry_ = nullptr;
};

// The armed callbacks of one clock, ordered by due time (nanoseconds in the
// clock's own time base; equal times run in the order they were armed). The
// clocks drive it: a timer thread for real time, Advance for virtual time.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Timer Arm(std::int64_t due, std::move_only_function<void()> fn);

  // Runs the earliest callback due at or before `limit`, calling
  // `before_run(due)` first; false when none is due.
  bool RunNextDue(std::int64_t limit, const std::function<void(std::int64_t)>& before_run);
  // Runs callbacks on the calling thread as steady time reaches them, until
  // Shutdown. The real-time clock's timer thread lives here.
  void ServeSteady();
  // Drops every armed callback unrun and ends ServeSteady; later Arm calls
  // return timers that never fire.
  void Shutdown();

  std::size_t Armed() const;
  // Blocks until at least `n` callbacks are armed, or `limit` of real time
  // has passed (then false).
  bool WaitArmed(std::size_t n, std::chrono::nanoseconds limit) const;

 private:
  friend class Timer;
  struct Impl;
  bool Cancel(TimerEntry* entry);
  bool Pending(const TimerEntry* entry) const;
  void Detach(TimerEntry* entry);
  static void Unref(TimerEntry* entry);

  std::unique_ptr<Impl> impl_;
};

}  // namespace kestramar::base
