#pragma once
// The client side of HTTP/2 with prior knowledge over any byte stream
// (nghttp2): concurrent requests on one connection, request bodies whole or
// streamed, response bodies read chunk by chunk, each chunk's flow-control
// window given back only when the reader takes it, PINGs answered and, on a
// clock, sent after a silence to find a dead peer.
//
// Everything runs on the stream's executor: call Request, Next and the
// request body's Write from coroutines on it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/failure.h"
#include "platform/base/result.h"
#include "platform/http/headers.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {

class H2Client;

// The identity of a request's failure when the request provably never
// reached the server: the server refused the stream (REFUSED_STREAM), a
// GOAWAY's last stream id is below it, or its HEADERS were never written.
// Sending it again cannot repeat anything the server did.
inline const base::FailureKind kRequestNotSent{"the request never reached the server"};
inline bool NeverReachedServer(const base::Failure& f) { return f.Is(kRequestNotSent); }

// A response body as it arrives.
class ResponseBody {
 public:
  struct State;
  explicit ResponseBody(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // An unfinished body resets its stream (CANCEL).
  ~ResponseBody();
  // The next chunk as received (a DATA frame's payload); empty at the end.
  // Fails when the stream was reset, the connection ended or the request's
  // context ended first.
  Task<base::Result<std::string>> Next();
  // Reads the rest of the body.
  Task<base::Result<std::string>> ReadAll();
  // Reads at most `limit` bytes of the body; `more` tells that the body
  // went on past them (what came past them is dropped).
  struct Limited {
    std::string data;
    bool more = false;
  };
  Task<base::Result<Limited>> ReadUpTo(std::size_t limit);

 private:
  std::shared_ptr<State> s_;
};

// A request body written while the request runs: made before the request
// and handed to Request, which may return the response head before the body
// has ended.
class RequestBody {
 public:
  struct State;
  RequestBody();
  ~RequestBody();
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Sends `data` (which must stay valid until this completes): completes
  // once the session took every byte, as the flow-control windows allow
  // (nothing is copied ahead of them). Fails once the stream or the
  // connection ended, or after Close.
  Task<base::Status> Write(std::string_view data);
  // Ends the body (END_STREAM after what was written). Idempotent.
  void Close();

  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::unique_ptr<ResponseBody> body;
};

struct ClientOptions {
  // Per-stream receive window (bytes the server may send before the
  // reader takes any) and the connection's.
  std::int32_t stream_window = 64 * 1024;
  std::int32_t connection_window = 1 << 20;
  // The :scheme of every request.
  std::string scheme = "https";
  // On `clock` (when set and `ping_after` is not zero): a PING once
  // `ping_after` passed without an incoming frame; when nothing comes
  // within `ping_timeout` after it, the connection is closed.
  const base::Clock* clock = nullptr;
  std::chrono::nanoseconds ping_after{0};
  std::chrono::nanoseconds ping_timeout{std::chrono::seconds(15)};
};

class H2Client {
 public:
  // Sends the preface and starts reading `stream`.
  explicit H2Client(ByteStreamPtr stream, ClientOptions options = {});
  // Closes the connection.
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Sends one request (with `body` when not empty) and resumes when the
  // response head arrived.
  Task<base::Result<ClientResponse>> Request(std::string method, std::string path, std::string authority,
                                             Headers headers = {}, std::string body = {});
  // The same under `ctx`: when it ends before the head, the stream is
  // reset (CANCEL) and its failure returned; when it ends later, the
  // stream is reset and the body's reads fail with it. With `streamed`,
  // the request body is what is written into it (`body` is then unused).
  Task<base::Result<ClientResponse>> Request(base::Context ctx, std::string method, std::string path,
                                             std::string authority, Headers headers, std::string body,
                                             std::shared_ptr<RequestBody> streamed = nullptr);
  // Resumes once the server's first SETTINGS came: the connection is set
  // up. Fails when it ended first.
  Task<base::Status> Ready();
  // Closes the connection; open requests fail.
  void Close();
  // Resumes once the connection has ended and its reader and writer have
  // let go of it (after Close, within a few turns of the executor). One
  // caller at a time.
  Task<void> Ended();
  // Whether the connection has ended.
  bool Done() const;
  // Why no new request can go out: the connection ended, or a GOAWAY
  // forbids new streams. Nothing while requests may be sent.
  std::optional<base::Failure> Err() const;
  // Whether a new request would be sent at once: no Err and fewer open
  // streams than the server's SETTINGS_MAX_CONCURRENT_STREAMS.
  bool CanTakeRequest() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::http
