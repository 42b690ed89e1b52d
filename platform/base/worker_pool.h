#pragma once
// A fixed set of threads for blocking work (SQLite, password hashing,
// outbound HTTP), so that network threads never block.
//
// Jobs run in submission order on the first free thread. The queue is
// bounded: when it is full, Submit makes the calling thread wait for room
// (a job submitted by one of the pool's own workers goes in line past the
// bound instead, so jobs that submit jobs never deadlock), and Queue, the
// door of coroutines (see platform/base/offload.h), puts the job in line for
// room without blocking anyone. Stop() (also run by the destructor) lets the
// queued jobs finish and joins the threads; it may be called from one of the
// pool's own jobs, and the pool may even be destroyed from one. Jobs
// submitted after Stop() run on the submitting thread, so nothing submitted
// is ever lost.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestramar::base {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;
  static constexpr std::size_t kDefaultQueueCapacity = 4096;

  // `threads` of 0 means one per processor, at least 2. `queue_capacity` of
  // 0 means the default.
  explicit WorkerPool(unsigned threads = 0, std::size_t queue_capacity = kDefaultQueueCapacity);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void Submit(Job job);
  // Never blocks: queues `job`, or puts it in line for room when the queue
  // is full. Once the pool is stopping it returns false and leaves `job` as
  // it was.
  [[nodiscard]] bool Queue(Job&& job);

  void Stop();

  std::size_t size() const { return threads_.size(); }
  std::size_t capacity() const;

  struct Stats {
    std::size_t queued = 0;            // jobs in the queue now
    std::size_t waiting_for_room = 0;  // jobs in line for room now
    std::uint64_t started = 0;         // jobs begun so far
    // How long begun jobs waited between submission and start.
    std::chrono::nanoseconds total_wait{0};
    std::chrono::nanoseconds max_wait{0};
  };
  Stats GetStats() const;

 private:
  struct Shared;
  static void Loop(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace kestramar::base
