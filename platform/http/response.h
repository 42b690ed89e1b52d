#pragma once
// The response side of one exchange.
//
// Headers may be changed until the status is written (WriteHeader, or the
// first Write, which implies 200). Written bytes are buffered; a response
// that was never flushed goes out whole with a Content-Length when the
// handler returns. Flushing earlier streams the response (chunked on
// HTTP/1.1 unless the handler set a Content-Length).

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/headers.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {

// The connection of an HTTP/1.1 exchange taken over by its handler: the
// stream and the bytes the server had read beyond the request.
struct Hijacked {
  ByteStreamPtr stream;
  std::string buffered;
};

// A flush that was still waiting for the client at the write deadline.
inline const base::FailureKind kWriteTimeout{"http: response write timed out"};

// Thrown by a handler to drop the connection (HTTP/1.1) or reset the
// stream (HTTP/2) without a response. Fault guards pass it on.
struct AbortResponse : std::exception {
  const char* what() const noexcept override { return "http: abort handler"; }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& Header() = 0;
  // Fixes the status; calls after the first are ignored.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Sends what was written so far. From a blocking handler (worker pool) it
  // waits until the bytes are handed to the connection; on a network thread
  // it only marks the response as streamed and the bytes leave at the next
  // FlushAsync or when the handler returns.
  virtual void Flush() = 0;
  // Sends what was written so far and resumes once it left; fails when the
  // client is gone. For coroutine handlers.
  virtual Task<base::Status> FlushAsync() = 0;
  // Whether the status has been fixed.
  virtual bool HeaderWritten() const = 0;
  // The status once fixed, 0 before.
  virtual int StatusCode() const = 0;
  // Deadlines of the exchange, for handlers that keep a stream open in
  // both directions (HTTP/2 only; call them on the exchange's executor).
  // A body read still waiting at the read deadline fails with
  // kBodyTimeout, and while a read deadline is set the server's pacing of
  // body reads does not apply; a FlushAsync still waiting at the write
  // deadline fails with kWriteTimeout. time_point::max() means no deadline.
  virtual base::Status SetReadDeadline(std::chrono::steady_clock::time_point) {
    return base::Fail("http: deadlines not supported");
  }
  virtual base::Status SetWriteDeadline(std::chrono::steady_clock::time_point) {
    return base::Fail("http: deadlines not supported");
  }
  // HTTP/2: lets this connection's client have up to `streams` open at
  // once from now on, within ServerOptions::max_raised_streams; a limit is
  // never lowered. Whether the connection's limit is now at least
  // `streams`.
  virtual bool RaiseStreamLimit(std::uint32_t /*streams*/) { return false; }
  // Takes the connection over (HTTP/1.1 only, before anything was sent).
  // The server forgets the connection; the caller writes whatever it wants.
  virtual base::Result<Hijacked> Hijack() { return base::Fail("http: hijack not supported"); }
};

}  // namespace kestramar::http
