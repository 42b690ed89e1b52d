#pragma once
// Admission of relay clients: a POST of {"NodePublic","Source"} to a verify
// URL of the form http://IP:port/path, over at most a few kept-alive
// HTTP/1.1 connections. Only 200 with a JSON object (at most 4 KiB) whose
// "Allow" is true admits; everything else refuses (fail-closed).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/dial.h"
#include "platform/relay/frame.h"

namespace kestramar::relay {

enum class Verdict {
  kAllow,
  kDeny,         // the verifier answered, and not with Allow true
  kUnavailable,  // no usable answer: down, silent, another status, bad JSON
  kBusy,         // too many checks waiting
};

struct VerifierLimits {
  std::size_t in_flight = 64;
  std::size_t waiting = 1024;
  std::size_t pooled = 8;
  std::chrono::milliseconds timeout{5000};
  std::size_t max_answer = 4096;
};

class Verifier {
 public:
  // Fails unless `url` is http://IP:port/path (IPv6 in brackets).
  static base::Result<std::unique_ptr<Verifier>> New(std::string url, boost::asio::any_io_executor executor,
                                                     const base::Clock& clock, base::Logger log,
                                                     VerifierLimits limits = {}, http::DialFunc dial = nullptr);
  ~Verifier();

  // Asks about `key` connecting from `source_ip`. A verifier that answers
  // but does not allow gives kDeny; kUnavailable otherwise.
  base::Task<Verdict> Check(base::Context ctx, Key key, std::string source_ip);
  // Checks running now (at most in_flight).
  std::size_t InFlight() const;
  // Drops the pooled connections.
  void Close();

  struct Impl;

 private:
  explicit Verifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::relay
