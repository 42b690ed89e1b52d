#pragma once
// Waiting on a condition variable until a predicate holds or a context ends,
// woken by the context's cancellation (and at its deadline) rather than by
// polling.
//
//   ContextWait wait(ctx, mu_, cv_);      // before the lock is taken
//   std::unique_lock lock(mu_);
//   if (!wait.Until(lock, [&] { return ready_; })) {
//     lock.unlock();
//     return base::Fail(wait.Failure());  // without the lock
//   }
//
// The cancellation callback takes `mu` to notify, so the ContextWait must be
// created before the lock is taken (a context that has ended already runs
// it at once) and outlive the lock (its destruction waits for a callback
// under way, which may be waiting for `mu`). The context is never asked
// whether it is done while `mu` is held: for a deadline without a clock the
// asking ends it, which runs the callback on the asking thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/base/context.h"

namespace kestramar::db {

class ContextWait {
 public:
  ContextWait(const base::Context& ctx, std::mutex& mu, std::condition_variable& cv)
      : ctx_(ctx), mu_(mu), cv_(cv), deadline_(ctx.Deadline()), registration_(ctx.OnCancel([this] {
          std::lock_guard lock(mu_);
          ended_ = true;
          cv_.notify_all();
        })) {}
  ContextWait(const ContextWait&) = delete;
  ContextWait& operator=(const ContextWait&) = delete;

  // Waits with `lock` (on `mu`) held until `ready()`, or until the context
  // ends; true when `ready()` holds.
  template <class Ready>
  bool Until(std::unique_lock<std::mutex>& lock, Ready ready) {
    auto stop = [&] { return ended_ || ready(); };
    if (deadline_ && !cv_.wait_until(lock, *deadline_, stop)) {
      // The deadline has passed by the steady clock. A deadline the
      // context only notices when asked ends it now; one armed on a
      // clock's timer ends it when that timer fires, through the callback.
      lock.unlock();
      const bool done = ctx_.Done();
      lock.lock();
      if (done) return ready();
    }
    cv_.wait(lock, stop);
    return ready();
  }

  // Waits as Until does, but also gives up at `at` (by the steady clock): a
  // pause rather than a wait. False when the context ended first.
  template <class Ready>
  bool PauseUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point at, Ready ready) {
    cv_.wait_until(lock, at, [&] { return ended_ || ready(); });
    return !ended_;
  }

  // The context's failure once Until has returned false; call it without
  // the lock.
  base::Failure Failure() const {
    if (auto err = ctx_.Err()) return *err;
    return base::Failure::Of(base::kCanceled);
  }

 private:
  const base::Context& ctx_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  const std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool ended_ = false;  // guarded by mu_
  base::Context::Registration registration_;
};

}  // namespace kestramar::db
