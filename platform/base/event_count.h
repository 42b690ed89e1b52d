#pragma once
// A count of things that happened, which a test can wait on reaching a
// value.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestramar::base {

class EventCount {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    changed_.notify_all();
  }
  std::uint64_t Load() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  // Waits until the count is at least `n`, for at most `limit`.
  bool WaitFor(std::uint64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::uint64_t n_ = 0;
};

}  // namespace kestramar::base
