// runSlices: every slice runs once, on the caller and the pool's threads,
// and callers that occupy every thread of the pool still finish.

#include "internal/control/slices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kestramar::control {
namespace {

// Runs n slices and answers how often each ran and on how many threads.
struct tally {
  std::vector<std::atomic<int>> runs;
  std::mutex mu;
  std::set<std::thread::id> threads;
  explicit tally(std::size_t n) : runs(n) {}
  void operator()(std::size_t k) {
    ++runs[k];
    std::lock_guard lk(mu);
    threads.insert(std::this_thread::get_id());
  }
  bool eachOnce() const {
    for (const auto& r : runs)
      if (r != 1) return false;
    return true;
  }
};

TEST(RunSlices, EverySliceRunsOnce) {
  struct row {
    unsigned threads;
    std::size_t helpers, n;
  };
  for (const row& r : {row{2, 1, 0}, row{2, 1, 1}, row{2, 0, 7}, row{4, 3, 2}, row{4, 3, 500}, row{2, 8, 64}}) {
    base::WorkerPool pool(r.threads);
    tally t(r.n);
    runSlices(pool, r.helpers, r.n, [&](std::size_t k) { t(k); });
    EXPECT_TRUE(t.eachOnce()) << r.threads << " threads, " << r.helpers << " helpers, " << r.n << " slices";
  }
}

TEST(RunSlices, HelpersShareTheWork) {
  base::WorkerPool pool(2);
  tally t(2);
  // Each slice waits for the other: they can only end on two threads.
  std::latch both(2);
  runSlices(pool, 1, 2, [&](std::size_t k) {
    t(k);
    both.arrive_and_wait();
  });
  EXPECT_TRUE(t.eachOnce());
  EXPECT_EQ(t.threads.size(), 2u);
}

// Callers on every thread of the pool: their helpers cannot start until a
// caller is done, so each caller runs its own slices.
TEST(RunSlices, CallersOnEveryPoolThreadFinish) {
  base::WorkerPool pool(2);
  std::latch started(2), done(2);
  std::atomic<int> slices{0};
  for (int c = 0; c < 2; ++c) {
    pool.Submit([&] {
      started.arrive_and_wait();
      runSlices(pool, 1, 40, [&](std::size_t) { ++slices; });
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(slices, 80);
}

TEST(RunSlices, StoppedPoolLeavesTheCallerEverySlice) {
  base::WorkerPool pool(2);
  pool.Stop();
  tally t(10);
  runSlices(pool, 1, 10, [&](std::size_t k) { t(k); });
  EXPECT_TRUE(t.eachOnce());
  EXPECT_EQ(t.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace kestramar::control
