#include "platform/http/runtime.h"
#include "platform/base/cpus.h"
#include "platform/http/tls_internal.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestramar::http {

// An io_context whose services can be shut down ahead of its destruction.
// Objects of one context may be held by handlers of another (a listener's
// lanes, a connection's server), so every context is shut down, dropping
// the handlers it still holds, before any is destroyed: what those
// handlers release then still finds its own context's services.
struct Runtime::Context : boost::asio::io_context {
  using io_context::io_context;
  void Shutdown() { shutdown(); }
};

struct Runtime::Guard {
  explicit Guard(boost::asio::io_context& io) : g(io.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> g;
};

Runtime::Runtime(unsigned io_threads, unsigned workers) : pool_(workers) {
  const unsigned cpus = base::UsableCpus();
  const unsigned loops = io_threads == 0 ? cpus : io_threads;
  if (io_threads == 0) io_threads = std::max(2u, cpus);
  io_threads_ = io_threads;
  io_ = std::make_unique<Context>(static_cast<int>(io_threads));
  guard_ = std::make_unique<Guard>(*io_);
  for (unsigned i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_->run(); });
  for (unsigned i = 0; i < loops; ++i) {
    // One thread each: the hint lets Asio skip what only several need.
    auto& loop = *loops_.emplace_back(std::make_unique<Context>(1));
    // Asio opens a context's reactor (three descriptors) on its first timer
    // or socket; open it now, so that the process's descriptors do not grow
    // as loops take their first connections.
    boost::asio::steady_timer opens_reactor(loop);
    loop_guards_.push_back(std::make_unique<Guard>(loop));
    // A loop without a library context of its own shares the default one.
    auto lib = internal::TlsLibrary::New();
    internal::TlsLibrary* bound = lib ? tls_libraries_.emplace_back(std::move(*lib)).get() : nullptr;
    threads_.emplace_back([&loop, bound] {
      internal::BindThreadTlsLibrary(bound);
      loop.run();
    });
  }
}

Runtime::~Runtime() {
  Stop();
  pool_.Stop();
  io_->Shutdown();
  for (auto& l : loops_) l->Shutdown();
}

boost::asio::io_context& Runtime::io() { return *io_; }
boost::asio::io_context& Runtime::ConnectionLoop(unsigned i) { return *loops_[i]; }

void Runtime::Stop() {
  if (guard_) guard_->g.reset();
  for (auto& g : loop_guards_) g->g.reset();
  io_->stop();
  for (auto& l : loops_) l->stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

}  // namespace kestramar::http
