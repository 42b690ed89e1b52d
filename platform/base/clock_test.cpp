#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestramar::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ManualClock, FiresDueTimersInDeadlineOrderNeverEarly) {
  ManualClock clock(FromUnixMillis(1'000'000));
  std::vector<std::string> fired;
  std::vector<std::int64_t> fired_at;
  auto record = [&](std::string name) {
    return [&, name] {
      fired.push_back(name);
      fired_at.push_back(UnixMillis(clock.Now()));
    };
  };
  Timer c = clock.After(seconds(3), record("c"));
  Timer a = clock.After(seconds(1), record("a"));
  Timer b1 = clock.After(seconds(2), record("b1"));
  Timer b2 = clock.After(seconds(2), record("b2"));  // same time: armed order
  Timer late = clock.After(seconds(10), record("late"));

  clock.Advance(milliseconds(999));
  EXPECT_TRUE(fired.empty());
  clock.Advance(milliseconds(2001));  // to +3 s exactly
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b1", "b2", "c"}));
  // Each ran with the clock at its own due time.
  EXPECT_EQ(fired_at, (std::vector<std::int64_t>{1'001'000, 1'002'000, 1'002'000, 1'003'000}));
  EXPECT_EQ(UnixMillis(clock.Now()), 1'003'000);
  EXPECT_TRUE(late.Pending());
  EXPECT_FALSE(a.Pending());
  EXPECT_FALSE(a.Cancel());  // already ran
}

TEST(ManualClock, CancelledOrDroppedTimersNeverFire) {
  ManualClock clock(FromUnixMillis(0));
  int fired = 0;
  Timer kept = clock.After(seconds(1), [&] { ++fired; });
  Timer cancelled = clock.After(seconds(1), [&] { fired += 100; });
  { Timer dropped = clock.After(seconds(1), [&] { fired += 1000; }); }
  Timer moved_over = clock.After(seconds(1), [&] { fired += 10000; });
  moved_over = clock.After(seconds(5), [] {});  // replacing cancels the old one
  EXPECT_TRUE(cancelled.Cancel());
  EXPECT_FALSE(cancelled.Cancel());
  EXPECT_EQ(clock.ArmedTimers(), 2u);
  clock.Advance(seconds(2));
  EXPECT_EQ(fired, 1);

  // A detached timer runs without its handle.
  clock.After(seconds(1), [&] { fired += 7; }).Detach();
  clock.Advance(seconds(1));
  EXPECT_EQ(fired, 8);
}

TEST(ManualClock, TimersArmedByCallbacksRunInTheSameAdvanceWhenDue) {
  ManualClock clock(FromUnixMillis(0));
  std::vector<std::int64_t> ticks;
  Timer next;
  std::function<void()> tick = [&] {
    ticks.push_back(UnixMillis(clock.Now()));
    next = clock.After(seconds(1), tick);  // re-arms itself from inside
  };
  next = clock.After(seconds(1), tick);
  clock.Advance(milliseconds(3500));
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{1000, 2000, 3000}));
  EXPECT_EQ(clock.ArmedTimers(), 1u);
}

TEST(SystemClock, RunsTimersInDueOrderAndCancelWaitsForARunningCallback) {
  SystemClock clock;
  std::mutex mu;
  std::vector<int> order;
  std::latch all(3);
  auto add = [&](int n) {
    return [&, n] {
      {
        std::lock_guard lock(mu);
        order.push_back(n);
      }
      all.count_down();
    };
  };
  Timer t3 = clock.After(milliseconds(30), add(3));
  Timer t1 = clock.After(milliseconds(0), add(1));
  Timer t2 = clock.After(milliseconds(15), add(2));
  Timer never = clock.After(milliseconds(1), [] { ADD_FAILURE() << "cancelled timer fired"; });
  never.Cancel();
  all.wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // Cancel from another thread while the callback runs: it returns only
  // after the callback has.
  std::latch entered(1);
  std::atomic<bool> cancelling{false};
  std::atomic<bool> callback_done{false};
  Timer slow = clock.After(milliseconds(0), [&] {
    entered.count_down();
    while (!cancelling) std::this_thread::yield();  // until Cancel is under way
    callback_done = true;
  });
  entered.wait();
  cancelling = true;
  EXPECT_FALSE(slow.Cancel());
  EXPECT_TRUE(callback_done);
}

TEST(SystemClock, CountsArmedTimersUntilTheyRunOrAreDropped) {
  SystemClock clock;
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  Timer far = clock.After(std::chrono::hours(1), [] {});
  Timer cancelled = clock.After(std::chrono::hours(1), [] {});
  auto dropped = std::make_unique<Timer>(clock.After(std::chrono::hours(1), [] {}));
  std::latch ran(1);
  Timer soon = clock.After(milliseconds(0), [&] { ran.count_down(); });
  ran.wait();
  // The run timer no longer counts once its callback has started.
  EXPECT_EQ(clock.ArmedTimers(), 3u);
  cancelled.Cancel();
  dropped.reset();
  EXPECT_EQ(clock.ArmedTimers(), 1u);
  far.Cancel();
  EXPECT_EQ(clock.ArmedTimers(), 0u);
}

TEST(SystemClock, ACallbackMayDropItsOwnTimerAndClock) {
  auto clock = std::make_unique<SystemClock>();
  auto armed = std::make_shared<std::latch>(1);
  auto done = std::make_shared<std::latch>(1);  // outlives this test's frame
  auto timer = std::make_unique<Timer>();
  *timer = clock->After(milliseconds(0), [&timer, &clock, armed, done] {
    armed->wait();  // the handle has been stored
    timer.reset();  // its own handle: must not wait for itself
    clock.reset();  // its own clock: the timer thread ends by itself
    done->count_down();
  });
  armed->count_down();
  done->wait();
}

}  // namespace
}  // namespace kestramar::base
