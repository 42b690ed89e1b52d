#pragma once
// A bounded count of things in progress that others can wait on, for
// example until every query has ended.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestramar::base {

class WatchedCount {
 public:
  // Adds one unless the count is already `max`; says whether it did.
  bool TryAdd(std::size_t max) {
    {
      std::lock_guard lock(mu_);
      if (n_ >= max) return false;
      ++n_;
    }
    changed_.notify_all();
    return true;
  }
  void Sub() {
    {
      std::lock_guard lock(mu_);
      --n_;
    }
    changed_.notify_all();
  }
  std::size_t Load() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  // Waits until the count is `n`, for at most `limit`; says whether it is.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return n_ == n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::size_t n_ = 0;
};

}  // namespace kestramar::base
