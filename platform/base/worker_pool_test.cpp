#include "platform/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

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
