#pragma once
// Figures the write benchmarks report for the whole process: its CPU time,
// every thread of it (what a write costs with the work it leaves to
// background threads, a checkpointer's copies and syncs, which a benchmark
// thread's own CPU time does not show), and the worst wait of any thread.

#include <time.h>

#include <atomic>

namespace kestramar::bench {

inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Raises `worst` to `value` when it is larger, whichever thread gets there
// first.
inline void RaiseTo(std::atomic<double>& worst, double value) {
  for (double seen = worst.load(std::memory_order_relaxed); value > seen;) {
    if (worst.compare_exchange_weak(seen, value, std::memory_order_relaxed)) break;
  }
}

}  // namespace kestramar::bench
