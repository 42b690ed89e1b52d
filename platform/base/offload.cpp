#include "platform/base/offload.h"

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>

namespace kestramar::base {

namespace asio = boost::asio;

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Where the job and the awaiting coroutine meet. Whichever of the two gets
// there second goes on: the coroutine, when the job finished while its
// thread was still watching (kDone first); the job, which then posts the
// resumption, when the coroutine had given up watching (kSuspended first).
struct Meeting {
  enum Phase : int { kQueued, kDone, kSuspended };
  std::atomic<int> phase{kQueued};
  std::atomic<bool> started{false};
  std::exception_ptr thrown;
  std::move_only_function<void()> resume;  // set before the phase becomes kSuspended
};

// Waits without sleeping, at most `limit`, for the job to finish.
bool AwaitDone(const Meeting& m, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (m.phase.load(std::memory_order_acquire) == Meeting::kDone) return true;
    CpuRelax();
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

// What of the pool only this door uses.
struct internal::OffloadDoor {
  using Shared = WorkerPool::Shared;
  static std::shared_ptr<Shared> Queue(WorkerPool& pool, WorkerPool::Job&& job, bool& soon) {
    return pool.QueueAwaited(std::move(job), soon);
  }
  static void Hurry(Shared& shared) { WorkerPool::Hurry(shared); }
  static void Resumed(Shared& shared) { WorkerPool::Resumed(shared); }
  static void RecordWork(std::chrono::nanoseconds ran) { WorkerPool::RecordWork(ran); }
  static constexpr std::chrono::nanoseconds kSoon = WorkerPool::kSoon;
};

Task<Status> internal::RunOnPool(WorkerPool& pool, std::move_only_function<void()> work) {
  // The job refers to this frame, which stays alive until the job has
  // moved to kDone or resumed us; it touches nothing of it after that.
  Meeting m;
  // The pool's state, held so that nothing here touches the pool itself
  // once the job is queued: it may be gone by the time we resume. We stop
  // counting as a waiting caller when this frame ends, even unresumed.
  struct Waiting {
    std::shared_ptr<internal::OffloadDoor::Shared> shared;
    ~Waiting() {
      if (shared) internal::OffloadDoor::Resumed(*shared);
    }
  } waiting;
  auto& shared = waiting.shared;
  // Everything happens in the initiation, once the coroutine is suspended:
  // a co_await that throws because the coroutine was cancelled then throws
  // before the job is queued, never while it holds this frame.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        WorkerPool::Job job = [&m, &work] {
          m.started.store(true, std::memory_order_relaxed);
          const auto start = std::chrono::steady_clock::now();
          try {
            work();
          } catch (...) {
            m.thrown = std::current_exception();
          }
          OffloadDoor::RecordWork(std::chrono::steady_clock::now() - start);
          int expected = Meeting::kQueued;
          if (m.phase.compare_exchange_strong(expected, Meeting::kDone, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
            return;
          }
          auto resume = std::move(m.resume);
          resume();
        };
        auto ex = asio::get_associated_executor(handler);
        bool soon = false;
        shared = OffloadDoor::Queue(pool, std::move(job), soon);
        if (!shared) {
          asio::defer(ex, std::move(handler));
          return;
        }
        // A short job taken by a worker that is awake ends within
        // microseconds, sooner than a sleeping thread wakes: wait for it
        // here, a bounded while, and go on as a continuation of this
        // handler, which costs no wake-up either.
        if (soon) {
          if (AwaitDone(m, OffloadDoor::kSoon)) {
            asio::defer(ex, std::move(handler));
            return;
          }
          if (!m.started.load(std::memory_order_relaxed)) OffloadDoor::Hurry(*shared);
        }
        auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        m.resume = [tracked, h = std::move(handler)]() mutable { asio::post(tracked, std::move(h)); };
        int expected = Meeting::kQueued;
        if (!m.phase.compare_exchange_strong(expected, Meeting::kSuspended, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
          // It finished in the meantime: nobody else will resume us.
          auto resume = std::move(m.resume);
          resume();
        }
      },
      asio::use_awaitable);
  if (!shared) co_return Fail("offload: worker pool stopped");
  if (m.thrown) std::rethrow_exception(m.thrown);
  co_return Ok();
}

}  // namespace kestramar::base
