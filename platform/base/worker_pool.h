#pragma once
// A fixed set of threads for blocking work (SQLite, password hashing,
// outbound HTTP), so that network threads never block.
//
// Jobs run in submission order on the first free thread. The queue is
// bounded: when it is full, Submit makes the calling thread wait for room
// (a job submitted by one of the pool's own workers goes in line past the
// bound instead, so jobs that submit jobs never deadlock), and Queue, the
// door of coroutines (see platform/base/offload.h), puts the job in line for
// room without blocking anyone. A worker that has run a job stays awake for
// up to 20 microseconds (less when jobs come sparsely) looking for the next
// one before it sleeps, so that a caller submitting job after job does not
// wait for a wake-up each time; an idle pool sleeps. Stop() (also run by
// the destructor) lets the queued jobs finish and joins the threads; it may
// be called from one of the pool's own jobs, and the pool may even be
// destroyed from one. Jobs submitted after Stop() run on the submitting
// thread, so nothing submitted is ever lost.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestramar::base {

namespace internal {
struct OffloadDoor;
}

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

  // Offload's door (platform/base/offload.cpp), for a job whose caller
  // waits for it.
  friend struct internal::OffloadDoor;
  // Queues `job` as Queue does and counts a waiting caller until
  // Resumed(); null when the pool is stopping. The pool's state it returns
  // outlives the pool as long as the caller holds it. `soon` tells whether
  // the job is likely to be over within kSoon: no other caller waits, a
  // worker that is awake takes it and the work recorded lately was short.
  // The pool then wakes no sleeping worker for it, so the caller may watch
  // that long for the result without sleeping, and neither thread pays for
  // a wake-up; but the caller must call Hurry() if the job has not started
  // by then (the worker that is awake may have lost its processor).
  [[nodiscard]] std::shared_ptr<Shared> QueueAwaited(Job&& job, bool& soon);
  static constexpr std::chrono::nanoseconds kSoon = std::chrono::microseconds(5);
  // Wakes a sleeping worker if jobs are queued.
  static void Hurry(Shared& shared);
  static void Resumed(Shared& shared);
  // Called from a running job: adds how long its work ran to the average
  // that `soon` reads. Does nothing on other threads.
  static void RecordWork(std::chrono::nanoseconds ran);

  std::shared_ptr<Shared> shared_;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace kestramar::base
