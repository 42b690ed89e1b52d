#pragma once
// The plain HTTP side of the control client: the key fetch (one HTTP/1.1
// GET per connection) and the WebSocket upgrade of the control channel.
// Connections go through a dialler (by default TCP, names through the
// system resolver), over TLS for "https" and "wss" unless the client runs
// in process (the built-in gateway reaches its own server over an in-memory
// connection, where both schemes are plain). With the environment's proxy
// switched on, connections go through an "http://" proxy by CONNECT.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/dial.h"
#include "platform/http/headers.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {
class TlsClientConfig;
}

namespace kestramar::controlclient {

struct GetResponse {
  int status = 0;
  std::string reason;  // the reason phrase of the status line
  http::Headers headers;
  std::string body;
};

// The streams run on the executor of the coroutine that calls Get or
// Upgrade (a strand), or where `dial` puts them.
struct HTTPOptions {
  // Opens connections; empty: IP literals through TCP, names through the
  // system resolver first.
  http::DialFunc dial;
  // PEM certificates trusted besides the system's roots.
  std::string extra_roots_pem;
  // Plain HTTP for both schemes, no proxy: a connection to our own server
  // in the same process.
  bool in_process = false;
  // Take the proxy from https_proxy / http_proxy / no_proxy.
  bool use_env_proxy = false;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPOptions options);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // GET `url` over a connection of its own (on a strand of its own); the
  // body is read up to `limit` bytes (a longer one fails).
  http::Task<base::Result<GetResponse>> Get(base::Context ctx, std::string url, std::size_t limit);
  // Opens the WebSocket at `url` ("ws" or "wss") with the extra `headers`;
  // messages above `read_limit` bytes close it. The stream runs on the
  // caller's executor, which must be a strand.
  http::Task<base::Result<http::ByteStreamPtr>> Upgrade(base::Context ctx, std::string url,
                                                        std::vector<std::pair<std::string, std::string>> headers,
                                                        std::size_t read_limit);

  const HTTPOptions& options() const { return o_; }

  // A connected stream to the URL's host (TLS added for a secure scheme):
  // what Get and Upgrade run over.
  struct Target {
    bool secure = false;
    std::string host;      // without brackets
    std::string hostport;  // "host:port" as dialled
    std::string target;    // path and query
  };
  static base::Result<Target> ParseURL(const std::string& url);
  http::Task<base::Result<http::ByteStreamPtr>> Connect(base::Context ctx, const Target& t);

 private:
  http::Task<base::Result<GetResponse>> get(base::Context ctx, std::string url, std::size_t limit);
  base::Result<std::shared_ptr<http::TlsClientConfig>> tls();

  HTTPOptions o_;
  std::mutex tls_mu_;  // guards tls_, made on first use
  std::shared_ptr<http::TlsClientConfig> tls_;
};

}  // namespace kestramar::controlclient
