#pragma once
// A ResponseWriter that records what a handler wrote, for tests of
// handlers and middleware without a network.

#include <string>

#include "platform/http/handler.h"

namespace kestramar::http {

class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void Flush() override { ++flushes_; }
  Task<base::Status> FlushAsync() override;
  bool HeaderWritten() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }

  // The status, 200 when the handler wrote nothing.
  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// Runs `h` for `r` to completion on a private event loop; blocking work
// runs on `r.Pool()` when set. Rethrows what the handler threw.
void ServeRecorded(const Handler& h, Request& r, Recorder& w);

}  // namespace kestramar::http
