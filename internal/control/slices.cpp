#include "internal/control/slices.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kestramar::control {

namespace {
struct sliceRun {
  std::atomic<std::size_t> next{0};
  std::size_t n = 0;
  // Read only by a thread that has taken a slice, which the caller waits
  // for: valid whenever it is read.
  const std::function<void(std::size_t)>* fn = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;  // guarded by mu

  void work() {
    for (;;) {
      const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= n) return;
      (*fn)(k);
      std::lock_guard lk(mu);
      if (++done == n) cv.notify_all();
    }
  }
};
}  // namespace

void runSlices(base::WorkerPool& pool, std::size_t helpers, std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || helpers == 0) {
    for (std::size_t k = 0; k < n; ++k) fn(k);
    return;
  }
  auto run = std::make_shared<sliceRun>();
  run->n = n;
  run->fn = &fn;
  for (std::size_t h = 0; h < helpers && h + 1 < n; ++h) {
    // A stopping pool takes no job: the calling thread does it all.
    if (!pool.Queue([run] { run->work(); })) break;
  }
  run->work();
  std::unique_lock lk(run->mu);
  run->cv.wait(lk, [&] { return run->done == run->n; });
}

}  // namespace kestramar::control
