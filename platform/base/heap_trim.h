#pragma once
// HeapTrimmer: gives back to the system the memory the allocator keeps free.
//
// The allocator keeps what is freed in its heaps (one per thread that has
// allocated, up to eight per processor) and hands pages back on its own
// only from the top of a heap. After a burst of connections ends, the
// buffers, TLS state and coroutine frames they freed stay resident this
// way, hundreds of megabytes after tens of thousands of connections.
//
// Every `interval` the trimmer looks at the allocator's free bytes and the
// process's resident set. It trims when the free bytes have stayed at
// `threshold` or more on two looks in a row, so that memory being reused,
// as when connections that dropped together come straight back, is left
// alone; and only when, since the last trim, the free bytes or the
// resident set have grown by `threshold`: free bytes given back still
// count as free, and a trim that could give back nothing more is not
// repeated. Looks and trims run on the worker pool; an event loop that
// allocates from a heap while it is trimmed waits for it (tens of
// milliseconds, a few hundred once a flood has freed a gigabyte).

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/base/worker_pool.h"

namespace kestramar::base {

struct HeapFigures {
  std::size_t free_bytes = 0;      // held by the allocator, not in use
  std::size_t resident_bytes = 0;  // the process's resident set
};

// The allocator's and the process's figures now.
HeapFigures ReadHeapFigures();
// Gives the free pages of every heap back to the system.
void TrimHeaps();

struct HeapTrimOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  std::size_t threshold = std::size_t{32} << 20;
  // Stand-ins for tests; the allocator's own by default.
  std::function<HeapFigures()> read = ReadHeapFigures;
  std::function<void()> trim = TrimHeaps;
};

class HeapTrimmer {
 public:
  HeapTrimmer(boost::asio::any_io_executor executor, const Clock& clock, WorkerPool& pool, Logger log,
              HeapTrimOptions options = {});
  // Closes the trimmer.
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Starts looking; ends with `ctx` or Close.
  Status Start(const Context& ctx);
  // Ends the looks and waits for one under way. Idempotent.
  void Close();

  // Trims done so far.
  std::size_t Trims() const { return trims_.load(); }

 private:
  Task<Status> Run(Context ctx);
  // One look, on the pool: trims when due; whether it did.
  bool Look();

  boost::asio::any_io_executor executor_;
  const Clock& clock_;
  WorkerPool& pool_;
  Logger log_;
  HeapTrimOptions opts_;
  std::unique_ptr<TaskGroup> group_;
  // Used by one look at a time.
  bool high_before_ = false;
  std::size_t free_after_trim_ = 0;
  std::size_t resident_after_trim_ = 0;
  std::atomic<std::size_t> trims_{0};
};

}  // namespace kestramar::base
