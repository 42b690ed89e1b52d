#include "platform/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/offload.h"

namespace kestramar::base {
namespace {

namespace asio = boost::asio;

// Runs `task` on a fresh io_context thread and returns its value.
template <class T>
T RunTask(Task<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

TEST(WorkerPool, StopFromItsOwnWorkerEndsCleanly) {
  auto pool = std::make_unique<WorkerPool>(3);
  std::latch stopped(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) pool->Submit([&] { ran.fetch_add(1); });
  pool->Submit([&] {
    pool->Stop();
    stopped.count_down();
  });
  stopped.wait();
  pool.reset();  // joins the worker that called Stop; used to terminate
  EXPECT_EQ(ran.load(), 10);
}

TEST(WorkerPool, DestroyedFromItsOwnWorker) {
  auto* pool = new WorkerPool(2);
  auto done = std::make_shared<std::latch>(1);
  pool->Submit([pool, done] {
    delete pool;
    done->count_down();
  });
  done->wait();
}

TEST(WorkerPool, FullQueueMakesSubmitWaitButNotItsOwnWorkers) {
  WorkerPool pool(1, 1);
  std::latch release(1);
  std::latch busy(1);
  std::atomic<int> ran{0};
  pool.Submit([&] {
    busy.count_down();
    release.wait();
    // A worker never waits for room: this would deadlock otherwise.
    pool.Submit([&] { ran.fetch_add(1); });
    pool.Submit([&] { ran.fetch_add(1); });
  });
  busy.wait();
  pool.Submit([&] { ran.fetch_add(1); });  // fills the queue
  std::atomic<bool> third_submitted{false};
  std::thread producer([&] {
    pool.Submit([&] { ran.fetch_add(1); });
    third_submitted = true;
  });
  while (pool.GetStats().queued != 1) std::this_thread::yield();
  EXPECT_FALSE(third_submitted);
  release.count_down();
  producer.join();
  pool.Stop();
  EXPECT_EQ(ran.load(), 4);
  auto stats = pool.GetStats();
  EXPECT_EQ(stats.started, 5u);
  EXPECT_GE(stats.max_wait.count(), 0);
}

TEST(Offload, ReturnsValuesFailuresAndRethrowsAborts) {
  WorkerPool pool(2);
  auto task = [&]() -> Task<void> {
    const auto caller = std::this_thread::get_id();
    Result<std::thread::id> where = co_await Offload(pool, [] { return std::this_thread::get_id(); });
    EXPECT_TRUE(where.has_value());
    EXPECT_NE(*where, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed on its own executor

    Result<int> passed = co_await Offload(pool, []() -> Result<int> { return Fail("no row"); });
    EXPECT_FALSE(passed);
    EXPECT_EQ(passed.error().message(), "no row");

    int side = 0;
    Status done = co_await Offload(pool, [&] { side = 7; });
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(side, 7);

    bool caught = false;
    try {
      IgnoreFailure(co_await Offload(pool, []() -> int { throw std::logic_error("broken"); }), "it throws instead");
    } catch (const std::logic_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);

    pool.Stop();
    bool ran = false;
    Status late = co_await Offload(pool, [&] { ran = true; });
    EXPECT_FALSE(late);
    EXPECT_FALSE(ran);
  };
  RunTask(task());
}

// Jobs that end while their caller still watches for them, just as it stops
// watching, and long after, for a lone caller and for many on several loop
// threads: every caller gets its own value back, resumes on its own
// executor, and none is lost (a lost resumption hangs the test).
TEST(Offload, EveryRoundTripResumesItsCallerOnce) {
  struct Case {
    int callers;
    int loop_threads;
  };
  for (const auto [callers, loop_threads] : {Case{1, 1}, Case{16, 4}}) {
    SCOPED_TRACE(callers);
    WorkerPool pool(3);
    asio::io_context io(loop_threads);
    constexpr int kEach = 300;
    std::atomic<int> wrong{0}, done{0};
    auto caller = [&](int c) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        // Mostly instant work; now and then about as long as a caller
        // watches, or so long that it stops watching and suspends.
        const auto busy = std::chrono::microseconds(i % 60 == 0 ? 50 : i % 29 == 0 ? 5 : 0);
        auto r = co_await Offload(pool, [&, busy] {
          const auto until = std::chrono::steady_clock::now() + busy;
          while (std::chrono::steady_clock::now() < until) {
          }
          return c * kEach + i;
        });
        if (!r || *r != c * kEach + i || !io.get_executor().running_in_this_thread()) wrong.fetch_add(1);
      }
      done.fetch_add(1);
    };
    for (int c = 0; c < callers; ++c) asio::co_spawn(io, caller(c), asio::detached);
    std::vector<std::thread> loops;
    for (int i = 1; i < loop_threads; ++i) loops.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : loops) t.join();
    EXPECT_EQ(done.load(), callers);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(pool.GetStats().started, static_cast<std::uint64_t>(callers * kEach));
  }
}

// A coroutine cancelled while its work runs (a task group closing) goes on
// only once the work is over: the work writes into the coroutine's frame.
TEST(Offload, CancelledCallerWaitsForItsWork) {
  WorkerPool pool(1);
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::latch running(1), release(1);
  bool resumed = false;
  auto task = [&]() -> Task<void> {
    std::vector<int> frame_local(64, 0);
    auto r = co_await Offload(pool, [&] {
      running.count_down();
      release.wait();
      frame_local.assign(64, 1);
      return 5;
    });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(frame_local.back(), 1);
    resumed = true;
  };
  asio::co_spawn(io, task(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  running.wait();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_FALSE(resumed);
  release.count_down();
  io.run();
  EXPECT_TRUE(resumed);
}

TEST(Offload, FullQueueMakesTheCallerWaitNotFail) {
  WorkerPool pool(1, 1);
  std::latch busy(1), release(1);
  pool.Submit([&] {
    busy.count_down();
    release.wait();
  });
  busy.wait();
  pool.Submit([] {});  // the queue is now full

  asio::io_context io;
  std::atomic<int> done{0};
  auto offload = [&](int n) -> Task<void> {
    auto r = co_await Offload(pool, [n] { return n; });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(*r, n);
    done.fetch_add(1);
  };
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, offload(i), asio::detached);
  io.poll();
  auto stats = pool.GetStats();
  EXPECT_EQ(stats.queued, 1u);
  EXPECT_EQ(stats.waiting_for_room, 3u);
  EXPECT_EQ(done.load(), 0);
  release.count_down();
  io.run();  // every offload completes
  EXPECT_EQ(done.load(), 3);
  EXPECT_GT(pool.GetStats().total_wait.count(), 0);
}

}  // namespace
}  // namespace kestramar::base
