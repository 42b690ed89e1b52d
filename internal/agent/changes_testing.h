#pragma once
// Tests only: a signal to wait on for a condition about an agent.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestramar::agent {

// A signal a test waits on for a condition: whoever changes something the
// condition reads (the agent through its hooks, a scripted server, a fake)
// notifies it, and the waiter looks again.
class Changes {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++gen_;
    }
    cv_.notify_all();
  }
  // Until `pred` holds, or `limit` of real time has passed; the predicate
  // runs without this lock, so it may take the agent's.
  template <class P>
  bool WaitUntil(P pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mu_);
        seen = gen_;
      }
      if (pred()) return true;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [&] { return gen_ != seen; })) return pred();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t gen_ = 0;
};

}  // namespace kestramar::agent
