#include "platform/http/runtime.h"
#include "platform/base/cpus.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kestramar::http {

struct Runtime::Guard {
  explicit Guard(boost::asio::io_context& io) : g(io.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> g;
};

Runtime::Runtime(unsigned io_threads, unsigned workers) : pool_(workers) {
  if (io_threads == 0) io_threads = std::max(2u, base::UsableCpus());
  io_threads_ = io_threads;
  io_ = std::make_unique<boost::asio::io_context>(static_cast<int>(io_threads));
  guard_ = std::make_unique<Guard>(*io_);
  for (unsigned i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_->run(); });
}

Runtime::~Runtime() {
  Stop();
  pool_.Stop();
}

void Runtime::Stop() {
  if (guard_) guard_->g.reset();
  io_->stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

}  // namespace kestramar::http
