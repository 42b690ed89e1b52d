/*
 * Runs task groups, context-bound operations and sleeps on a two-thread loop, so that a missing
 * strand could show up as real overlap. Tasks report progress through latches, and the tests wait
 * on those before they cancel, close or check. Closing a group is also the point after which its
 * log and counters are final. In each test the loop is declared before the group, so the group
 * closes while the threads still run.
 */
#include "platform/base/task_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/asio_context.h"

namespace kestramar::base {
namespace {

namespace asio = boost::asio;
using std::chrono::hours;

// An io_context run by two threads for the length of a test.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Does not stop the context: run() returns only when no work is left, so a task still waiting
  // here would hold up the join.
  ~Loop() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

TEST(TaskGroup, CloseEndsAThousandSleepingTasks) {
  Loop loop;
  auto sink = std::make_shared<MemoryLogSink>();
  TaskGroup group(loop.executor(), Logger(sink, LogLevel::kInfo));
  std::latch started(1000);
  for (int i = 0; i < 1000; ++i) {
    // Half wait on the context, half on a bare Asio timer (the slot).
    auto task = [](const TaskGroup& g, std::latch& s, bool bare) -> Task<Status> {
      s.count_down();
      if (bare) {
        asio::steady_timer t(co_await asio::this_coro::executor, hours(1));
        // Called without as_tuple, so the terminal cancellation surfaces as a thrown
        // operation_aborted, which the group accepts as an ending by Close.
        co_await t.async_wait(asio::use_awaitable);
        co_return Ok();
      }
      co_return co_await Sleep(g.context(), hours(1));
    };
    // The lambda captures nothing and takes references as parameters, because the coroutine
    // outlives the closure of this loop pass. Even values of i give the 500 bare timers, odd ones
    // the 500 context sleeps.
    ASSERT_TRUE(group.Spawn("sleeper", task(group, started, i % 2 == 0)));
  }
  started.wait();
  EXPECT_EQ(group.Running(), 1000u);
  const auto begin = std::chrono::steady_clock::now();
  group.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(group.Failures(), 0u);
  // The endings are logged at debug, below the sink's info level.
  EXPECT_TRUE(sink->Lines().empty());  // ending by Close is not an error
  EXPECT_FALSE(group.Spawn("late", []() -> Task<void> { co_return; }()));
}

TEST(TaskGroup, FailuresAndExceptionsAreLoggedWithTheTaskName) {
  Loop loop;
  auto sink = std::make_shared<MemoryLogSink>();
  TaskGroup group(loop.executor(), Logger(sink, LogLevel::kInfo));
  std::latch ended(2);
  auto throws = [](std::latch& l) -> Task<void> {
    l.count_down();
    throw std::runtime_error("disk on fire");
    // Never reached, but it makes the lambda a coroutine; without it the throw would happen in the
    // call that builds Spawn's argument.
    co_return;
  };
  auto fails = [](std::latch& l) -> Task<Status> {
    l.count_down();
    co_return Fail("replica: upload: timeout");
  };
  ASSERT_TRUE(group.Spawn("renewal", throws(ended)));
  ASSERT_TRUE(group.Spawn("replication", fails(ended)));
  ASSERT_TRUE(group.Spawn("waiter", Sleep(group.context(), hours(1))));
  // The latch says only that both tasks are about to end. Close waits for their completion, and
  // since neither error is a cancellation, both count as failures even if closing has already
  // begun.
  ended.wait();
  group.Close();
  EXPECT_EQ(group.Failures(), 2u);
  auto lines = sink->Lines();
  // Two lines for three tasks: the sleeper ended by Close is logged at debug and filtered out.
  ASSERT_EQ(lines.size(), 2u);
  auto logged = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_TRUE(logged("level=ERROR msg=\"task failed\" task=replication error=\"replica: upload: timeout\""));
  EXPECT_TRUE(logged("level=ERROR msg=\"task threw\" task=renewal error=\"disk on fire\""));
}

TEST(TaskGroup, TasksRunOnTheGroupStrandOneAtATime) {
  Loop loop;
  TaskGroup group(loop.executor(), Logger());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::latch ended(50);
  for (int i = 0; i < 50; ++i) {
    auto task = [](std::atomic<int>& in, std::atomic<bool>& overlap, std::latch& l) -> Task<void> {
      for (int step = 0; step < 20; ++step) {
        // No suspension lies between the add and the subtract, so a nonzero old value means that
        // another task ran at the same time on the other thread.
        if (in.fetch_add(1) != 0) overlap = true;
        in.fetch_sub(1);
        // Suspends between steps so that the 50 tasks interleave and resume on either thread,
        // giving 1000 chances to overlap.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(10));
        co_await t.async_wait(asio::use_awaitable);
      }
      l.count_down();
    };
    ASSERT_TRUE(group.Spawn("worker", task(inside, overlapped, ended)));
  }
  ended.wait();
  group.Close();
  EXPECT_FALSE(overlapped);
}

TEST(WithContext, CancelEndsTheOperationAndReportsTheContext) {
  Loop loop;
  TaskGroup group(loop.executor(), Logger());
  auto ctx = Context::Background().WithCancel();
  std::latch waiting(1);
  std::optional<Status> outcome;
  std::optional<Result<int>> value;
  std::latch done(1);
  auto task = [&]() -> Task<void> {
    // Covers an operation that ends by itself before any cancel: its value comes back wrapped in a
    // Result.
    value = co_await WithContext(ctx, []() -> Task<int> { co_return 42; }());
    auto wait = [&]() -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, hours(1));
      waiting.count_down();
      co_await t.async_wait(asio::use_awaitable);
    };
    outcome = co_await WithContext(ctx, wait());
    done.count_down();
  };
  // The coroutine uses the lambda's captures by reference, so the lambda and the locals must
  // outlive it; done is counted down after its last use of them.
  ASSERT_TRUE(group.Spawn("with-context", task()));
  waiting.wait();
  // Cancels a context separate from the group's, so the group itself stays open and the task can
  // go on to record the outcome.
  ctx.Cancel();
  done.wait();
  ASSERT_TRUE(value && value->has_value());
  EXPECT_EQ(**value, 42);
  ASSERT_TRUE(outcome && !outcome->has_value());
  EXPECT_TRUE(outcome->error().Is(kCanceled));
}

TEST(Sleep, OnAManualClockWakesOnAdvance) {
  Loop loop;
  TaskGroup group(loop.executor(), Logger());
  ManualClock clock(FromUnixMillis(0));
  std::latch done(1);
  std::optional<Status> outcome;
  auto task = [&]() -> Task<void> {
    outcome = co_await Sleep(group.context(), clock, std::chrono::minutes(5));
    done.count_down();
  };
  ASSERT_TRUE(group.Spawn("sleeper", task()));
  while (clock.ArmedTimers() == 0) std::this_thread::yield();
  // Safe to advance only once the timer is armed, as the five minutes count from then. Four
  // minutes leave it one short, and the next advance brings it to exactly five.
  clock.Advance(std::chrono::minutes(4));
  EXPECT_FALSE(outcome.has_value());
  clock.Advance(std::chrono::minutes(1));
  done.wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
}

}  // namespace
}  // namespace kestramar::base
