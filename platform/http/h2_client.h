#pragma once
// The client side of HTTP/2 with prior knowledge over any byte stream
// (nghttp2): concurrent requests on one connection, response bodies read
// chunk by chunk, each chunk's flow-control window given back only when the
// reader takes it, PINGs answered.
//
// Everything runs on the stream's executor: call Request and Next from
// coroutines on it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/http/headers.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {

class H2Client;

// A response body as it arrives.
class ResponseBody {
 public:
  struct State;
  explicit ResponseBody(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~ResponseBody();
  // The next chunk as received (a DATA frame's payload); empty at the end.
  // Fails when the stream was reset or the connection ended first.
  Task<base::Result<std::string>> Next();
  // Reads the rest of the body.
  Task<base::Result<std::string>> ReadAll();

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
  // Closes the connection; open requests fail.
  void Close();
  // Whether the connection has ended.
  bool Done() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::http
