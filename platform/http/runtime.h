#pragma once
// The process's event loops and the worker pool for blocking work.
//
// The shared loop, io(), is one io_context run by one thread per usable
// processor (at least 2): timers, listeners and whatever else is posted to
// it. Accepted connections are served on connection loops instead: one
// io_context per usable processor, each run by a single thread, so that a
// connection's reads, writes and handlers stay on one thread and the
// connections of different loops share no queue and no lock. Each loop's
// thread has a TLS library context of its own for the same reason (see
// tls_internal.h), freed only after the threads are joined.
//
// The worker pool is a fixed set
// of threads whose queue holds at most WorkerPool::kDefaultQueueCapacity
// jobs. Work beyond that waits for room (a thread in Submit blocks, a
// coroutine in base::Offload is suspended), so the queue is bounded but
// the number of waiting callers is not.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/worker_pool.h"

namespace boost::asio {
class io_context;
}

namespace kestramar::http {

namespace internal {
class TlsLibrary;
}

class Runtime {
 public:
  // 0 threads means one per processor this process may use (its affinity
  // mask and CPU quota), at least 2; the same for workers. Connection
  // loops: one per such processor, or `io_threads` when given.
  explicit Runtime(unsigned io_threads = 0, unsigned workers = 0);
  // Stops the loop and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  base::WorkerPool& pool() { return pool_; }
  // The threads that run the shared loop.
  unsigned IoThreads() const { return io_threads_; }
  // The connection loops, each run by one thread.
  unsigned ConnectionLoops() const { return static_cast<unsigned>(loops_.size()); }
  boost::asio::io_context& ConnectionLoop(unsigned i);
  // Stops the loop; pending handlers are dropped. Idempotent.
  void Stop();

  // Asio keeps the record (168 bytes) it makes for each socket a loop
  // serves when the socket closes, for a later socket, as many as the loop
  // ever served at once. Made one by one as connections come, each lies
  // among that connection's own memory, so after a flood the records keep
  // one page of the heap resident for every connection of its peak (tens
  // of megabytes after 15,000). This makes the loops' records ahead, all
  // together on the calling thread: the process's descriptor limit shared
  // over the loops, at most 32,768 in all (176 bytes each), leaving an
  // eighth of the limit (at least 64 descriptors) free while it runs, as
  // the server serves meanwhile. It takes about
  // 3 µs a record; call it off the start-up path (on a worker), once.
  // Gives the number made.
  std::size_t ReserveSocketRecords();

 private:
  struct Guard;
  struct Context;
  // One TLS library context per connection loop, bound to its thread; kept
  // until every thread has been joined, so declared first.
  std::vector<std::shared_ptr<internal::TlsLibrary>> tls_libraries_;
  std::unique_ptr<Context> io_;
  std::unique_ptr<Guard> guard_;
  std::vector<std::unique_ptr<Context>> loops_;
  std::vector<std::unique_ptr<Guard>> loop_guards_;
  std::vector<std::thread> threads_;
  unsigned io_threads_ = 0;
  base::WorkerPool pool_;
};

}  // namespace kestramar::http
