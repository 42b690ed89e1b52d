/*
 * Exercises joining, giving up on and restarting flights, with the coroutines on one real loop
 * thread and the time-outs on a ManualClock that moves only when a test advances it. Each test
 * parks a body on the loop's gate and waits until the waiters have armed their timers before it
 * opens the gate, advances the clock or cancels. That order keeps the results independent of
 * thread timing.
 */
#include "platform/base/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>

namespace kestramar::base {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;
using Group = SingleFlight<std::string, int>;

// One loop thread; a body that waits on a gate the test opens.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::steady_timer gate{io, asio::steady_timer::time_point::max()};
  std::thread thread{[this] { io.run(); }};
  std::atomic<int> runs{0};

  // Stops the loop before the join, because a body still parked on the gate is outstanding work
  // and run() would not return after the guard's reset alone.
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
  Group::Body Gated(int value) {
    return [this, value]() -> Task<Group::Outcome> {
      ++runs;
      // The cancelled wait reports through the tuple instead of throwing, so opening the gate lets
      // the body go on to its value.
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return value;
    };
  }
  void Open() {
    // Posted so that the cancel runs on the loop thread, where the bodies wait on the timer. It
    // wakes only waits already pending; a body that reaches the gate later parks again.
    asio::post(io, [this] { gate.cancel(); });
  }
  template <class T>
  std::future<T> Spawn(Task<T> t) {
    return asio::co_spawn(io, std::move(t), asio::use_future);
  }
};

TEST(SingleFlight, JoinersShareOneRunAndALaterStartRunsAgain) {
  Loop loop;
  ManualClock clock(FromUnixMillis(0));
  Group g;
  auto a = loop.Spawn(g.Do(loop.io.get_executor(), "k", loop.Gated(1), Context::Background(), clock, seconds(5)));
  auto b = loop.Spawn(g.Do(loop.io.get_executor(), "k", loop.Gated(2), Context::Background(), clock, seconds(5)));
  // Both waiters armed their time-outs, so both have joined.
  ASSERT_TRUE(clock.WaitArmedTimers(2, seconds(10)));
  loop.Open();
  EXPECT_EQ(*a.get(), 1);
  EXPECT_EQ(*b.get(), 1);
  EXPECT_EQ(loop.runs.load(), 1);
  // Already zero once the answers are in, since a flight leaves the group before its waiters are
  // woken.
  EXPECT_EQ(g.Running(), 0u);

  auto f = g.Start(loop.io.get_executor(), "k", [&]() -> Task<Group::Outcome> {
    ++loop.runs;
    co_return Fail("refused");
  });
  auto c = loop.Spawn(Group::Wait(f, Context::Background(), clock, seconds(5)));
  auto out = c.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "refused");
  EXPECT_EQ(loop.runs.load(), 2);
}

TEST(SingleFlight, AWaiterThatGivesUpLeavesTheFlightRunning) {
  Loop loop;
  ManualClock clock(FromUnixMillis(0));
  Group g;
  auto f = g.Start(loop.io.get_executor(), "k", loop.Gated(7));

  // The time-out on the manual clock.
  auto timed = loop.Spawn(Group::Wait(f, Context::Background(), clock, seconds(5)));
  ASSERT_TRUE(clock.WaitArmedTimers(1, seconds(10)));
  clock.Advance(seconds(5));
  auto t = timed.get();
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(kFlightWaitTimeout));

  // The end of the waiter's context.
  auto ctx = Context::Background().WithCancel();
  auto cancelled = loop.Spawn(Group::Wait(f, ctx, clock, seconds(5)));
  ASSERT_TRUE(clock.WaitArmedTimers(1, seconds(10)));
  ctx.Cancel();
  auto c = cancelled.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kCanceled));

  // The flight went on and still ends with its value, for a new waiter too.
  EXPECT_EQ(g.Running(), 1u);
  auto late = loop.Spawn(Group::Wait(f, Context::Background(), clock, seconds(5)));
  ASSERT_TRUE(clock.WaitArmedTimers(1, seconds(10)));
  loop.Open();
  EXPECT_EQ(*late.get(), 7);
  // The outcome lives in the flight that f holds, so Peek still answers after the group has
  // dropped it.
  EXPECT_EQ(*f->Peek().value(), 7);
  EXPECT_EQ(loop.runs.load(), 1);
}

}  // namespace
}  // namespace kestramar::base
