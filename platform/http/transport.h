#pragma once
// An HTTP/1.1 client transport: one request at a time per connection,
// connections opened through a dialler (and TLS when the request's scheme
// is "https"), kept alive between requests up to a number per host and for
// an idle time. With a bound on the connections per host, a request past it
// waits (for a bounded time, in a bounded queue) for one to come free
// instead of opening another. Bodies stream both ways: a request body is read from a
// reader as it is sent (by its length, or chunked), and a response body is
// read by the caller piece by piece.
//
// Streams may run on any executor: every operation on a connection runs on
// the connection's own executor, whatever executor the caller is on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/dial.h"
#include "platform/http/headers.h"
#include "platform/http/response.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {

class TlsClientConfig;

struct TransportOptions {
  // Opens the connections ("tcp", the request's authority). Required.
  DialFunc dial;
  // The roots for "https"; none: the system's roots.
  std::shared_ptr<TlsClientConfig> tls;
  // The name sent (and checked) in the TLS handshake; empty: the host of
  // the request's authority.
  std::string server_name;
  // Accept any certificate. Only for upstreams reached over an
  // authenticated path of their own.
  bool insecure_skip_verify = false;
  // Idle connections kept per scheme and authority.
  std::size_t max_idle_per_host = 16;
  // Connections per scheme and authority, open or being opened, idle ones
  // included; 0: no bound. A request past it waits for one to come free:
  // an idle one handed over, or room to open one.
  std::size_t max_conns_per_host = 0;
  // How long such a request waits, on `clock`, before it fails.
  std::chrono::nanoseconds conn_wait_timeout = std::chrono::seconds(10);
  // Requests waiting per scheme and authority; one more fails at once.
  std::size_t max_waiting_per_host = 4096;
  // How long an idle connection is kept, on `clock`.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(90);
  // The clock of the idle time-out; none: a clock of the transport's own.
  const base::Clock* clock = nullptr;
  // The longest response head taken; 0: no limit.
  std::size_t max_response_header_bytes = 0;
};

// Reads at least one byte of a body into [buf, buf + size); 0 at its end.
using BodyReader = std::function<Task<base::Result<std::size_t>>(char* buf, std::size_t size)>;

struct OutboundRequest {
  std::string method = "GET";
  std::string scheme = "http";  // "http" or "https"
  std::string authority;        // "host:port", what is dialled
  std::string target = "/";     // origin form: path and query
  std::string host;             // the Host header; empty: `authority`
  Headers headers;              // without Host and the framing fields
  // The body's length when known; a body without one goes chunked.
  std::optional<std::uint64_t> content_length;
  BodyReader body;  // none: no body (Content-Length 0 when a length is set)
};

// An answer with its body still to read. Dropping it before the body's end
// closes its connection; reading to the end gives the connection back to
// the transport's idle pool when both sides keep it alive.
class InboundResponse {
 public:
  virtual ~InboundResponse() = default;
  int status = 0;
  std::string reason;
  Headers headers;
  // The body's declared length, when the upstream sent one.
  std::optional<std::uint64_t> content_length;
  // Whether a body can follow at all (not for HEAD, 1xx, 204, 304).
  bool has_body = true;

  virtual Task<base::Result<std::size_t>> ReadSome(char* buf, std::size_t size) = 0;
  // For a 101 answer: the connection itself and the bytes read beyond the
  // head. The transport forgets the connection.
  virtual base::Result<Hijacked> TakeConnection() = 0;
};

// What a transport has done since it was made, and holds now.
struct TransportStats {
  std::uint64_t dialled = 0;        // connections opened
  std::uint64_t reused = 0;         // requests sent on a kept-alive connection
  std::uint64_t waited = 0;         // requests that waited at the per-host bound
  std::uint64_t wait_timeouts = 0;  // of those, ended by the wait's time-out
  std::uint64_t refused = 0;        // requests failed at once: the wait queue was full
  std::size_t open = 0;             // connections open or being opened, idle ones included
  std::size_t waiting = 0;          // requests waiting now
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  // Closes the idle connections.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `req` and reads the answer's head. The context bounds the whole
  // exchange, the reading of the body included. Call it on a strand: a wait
  // for a connection resumes there.
  Task<base::Result<std::unique_ptr<InboundResponse>>> RoundTrip(base::Context ctx, OutboundRequest req);

  // Closes every idle connection.
  void CloseIdle();
  // Idle connections held.
  std::size_t Idle() const;
  TransportStats Stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::http
