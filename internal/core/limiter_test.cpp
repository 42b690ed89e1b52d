#include "internal/core/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::TimePoint kT0 = base::FromUnixMillis(1'700'000'000'000);

// One call at kT0 + at: "allow" or "full", and its answer.
struct Step {
  milliseconds at;
  const char* op;
  bool want;
};

void RunSteps(limiter& l, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    const base::TimePoint now = kT0 + s.at;
    const bool got = std::string_view(s.op) == "allow" ? l.allow("k", now) : l.full("k", now);
    EXPECT_EQ(got, s.want) << s.op << " at +" << s.at.count() << " ms";
  }
}

// Record every attempt: allow alone decides.
TEST(LimiterTest, RecordEveryAttempt) {
  limiter l(seconds(60), 3);
  RunSteps(l, {
             {milliseconds(0), "allow", true},
             {milliseconds(10'000), "allow", true},
             {milliseconds(20'000), "allow", true},
             {milliseconds(30'000), "allow", false},  // refused: not recorded
             {milliseconds(59'999), "allow", false},  // the attempt at 0 still counts
             {milliseconds(60'000), "allow", true},   // exactly one window after 0: it no longer counts
             {milliseconds(60'000), "allow", false},
             {milliseconds(69'999), "allow", false},
             // Had any refusal been recorded, 30 s would still count here.
             {milliseconds(70'000), "allow", true},
         });
}

// Two callers that read the clock in one order and took the lock in the
// other: each attempt still leaves the window at its own time.
TEST(LimiterTest, AttemptsArrivingOutOfOrder) {
  limiter l(seconds(60), 2);
  RunSteps(l, {
                  {milliseconds(10'000), "allow", true},
                  {milliseconds(5'000), "allow", true},
                  {milliseconds(64'999), "full", true},
                  {milliseconds(65'000), "full", false},  // the attempt at 5 s left, the one at 10 s stays
                  {milliseconds(65'000), "allow", true},
                  {milliseconds(65'000), "allow", false},
              });
}

// Check, record failures: full before the work, allow only for a failure.
TEST(LimiterTest, CheckThenRecordFailures) {
  limiter l(seconds(300), 2);
  RunSteps(l, {
             {milliseconds(0), "full", false},
             {milliseconds(0), "allow", true},  // a failure
             {milliseconds(1'000), "full", false},
             {milliseconds(1'000), "allow", true},  // a second failure: the key is used up
             {milliseconds(2'000), "full", true},
             // Checks record nothing, however many.
             {milliseconds(3'000), "full", true},
             {milliseconds(299'999), "full", true},
             {milliseconds(300'000), "full", false},  // the first failure left the window
             {milliseconds(300'000), "allow", true},
             {milliseconds(300'001), "full", true},
             {milliseconds(301'000), "full", false},
         });
  limiter fresh(seconds(300), 2);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(fresh.full("k", kT0));
  EXPECT_EQ(fresh.keys(), 0u) << "full keeps no key";
}

TEST(LimiterTest, KeyForms) {
  const std::pair<std::string, std::string> cases[] = {
      {loginAddrKey("192.0.2.1"), "192.0.2.1"},
      {loginAddrEmailKey("192.0.2.1", "ann@example.test"), "192.0.2.1|ann@example.test"},
      {loginEmailKey("ann@example.test"), "ann@example.test"},
      {factorKey("u-1"), "u-1"},
      {passwordChangeKey("u-1"), "pwd|u-1"},
      {registrationKey("2001:db8::1"), "reg:2001:db8::1"},
      {adminLoginKey("192.0.2.1", "Root.ADMIN"), "192.0.2.1|root.admin"},
      {adminLoginKey("192.0.2.1", "ÅSA"), "192.0.2.1|åsa"},
      {adminAddrKey("192.0.2.1"), "192.0.2.1"},
      {adminTOTPKey("sadm-1"), "totp|sadm-1"},
      {profileKey("192.0.2.1"), "wgp:192.0.2.1"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(LimiterTest, ConcurrentAttemptsAdmitExactlyTheMaximum) {
  limiter l(seconds(300), 50);
  std::atomic<int> admitted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 100; ++i) {
        if (l.allow("k", kT0)) ++admitted;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 50);
}

// Spraying fresh keys past the bound keeps the map bounded but never lifts
// a block, nor forgets a key with more attempts than the sprayed ones.
TEST(LimiterTest, OverflowKeepsLiveCounts) {
  limiter l(seconds(300), 3);
  l.allow("dead", kT0 - seconds(600));  // all of its attempts have left the window
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.allow("blocked", kT0));
  ASSERT_TRUE(l.allow("busy", kT0));
  ASSERT_TRUE(l.allow("busy", kT0));
  const base::TimePoint later = kT0 + seconds(1);
  for (std::size_t i = 0; i <= limiter::kMaxKeys; ++i) {
    ASSERT_TRUE(l.allow("spray-" + std::to_string(i), later));
  }
  EXPECT_LE(l.keys(), limiter::kMaxKeys);
  EXPECT_FALSE(l.allow("blocked", later));
  EXPECT_TRUE(l.full("blocked", later));
  EXPECT_TRUE(l.allow("busy", later));
  EXPECT_FALSE(l.allow("busy", later)) << "busy kept its two earlier attempts";
}

// When nothing but full keys is left, the least recently used of them go.
TEST(LimiterTest, OverflowOfFullKeysDropsTheOldest) {
  limiter l(seconds(300), 1);
  for (std::size_t i = 0; i <= limiter::kMaxKeys; ++i) {
    ASSERT_TRUE(l.allow("k-" + std::to_string(i), kT0 + milliseconds(i)));
  }
  EXPECT_EQ(l.keys(), limiter::kSweepTarget);
  EXPECT_TRUE(l.allow("k-0", kT0 + seconds(200))) << "the oldest block went";
  EXPECT_FALSE(l.allow("k-" + std::to_string(limiter::kMaxKeys), kT0 + seconds(200))) << "the newest stayed";
}

class SignInLimitsTest : public testing::DomainTest {};

TEST_F(SignInLimitsTest, InstancesHaveTheirWindowsAndMaxima) {
  Limiters& ls = ServiceLimiters();
  const struct {
    const char* name;
    limiter& l;
    seconds window;
    std::int64_t max;
  } cases[] = {
      {"loginAddrLimiter", ls.loginAddrLimiter, seconds(300), 50},
      {"loginAddrEmailLimiter", ls.loginAddrEmailLimiter, seconds(300), 5},
      {"loginEmailLimiter", ls.loginEmailLimiter, seconds(900), 20},
      {"factorLimiter", ls.factorLimiter, seconds(300), 5},
      {"registrationLimiter", ls.registrationLimiter, seconds(60), 30},
      {"adminLimiter", ls.adminLimiter, seconds(300), 10},
      {"profileLimiter", ls.profileLimiter, seconds(60), 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.l.window(), c.window) << c.name;
    EXPECT_EQ(c.l.max(), c.max) << c.name;
  }
}

// The limits count on the service's wall clock, not on the store's.
TEST_F(SignInLimitsTest, RegistrationLimitRunsOnTheLimitClock) {
  auto code = [&] { return ErrorOf(svc_->GetPendingRegistration(ctx_, "ABCD-EFGH", "192.0.2.7")).Code; };
  for (int i = 0; i < 30; ++i) ASSERT_EQ(code(), "not_found");
  EXPECT_EQ(code(), "rate_limited");
  now_ms_ += 3'600'000;
  EXPECT_EQ(code(), "rate_limited") << "the store's clock does not count";
  limit_clock_->Advance(seconds(60));
  EXPECT_EQ(code(), "not_found");
}

}  // namespace
}  // namespace kestramar::core
