#include "platform/base/clock.h"

#include <algorithm>
#include <type_traits>

namespace kestramar::base {

static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>,
              "manual timers count the clock's own nanoseconds");

namespace {
template <class D>
std::int64_t Nanos(D d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}
}  // namespace

SystemClock::~SystemClock() {
  std::lock_guard lock(mu_);
  if (!queue_) return;
  queue_->Shutdown();
  // A callback may drop the last owner of its own clock: the serving loop
  // holds its own reference to the queue and ends by itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

Timer SystemClock::After(std::chrono::nanoseconds d, std::move_only_function<void()> fn) const {
  std::shared_ptr<TimerQueue> queue;
  {
    std::lock_guard lock(mu_);
    if (!queue_) {
      queue_ = std::make_shared<TimerQueue>();
      thread_ = std::thread([q = queue_] { q->ServeSteady(); });
    }
    queue = queue_;
  }
  const auto due = Nanos(std::chrono::steady_clock::now().time_since_epoch()) + std::max<std::int64_t>(0, Nanos(d));
  return queue->Arm(due, std::move(fn));
}

std::size_t SystemClock::ArmedTimers() const {
  std::lock_guard lock(mu_);
  return queue_ ? queue_->Armed() : 0;
}

Timer ManualClock::After(std::chrono::nanoseconds d, std::move_only_function<void()> fn) const {
  return queue_->Arm(now_.load() + std::max<std::int64_t>(0, Nanos(d)), std::move(fn));
}

void ManualClock::Set(TimePoint t) {
  const TimePoint::rep target = t.time_since_epoch().count();
  while (queue_->RunNextDue(target, [this](std::int64_t due) {
    if (due > now_.load()) now_.store(due);
  })) {
  }
  now_.store(target);
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  Set(Now() + std::chrono::duration_cast<TimePoint::duration>(d));
}

}  // namespace kestramar::base
