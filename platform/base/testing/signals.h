#pragma once
// Tests only: counts what other threads signal (a round ended, a write
// waits), for tests that wait for the n-th time. The wait's limit only
// stops a broken run. Header-only, so that it links into no production
// target.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestramar::base::testutil {

class Signals {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // False when fewer than `n` came within a minute.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace kestramar::base::testutil
