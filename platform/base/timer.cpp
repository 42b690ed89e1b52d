#include "platform/base/timer.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kestramar::base {

namespace {
constexpr std::size_t kNotQueued = std::numeric_limits<std::size_t>::max();
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kAwake = std::numeric_limits<std::int64_t>::min();

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// One armed callback. Two references: the queue's (while armed or running)
// and the handle's (until it is dropped or detached).
struct TimerEntry {
  enum class State : std::uint8_t { kArmed, kRunning, kDone };

  std::move_only_function<void()> fn;
  std::int64_t due = 0;
  std::uint64_t seq = 0;
  std::size_t index = kNotQueued;
  std::atomic<std::uint32_t> refs{2};
  State state = State::kArmed;
  std::thread::id runner;
};

struct TimerQueue::Impl {
  mutable std::mutex mu;
  std::condition_variable wake;      // the serving thread sleeps on it
  std::condition_variable finished;  // Cancel waits here for a running callback
  std::condition_variable armed;     // WaitArmed waits here for new timers
  std::vector<TimerEntry*> heap;     // a binary min-heap by (due, seq)
  std::uint64_t next_seq = 0;
  std::int64_t sleeping_until = kAwake;  // when the serving thread will look next
  int cancel_waiters = 0;
  bool shut = false;

  static bool Before(const TimerEntry* a, const TimerEntry* b) {
    return a->due != b->due ? a->due < b->due : a->seq < b->seq;
  }
  void Place(std::size_t i, TimerEntry* e) {
    heap[i] = e;
    e->index = i;
  }
  void SiftUp(std::size_t i) {
    TimerEntry* e = heap[i];
    while (i > 0) {
      std::size_t parent = (i - 1) / 2;
      if (!Before(e, heap[parent])) break;
      Place(i, heap[parent]);
      i = parent;
    }
    Place(i, e);
  }
  void SiftDown(std::size_t i) {
    TimerEntry* e = heap[i];
    const std::size_t n = heap.size();
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && Before(heap[child + 1], heap[child])) ++child;
      if (!Before(heap[child], e)) break;
      Place(i, heap[child]);
      i = child;
    }
    Place(i, e);
  }
  void Remove(TimerEntry* e) {
    const std::size_t i = e->index;
    TimerEntry* last = heap.back();
    heap.pop_back();
    e->index = kNotQueued;
    if (last == e) return;
    Place(i, last);
    SiftDown(i);
    SiftUp(last->index);
  }

  // Takes the earliest entry off the heap and marks it running.
  TimerEntry* PopForRun() {
    TimerEntry* e = heap.front();
    Remove(e);
    e->state = TimerEntry::State::kRunning;
    e->runner = std::this_thread::get_id();
    return e;
  }
};

void TimerQueue::Unref(TimerEntry* entry) {
  if (entry->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete entry;
}

TimerQueue::TimerQueue() : impl_(std::make_unique<Impl>()) {}

TimerQueue::~TimerQueue() { Shutdown(); }

Timer TimerQueue::Arm(std::int64_t due, std::move_only_function<void()> fn) {
  auto* e = new TimerEntry;
  e->due = due;
  bool notify = false;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->shut) {
      e->fn = std::move(fn);
      e->seq = impl_->next_seq++;
      impl_->heap.push_back(e);
      impl_->SiftUp(impl_->heap.size() - 1);
      notify = e->index == 0 && due < impl_->sleeping_until;
    } else {
      e->state = TimerEntry::State::kDone;
      e->refs.store(1, std::memory_order_relaxed);
    }
  }
  if (notify) impl_->wake.notify_one();
  impl_->armed.notify_all();
  return Timer(shared_from_this(), e);
}

namespace {
// Marks a run finished even when the callback throws.
struct RunFinisher {
  std::mutex& mu;
  std::condition_variable& finished;
  int& waiters;
  TimerEntry* e;
  ~RunFinisher() {
    e->fn = nullptr;
    std::lock_guard lock(mu);
    e->state = TimerEntry::State::kDone;
    if (waiters > 0) finished.notify_all();
  }
};
}  // namespace

