#pragma once
// An HTTP/1.1 receiver on 127.0.0.1 for tests and benchmarks of code that
// posts to a URL (web hooks, back-channel notifications). Each connection
// carries one request, which is read whole (head and a body of
// Content-Length bytes), recorded, answered with the next scripted status
// and an empty body, and closed. Once the statuses run out the last one is
// answered again. A `respond` function instead writes the whole answer
// itself, or leaves the connection open unanswered until the receiver goes.
//
//   http::testing::LoopbackReceiver receiver({.statuses = {500, 204}});
//   ... post to receiver.URL("/hook") ...
//   ASSERT_TRUE(receiver.WaitFor(2, std::chrono::seconds(10)));

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/clock.h"

namespace kestramar::http::testing {

class LoopbackReceiver {
 public:
  struct Request;
  struct Options {
    std::vector<int> statuses{204};
    // When set, the whole answer to each request (status line, headers and
    // body, sent as given), in place of the statuses; none holds the
    // connection open without an answer.
    std::function<std::optional<std::string>(const Request&)> respond = nullptr;
    // Stamps each request with this clock's time at its arrival (a manual
    // clock in virtual-time tests); without one the stamps stay zero.
    const base::Clock* clock = nullptr;
    // Threads that accept and answer; more than one lets a benchmark's
    // concurrent senders through at once.
    int threads = 1;
    // The IPv4 loopback address to listen on (127.0.0.0/8).
    std::string address = "127.0.0.1";
  };
  struct Request {
    std::string head;  // request line and headers, without the blank line
    std::string body;
    base::TimePoint at{};
  };

  LoopbackReceiver();
  explicit LoopbackReceiver(Options options);
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;
  ~LoopbackReceiver();

  // Whether the receiver is listening.
  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string URL(std::string_view path = "/") const;

  // How many requests have arrived whole (each is recorded just before
  // its answer).
  std::size_t Count() const;
  // Waits until `n` requests have arrived, for at most `limit`.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit);
  std::vector<Request> Requests() const;

 private:
  void Serve();

  const std::vector<int> statuses_;
  const std::function<std::optional<std::string>(const Request&)> respond_;
  const base::Clock* clock_;
  const std::string address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;  // guarded by mu_
  std::vector<int> held_;          // connections left unanswered; guarded by mu_
};

}  // namespace kestramar::http::testing
