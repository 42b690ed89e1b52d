#pragma once
// Tests only: an io_context run by one thread that lives in a lab
// namespace, so that what the loop's tasks do with sockets and interface
// lists happens there.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <string>
#include <thread>

#include "tests/netlab/lab.h"

namespace kestramar::mesh::testing {

struct NsLoop {
  explicit NsLoop(const std::string& ns) {
    std::promise<bool> entered;
    auto ok = entered.get_future();
    thread = std::thread([this, ns, &entered] {
      netlab::InNamespace in(ns);
      entered.set_value(in.ok());
      if (in.ok()) io.run();
    });
    this->ok = ok.get();
  }
  ~NsLoop() {
    work.reset();
    io.stop();
    thread.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  bool ok = false;
};

}  // namespace kestramar::mesh::testing
