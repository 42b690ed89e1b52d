#pragma once
// The process's event loop: one io_context run by one thread per usable
// processor (at least 2), and the worker pool for blocking work: a fixed set
// of threads whose queue holds at most WorkerPool::kDefaultQueueCapacity
// jobs. Work beyond that waits for room (a thread in Submit blocks, a
// coroutine in base::Offload is suspended), so the queue is bounded but
// the number of waiting callers is not.

#include <memory>
#include <thread>
#include <vector>

#include "platform/base/worker_pool.h"

namespace boost::asio {
class io_context;
}

namespace kestramar::http {

class Runtime {
 public:
  // 0 threads means one per processor this process may use (its affinity
  // mask and CPU quota), at least 2; the same for workers.
  explicit Runtime(unsigned io_threads = 0, unsigned workers = 0);
  // Stops the loop and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  base::WorkerPool& pool() { return pool_; }
  // The threads that run the loop.
  unsigned IoThreads() const { return io_threads_; }
  // Stops the loop; pending handlers are dropped. Idempotent.
  void Stop();

 private:
  struct Guard;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Guard> guard_;
  std::vector<std::thread> threads_;
  unsigned io_threads_ = 0;
  base::WorkerPool pool_;
};

}  // namespace kestramar::http