bool TimerQueue::RunNextDue(std::int64_t limit, const std::function<void(std::int64_t)>& before_run) {
  TimerEntry* e = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->heap.empty() || impl_->heap.front()->due > limit) return false;
    e = impl_->PopForRun();
  }
  {
    RunFinisher finish{impl_->mu, impl_->finished, impl_->cancel_waiters, e};
    if (before_run) before_run(e->due);
    e->fn();
  }
  Unref(e);
  return true;
}

void TimerQueue::ServeSteady() {
  std::unique_lock lock(impl_->mu);
  while (!impl_->shut) {
    if (impl_->heap.empty()) {
      impl_->sleeping_until = kNever;
      impl_->wake.wait(lock);
      impl_->sleeping_until = kAwake;
      continue;
    }
    const std::int64_t due = impl_->heap.front()->due;
    if (due > SteadyNanos()) {
      impl_->sleeping_until = due;
      impl_->wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
      impl_->sleeping_until = kAwake;
      continue;
    }
    TimerEntry* e = impl_->PopForRun();
    lock.unlock();
    {
      RunFinisher finish{impl_->mu, impl_->finished, impl_->cancel_waiters, e};
      e->fn();
    }
    Unref(e);
    lock.lock();
  }
}

void TimerQueue::Shutdown() {
  std::vector<TimerEntry*> dropped;
  std::vector<std::move_only_function<void()>> fns;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shut = true;
    dropped.swap(impl_->heap);
    // Marked done under the same lock that empties the heap: a Cancel in
    // between would otherwise find an armed entry with no heap to take it
    // from.
    fns.reserve(dropped.size());
    for (TimerEntry* e : dropped) {
      e->index = kNotQueued;
      e->state = TimerEntry::State::kDone;
      fns.push_back(std::move(e->fn));
    }
  }
  impl_->wake.notify_all();
  fns.clear();  // outside the lock: a callback's captures may cancel timers
  for (TimerEntry* e : dropped) Unref(e);
}

std::size_t TimerQueue::Armed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heap.size();
}

bool TimerQueue::WaitArmed(std::size_t n, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->armed.wait_for(lock, limit, [&] { return impl_->heap.size() >= n; });
}

bool TimerQueue::Cancel(TimerEntry* e) {
  std::move_only_function<void()> fn;
  {
    std::unique_lock lock(impl_->mu);
    switch (e->state) {
      case TimerEntry::State::kArmed:
        impl_->Remove(e);
        e->state = TimerEntry::State::kDone;
        fn = std::move(e->fn);
        break;
      case TimerEntry::State::kRunning:
        if (e->runner != std::this_thread::get_id()) {
          ++impl_->cancel_waiters;
          impl_->finished.wait(lock, [e] { return e->state != TimerEntry::State::kRunning; });
          --impl_->cancel_waiters;
        }
        return false;
      case TimerEntry::State::kDone:
        return false;
    }
  }
  fn = nullptr;
  Unref(e);  // the queue's reference
  return true;
}

bool TimerQueue::Pending(const TimerEntry* e) const {
  std::lock_guard lock(impl_->mu);
  return e->state == TimerEntry::State::kArmed;
}

Timer::Timer(Timer&& other) noexcept
    : queue_(std::move(other.queue_)), entry_(std::exchange(other.entry_, nullptr)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Release();
    queue_ = std::move(other.queue_);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

Timer::~Timer() { Release(); }

void Timer::Release() {
  if (!entry_) return;
  queue_->Cancel(entry_);
  TimerQueue::Unref(std::exchange(entry_, nullptr));
  queue_.reset();
}

bool Timer::Cancel() { return entry_ && queue_->Cancel(entry_); }

bool Timer::Pending() const { return entry_ && queue_->Pending(entry_); }

void Timer::Detach() {
  if (!entry_) return;
  TimerQueue::Unref(std::exchange(entry_, nullptr));
  queue_.reset();
}

}  // namespace kestramar::base
