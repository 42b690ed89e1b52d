#pragma once
// Tests only: an io_context run by one thread of its own for the lifetime of
// the object, and a way to run a coroutine on it and wait for its value.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "platform/base/task.h"

namespace kestramar::base::testutil {

struct IoLoop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~IoLoop() {
    work.reset();
    io.stop();
    thread.join();
  }
  // Runs `task` on the loop and waits for its value (an exception it throws
  // is thrown here).
  template <class T>
  T Run(Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
};

}  // namespace kestramar::base::testutil
