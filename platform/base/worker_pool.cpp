#include "platform/base/worker_pool.h"
#include "platform/base/cpus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>

namespace kestramar::base {

namespace {
// How long a worker that has run a job looks for the next one before it
// sleeps. Each worker adapts within these bounds: after a spin that found
// work it spins the longest time again, after one that did not it halves
// its time, so a steady stream of jobs (a coroutine's round trips, well
// under the upper bound) finds it awake while a sparse one costs little
// more than sleeping would. Every kProbeEvery-th spin is a long one: a
// caller that had to sleep (its worker lost its processor, say) comes back
// only after a wake-up, later than a short spin lasts, and without the
// probe the pair would stay in that slow rhythm.
constexpr std::int64_t kMaxSpinNs = 20'000;
constexpr std::int64_t kMinSpinNs = 2'000;
constexpr unsigned kProbeEvery = 16;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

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
  // Workers looking for work without sleeping (see Spin), at most
  // max_spinning at a time; changed under `mu`.
  std::size_t spinning = 0;
  std::size_t max_spinning = 1;
  // Counts submissions and the stop, so that a spinning worker sees either
  // without taking the lock.
  std::atomic<std::uint64_t> events{0};
  Stats stats;

  // Offloaded jobs whose callers have not gone on yet.
  std::atomic<std::size_t> awaited{0};
  // A moving average of how long offloaded work ran, in nanoseconds.
  std::atomic<std::int64_t> recent_work{0};

  // Puts a job in line and wakes a worker for it. With `may_leave` it leaves
  // the job to a spinning worker when there is one, and returns true; that
  // worker may have lost its processor, so the caller then wakes one itself
  // (Hurry) if the job has not started soon. Called under `mu`.
  bool Push(Job&& job, bool may_leave) {
    auto& line = jobs.size() < capacity ? jobs : waiting;
    line.push_back({std::move(job), SteadyNanos()});
    events.fetch_add(1, std::memory_order_release);
    if (may_leave && jobs.size() + waiting.size() <= spinning) return true;
    // Under the lock: once it is released the job may run and even destroy
    // the pool, so nothing may be touched after.
    work.notify_one();
    return false;
  }

  // Waits for a submission or the stop without sleeping, for at most
  // `for_ns`; true when one came. A worker that has just finished a job
  // does this before it sleeps: a caller that submits one job after another
  // (a coroutine awaiting each in turn) then finds it awake, and neither
  // side pays for a wake-up. Bounded, so an idle pool costs no processor
  // time.
  bool Spin(std::uint64_t seen, std::int64_t for_ns) const {
    const auto deadline = SteadyNanos() + for_ns;
    for (unsigned i = 1;; ++i) {
      if (events.load(std::memory_order_acquire) != seen) return true;
      CpuRelax();
      if (i % 64 == 0) {
        if (SteadyNanos() >= deadline) return false;
        std::this_thread::yield();
      }
    }
  }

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
thread_local std::int64_t tl_work_ran = -1;  // what the running job recorded
}

WorkerPool::WorkerPool(unsigned threads, std::size_t queue_capacity)
    : shared_(std::make_shared<Shared>(queue_capacity == 0 ? kDefaultQueueCapacity : queue_capacity)) {
  if (threads == 0) threads = std::max(2u, UsableCpus());
  shared_->max_spinning = std::max(1u, threads / 2);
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
      shared_->Push(std::move(job), false);
      return;
    }
  }
  job();
}

bool WorkerPool::Queue(Job&& job) {
  std::lock_guard lock(shared_->mu);
  if (shared_->stopping) return false;
  shared_->Push(std::move(job), false);
  return true;
}

std::shared_ptr<WorkerPool::Shared> WorkerPool::QueueAwaited(Job&& job, bool& soon) {
  std::lock_guard lock(shared_->mu);
  if (shared_->stopping) return nullptr;
  // Only for a lone caller: while others wait too, their results come back
  // to the threads of their executors, which a caller watching for its own
  // result would hold up.
  const bool quick = shared_->awaited.load(std::memory_order_relaxed) == 0 &&
                     shared_->recent_work.load(std::memory_order_relaxed) < kSoon.count() / 2;
  shared_->awaited.fetch_add(1, std::memory_order_relaxed);
  soon = shared_->Push(std::move(job), quick);
  return shared_;
}

void WorkerPool::Hurry(Shared& shared) {
  std::lock_guard lock(shared.mu);
  if (!shared.jobs.empty()) shared.work.notify_one();
}

void WorkerPool::Resumed(Shared& shared) { shared.awaited.fetch_sub(1, std::memory_order_relaxed); }

void WorkerPool::Stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    shared_->events.fetch_add(1, std::memory_order_release);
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

void WorkerPool::RecordWork(std::chrono::nanoseconds ran) {
  if (tl_worker_of) tl_work_ran = ran.count();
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
  bool may_spin = false;  // once per job run, so an idle worker sleeps
  std::int64_t spin_ns = kMaxSpinNs;
  unsigned spins = 0;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(shared->mu);
      if (may_spin && shared->jobs.empty() && !shared->stopping && shared->spinning < shared->max_spinning) {
        may_spin = false;
        ++shared->spinning;
        const auto seen = shared->events.load(std::memory_order_relaxed);
        lock.unlock();
        const bool probe = ++spins % kProbeEvery == 0;
        if (shared->Spin(seen, probe ? kMaxSpinNs : spin_ns)) {
          spin_ns = kMaxSpinNs;
        } else {
          spin_ns = std::max(kMinSpinNs, spin_ns / 2);
        }
        lock.lock();
        --shared->spinning;
      }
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
    tl_work_ran = -1;
    job();
    if (tl_work_ran >= 0) {
      // Racing updates may lose one another's sample; an estimate is all
      // this is.
      const auto old = shared->recent_work.load(std::memory_order_relaxed);
      shared->recent_work.store(old + (tl_work_ran - old) / 8, std::memory_order_relaxed);
    }
    may_spin = true;
  }
  tl_worker_of = nullptr;
}

}  // namespace kestramar::base
