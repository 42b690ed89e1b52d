#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "platform/base/sleep.h"

namespace kestramar::base {
namespace {

inline const ContextKey<std::string> kRequestId;

// A thread that cancels a context on request, so that a race repeated many
// times does not pay for a new thread each time.
class Canceller {
 public:
  Canceller() : thread_([this] { Run(); }) {}
  ~Canceller() {
    target_ = nullptr;
    go_.release();
    thread_.join();
  }
  // Starts cancelling `ctx` now; Wait() returns once it has.
  void Cancel(const Context& ctx) {
    target_ = &ctx;
    go_.release();
  }
  void Wait() { done_.acquire(); }

 private:
  void Run() {
    for (;;) {
      go_.acquire();
      if (!target_) return;
      target_.load()->Cancel();
      done_.release();
    }
  }
  std::atomic<const Context*> target_{nullptr};
  std::binary_semaphore go_{0}, done_{0};
  std::thread thread_;
};

TEST(Context, CancelPropagatesToChildrenAndRunsCallbacks) {
  auto root = Context::Background().WithCancel();
  auto child = root.WithValue(kRequestId, std::string("r1")).WithCancel();
  int calls = 0;
  auto reg = child.OnCancel([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  EXPECT_EQ(calls, 1);
  root.Cancel();
  EXPECT_EQ(calls, 1);
  ASSERT_NE(child.Value(kRequestId), nullptr);
  EXPECT_EQ(*child.Value(kRequestId), "r1");
  EXPECT_EQ(root.Value(kRequestId), nullptr);
}

TEST(Context, WithoutCancelKeepsValuesButNotCancellationOrDeadline) {
  ManualClock clock(TimePoint{});
  Context parent = Context::Background().WithValue(kRequestId, std::string("r1")).WithTimeout(std::chrono::seconds(5), clock);
  Context detached = parent.WithoutCancel();
  Context below = detached.WithCancel();
  EXPECT_FALSE(detached.Deadline().has_value());
  clock.Advance(std::chrono::seconds(6));
  parent.Cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(below.Done());
  ASSERT_NE(detached.Value(kRequestId), nullptr);
  EXPECT_EQ(*below.Value(kRequestId), "r1");
  // Its own cancellation still reaches its children.
  detached.Cancel();
  EXPECT_TRUE(below.Done());
}

TEST(Context, CancelReachesLiveChildrenAmongManyDropped) {
  // Dropped children leave the parent's list as they end, among the ones
  // kept: those must all still be reached.
  auto parent = Context::Background().WithCancel();
  std::vector<Context> kept;
  for (int i = 0; i < 5000; ++i) {
    Context child = parent.WithCancel();
    if (i % 97 == 0) kept.push_back(child);
  }
  Context last = parent.WithValue(kRequestId, std::string("r"));
  parent.Cancel();
  for (const Context& c : kept) EXPECT_TRUE(c.Done());
  EXPECT_TRUE(last.Done());
}

TEST(Context, DeadlineAndDroppedRegistration) {
  auto ctx = Context::Background().WithDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));

  auto live = Context::Background().WithCancel();
  int calls = 0;
  { auto reg = live.OnCancel([&] { ++calls; }); }
  live.Cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  // The callback's captures live no longer than the registration, as a
  // waiter's stack mutex does: destroying the registration while the
  // callback runs on another thread must wait for it to return.
  auto ctx = Context::Background().WithCancel();
  std::latch entered(1);
  std::atomic<bool> destroying{false};
  std::atomic<bool> registration_gone{false};
  std::atomic<bool> saw_gone_while_running{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([&] {
    entered.count_down();
    while (!destroying) std::this_thread::yield();  // until the destructor is under way
    // Give a destructor that does not wait every chance to be seen.
    for (int i = 0; i < 10000 && !registration_gone; ++i) std::this_thread::yield();
    saw_gone_while_running = registration_gone.load();
  }));
  std::thread canceller([&] { ctx.Cancel(); });
  entered.wait();
  destroying = true;
  reg.reset();
  registration_gone = true;
  canceller.join();
  EXPECT_FALSE(saw_gone_while_running);
}

TEST(Context, ACallbackMayDropItsOwnRegistration) {
  auto ctx = Context::Background().WithCancel();
  Context::Registration reg;
  int calls = 0;
  reg = ctx.OnCancel([&] {
    ++calls;
    reg = Context::Registration();
  });
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Context, ReassigningARegistrationUnregistersTheOldCallback) {
  auto ctx = Context::Background().WithCancel();
  int old_calls = 0, new_calls = 0;
  auto reg = ctx.OnCancel([&] { ++old_calls; });
  reg = ctx.OnCancel([&] { ++new_calls; });
  ctx.Cancel();
  EXPECT_EQ(old_calls, 0);
  EXPECT_EQ(new_calls, 1);
}

TEST(Context, ClockDeadlineRunsCallbacksWithoutPolling) {
  ManualClock clock(FromUnixMillis(0));
  auto parent = Context::Background().WithCancel();
  auto ctx = parent.WithTimeout(std::chrono::seconds(5), clock);
  auto child = ctx.WithCancel();
  int calls = 0;
  auto reg = child.OnCancel([&] { ++calls; });
  ASSERT_TRUE(ctx.Deadline().has_value());
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(child.Done());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  EXPECT_FALSE(parent.Done());
}

TEST(Context, CancelRacingADeadlineRunsEachCallbackOnce) {
  SystemClock clock;
  Canceller canceller;
  for (int i = 0; i < 10'000; ++i) {
    auto ctx = Context::Background().WithTimeout(std::chrono::microseconds(i % 50), clock);
    std::atomic<int> calls{0};
    std::latch ran(1);
    auto reg = ctx.OnCancel([&] {
      calls.fetch_add(1);
      ran.count_down();
    });
    canceller.Cancel(ctx);
    ran.wait();
    canceller.Wait();
    reg = Context::Registration();
    ASSERT_EQ(calls.load(), 1) << "iteration " << i;
  }
}

TEST(SleepFor, EndsAtTimeCancelOrDeadline) {
  auto live = Context::Background();
  EXPECT_TRUE(SleepFor(live, std::chrono::milliseconds(1)).has_value());

  auto past = Context::Background().WithDeadline(std::chrono::steady_clock::now());
  auto st = SleepFor(past, std::chrono::hours(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));

  auto ctx = Context::Background().WithCancel();
  std::thread canceller([&] { ctx.Cancel(); });
  st = SleepFor(ctx, std::chrono::hours(1));
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
}

TEST(SleepFor, OnAManualClockEndsOnAdvance) {
  ManualClock clock(FromUnixMillis(0));
  auto ctx = Context::Background();
  std::optional<Status> result;
  std::thread sleeper([&] { result = SleepFor(ctx, clock, std::chrono::minutes(10)); });
  while (clock.ArmedTimers() == 0) std::this_thread::yield();  // the sleeper has armed its timer
  clock.Advance(std::chrono::minutes(10));
  sleeper.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

TEST(SleepFor, SleepRacingCancelLeavesNothingBehind) {
  // A cancel landing as the sleep times out: the waiter's state must
  // outlive the callback (run under the sanitizers).
  Canceller canceller;
  for (int i = 0; i < 10'000; ++i) {
    auto ctx = Context::Background().WithCancel();
    canceller.Cancel(ctx);
    IgnoreFailure(SleepFor(ctx, std::chrono::microseconds(i % 20)), "either outcome will do: the race is the test");
    canceller.Wait();
  }
}

}  // namespace
}  // namespace kestramar::base
