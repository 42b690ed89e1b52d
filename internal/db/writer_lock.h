#pragma once
// The writer connection's lock: one holder at a time; a waiter waits until
// the holder releases it or the waiter's context ends, woken by either
// without polling.

#include <condition_variable>
#include <mutex>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::db {

class WriterLock {
 public:
  // Takes the lock; fails with the context's failure when it ends first.
  base::Status Lock(const base::Context& ctx) {
    // Registered before the lock is taken: an ended context runs the
    // callback at once, and the registration ends after the lock is left.
    auto woken = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
    if (held_) return base::Fail(*ctx.Err());
    held_ = true;
    return base::Ok();
  }
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

  // For std::lock_guard: waits without end.
  void lock() { (void)Lock(base::Context::Background()); }
  void unlock() { Unlock(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace kestramar::db
