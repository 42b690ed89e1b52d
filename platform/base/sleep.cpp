#include "platform/base/sleep.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace kestramar::base {

namespace {

// What a waiting thread sleeps on. The cancel callback and the timer touch
// it only while their handles live, and both handles are dropped (which
// waits for a callback in flight) before it goes away.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void Wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }
};

Status Outcome(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

}  // namespace

Status SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  Waker w;
  auto reg = ctx.OnCancel([&w] { w.Wake(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  {
    std::unique_lock lock(w.mu);
    w.cv.wait_until(lock, until, [&] { return w.woken; });
  }
  return Outcome(ctx);
}

Status SleepFor(const Context& ctx, const Clock& clock, std::chrono::nanoseconds d) {
  Waker w;
  auto reg = ctx.OnCancel([&w] { w.Wake(); });
  Timer timer = clock.After(d, [&w] { w.Wake(); });
  {
    std::unique_lock lock(w.mu);
    // A deadline without a timer of its own is noticed by asking the context
    // once it has passed; one armed on a clock wakes us through `reg`.
    if (auto deadline = ctx.Deadline();
        deadline && !w.cv.wait_until(lock, *deadline, [&] { return w.woken; })) {
      lock.unlock();
      if (ctx.Done()) return Outcome(ctx);
      lock.lock();
    }
    w.cv.wait(lock, [&] { return w.woken; });
  }
  // Handles go before the waker (reverse order of declaration).
  return Outcome(ctx);
}

}  // namespace kestramar::base
