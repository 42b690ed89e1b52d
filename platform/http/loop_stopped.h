#pragma once
// Whether the event loop behind an executor has been stopped: what is
// posted there runs only once the loop is restarted, so code that would
// wait for it must not.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kestramar::http {

// True for an io_context's executor, or a strand over one, whose loop is
// stopped; false for any other executor.
inline bool LoopStopped(const boost::asio::any_io_executor& ex) {
  using loop_executor = boost::asio::io_context::executor_type;
  const boost::asio::io_context* io = nullptr;
  if (const auto* e = ex.target<loop_executor>()) {
    io = &e->context();
  } else if (const auto* st = ex.target<boost::asio::strand<loop_executor>>()) {
    io = &st->get_inner_executor().context();
  }
  return io != nullptr && io->stopped();
}

}  // namespace kestramar::http
