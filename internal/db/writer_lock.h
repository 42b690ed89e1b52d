#pragma once
// The writer connection's lock: one holder at a time; a waiter waits until
// the holder releases it or the waiter's context ends, woken by either
// without polling. LockFirst goes ahead of every Lock waiting or arriving
// meanwhile, so that back-to-back writers cannot keep the checkpointer out.

#include <condition_variable>
#include <mutex>

#include "internal/db/context_wait.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::db {

class WriterLock {
 public:
  // Takes the lock once it is free and no LockFirst waits; fails with the
  // context's failure when it ends first.
  base::Status Lock(const base::Context& ctx) { return Take(ctx, false); }
  // Takes the lock as soon as the holder releases it.
  base::Status LockFirst(const base::Context& ctx) { return Take(ctx, true); }
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // Waiters wait for different things (free, or free of LockFirst).
    cv_.notify_all();
  }

  // For std::lock_guard: waits without end.
  void lock() { base::IgnoreFailure(Lock(base::Context::Background()), "the background context never ends"); }
  void unlock() { Unlock(); }

 private:
  base::Status Take(const base::Context& ctx, bool first) {
    // Free: taken without a registration with the context, which only a
    // wait needs (a context that has ended takes a free lock too).
    {
      std::lock_guard lock(mu_);
      if (!held_ && (first || first_waiting_ == 0)) {
        held_ = true;
        return base::Ok();
      }
    }
    ContextWait wait(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    if (first) ++first_waiting_;
    const bool taken = wait.Until(lock, [&] { return !held_ && (first || first_waiting_ == 0); });
    if (first) --first_waiting_;
    if (taken) {
      held_ = true;
      return base::Ok();
    }
    // A Lock may have been held back only by this LockFirst.
    if (first) cv_.notify_all();
    lock.unlock();
    return base::Fail(wait.Failure());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int first_waiting_ = 0;  // LockFirst callers waiting
};

}  // namespace kestramar::db
