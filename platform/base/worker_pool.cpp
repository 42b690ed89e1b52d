#include "platform/base/worker_pool.h"
#include "platform/base/cpus.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

namespace kestramar::base {

namespace {
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The state the workers share. Each worker holds a reference, so a worker
// that destroyed the pool from inside a job can still finish its loop.
struct WorkerPool::Shared {
  struct Item {
    Job job;
    std::int64_t since;  // when it was submitted, steady nanoseconds
  };

  explicit Shared(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  mutable std::mutex mu;
  std::condition_variable work;  // a job is queued, or the pool is stopping
  std::condition_variable room;  // the queue has room, or the pool is stopping
  std::deque<Item> jobs;
  std::deque<Item> waiting;      // in line for room
  bool stopping = false;
  int room_waiters = 0;
  Stats stats;

  // Moves jobs in line into the queue while there is room.
  void Admit() {
    while (!waiting.empty() && jobs.size() < capacity) {
      jobs.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
  }
};

namespace {
thread_local const void* tl_worker_of = nullptr;
}

WorkerPool::WorkerPool(unsigned threads, std::size_t queue_capacity)
    : shared_(std::make_shared<Shared>(queue_capacity == 0 ? kDefaultQueueCapacity : queue_capacity)) {
  if (threads == 0) threads = std::max(2u, UsableCpus());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([s = shared_] { Loop(s); });
}

WorkerPool::~WorkerPool() {
  Stop();
  // Stop() joined every thread but the calling one; when that is one of our
  // workers (a job destroyed its pool), it finishes its loop on its own.
  std::lock_guard lock(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

void WorkerPool::Submit(Job job) {
  {
    std::unique_lock lock(shared_->mu);
    if (tl_worker_of != shared_.get()) {
      ++shared_->room_waiters;
      shared_->room.wait(lock, [&] { return shared_->stopping || shared_->jobs.size() < shared_->capacity; });
      --shared_->room_waiters;
    }
    if (!shared_->stopping) {
      auto& line = shared_->jobs.size() < shared_->capacity ? shared_->jobs : shared_->waiting;
      line.push_back({std::move(job), SteadyNanos()});
      // Under the lock: once it is released the job may run and even
      // destroy this pool, so nothing here may be touched after.
      shared_->work.notify_one();
      return;
    }
  }
  job();
}

bool WorkerPool::Queue(Job&& job) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) return false;
    auto& line = shared_->jobs.size() < shared_->capacity ? shared_->jobs : shared_->waiting;
    line.push_back({std::move(job), SteadyNanos()});
    shared_->work.notify_one();  // under the lock, as in Submit
  }
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->work.notify_all();
  shared_->room.notify_all();
  // Every call joins what is still joinable, so a Stop() from a worker
  // (which cannot join itself) is completed by a later one or the
  // destructor.
  std::lock_guard lock(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

std::size_t WorkerPool::capacity() const { return shared_->capacity; }

WorkerPool::Stats WorkerPool::GetStats() const {
  std::lock_guard lock(shared_->mu);
  Stats s = shared_->stats;
  s.queued = shared_->jobs.size();
  s.waiting_for_room = shared_->waiting.size();
  return s;
}

void WorkerPool::Loop(std::shared_ptr<Shared> shared) {
  tl_worker_of = shared.get();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(shared->mu);
      shared->work.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
      if (shared->jobs.empty()) break;
      Shared::Item item = std::move(shared->jobs.front());
      shared->jobs.pop_front();
      shared->Admit();
      const auto waited = std::chrono::nanoseconds(SteadyNanos() - item.since);
      ++shared->stats.started;
      shared->stats.total_wait += waited;
      shared->stats.max_wait = std::max(shared->stats.max_wait, waited);
      if (shared->room_waiters > 0) shared->room.notify_one();
      job = std::move(item.job);
    }
    job();
  }
  tl_worker_of = nullptr;
}

}  // namespace kestramar::base
