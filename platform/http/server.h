#pragma once
// The HTTP server: HTTP/1.1 and HTTP/2 over any byte stream.
//
// Over TLS the protocol follows ALPN ("h2" gives HTTP/2, anything else
// HTTP/1.1; a connection that negotiated "acme-tls/1" is closed after its
// handshake, which is all such a challenge needs). Without TLS a connection
// is HTTP/1.1, or HTTP/2 with prior knowledge when enabled.
//
// Time limits: the TLS handshake and each request's headers must arrive
// within read_header_timeout; a keep-alive connection with no request open
// is closed after idle_timeout, and so is an HTTP/2 connection none of whose
// streams makes progress (a stream waiting on flow control counts as
// idle). While a handler waits for its request body, each body_read_timeout
// of waiting must bring min_body_rate bytes a second of it (or the rest of
// the body, when shorter); a body that falls behind, trickling or stalled,
// fails and closes the connection (HTTP/2: resets the stream). A write
// that moves no byte for write_timeout closes the connection; so does, on
// an accepted TCP connection, a client that takes none of the bytes
// written to it for write_timeout, after the writes completed too (the
// kernel resets it: the send timeout, for every protocol on the socket and
// for bytes still queued after the close). A zero
// idle_timeout means none (the read-header limit still holds). Handlers
// themselves have no time limit, so long-lived streams are not cut.
//
// Request bodies are read by handlers (Request::ReadBody); the bytes they
// buffer count against a process-wide BodyBudget.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"
#include "platform/http/tls.h"

namespace boost::asio {
class io_context;
}
namespace kestramar::base {
class WorkerPool;
}

namespace kestramar::http {

// What Serve reports after an orderly Shutdown or Close.
inline const base::FailureKind kServerClosed{"http: Server closed"};

// The connection a request arrived on, as the connection-context hook sees it.
struct ConnInfo {
  std::string remote_addr;
  std::string local_addr;
  std::optional<std::uint32_t> peer_uid;  // Conn::peer_uid
};

struct ServerOptions {
  Handler handler;
  // TLS for every connection; null serves plain text.
  std::shared_ptr<TlsContext> tls;
  // Plain connections that open with the HTTP/2 preface speak HTTP/2.
  bool h2_prior_knowledge = false;
  std::chrono::milliseconds read_header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{120'000};
  std::chrono::milliseconds body_read_timeout{60'000};
  // Bytes a second; 0 counts any byte as progress.
  std::size_t min_body_rate = 256;
  std::chrono::milliseconds write_timeout{60'000};
  std::size_t max_header_bytes = 1 << 20;
  // The body limit of requests that no route gave one (Request::BodyLimit).
  std::size_t max_body_bytes = 32 << 20;
  // The buffered request body bytes of the process, shared by the servers
  // given the same budget; null gives this server a budget of its own.
  std::shared_ptr<BodyBudget> body_budget;
  // The context of every request starts from this one...
  base::Context base_context = base::Context::Background();
  // ...as adjusted for its connection by this hook, when set.
  std::function<base::Context(base::Context, const ConnInfo&)> conn_context;
  // Where blocking handlers run; null runs them in place.
  base::WorkerPool* pool = nullptr;
  // The server's own messages (failed handshakes, malformed requests).
  std::function<void(std::string_view)> error_log;

  // HTTP/2: streams a client may have open at once.
  std::uint32_t max_concurrent_streams = 100;
  // HTTP/2: the most a handler may raise its connection's stream limit to
  // (ResponseWriter::RaiseStreamLimit); 0 allows no raise. When a raise is
  // allowed, clients are told this many, so that none holds back a stream
  // the server may take, and a stream past its connection's own limit is
  // refused (REFUSED_STREAM).
  std::uint32_t max_raised_streams = 0;
  // HTTP/2 health check: after ping_interval without an incoming frame a
  // PING goes out, and the connection is closed when its ACK is not in
  // within ping_timeout. Zero turns it off. The timers run on `clock`
  // (required when the check is on), so tests drive them in virtual time;
  // so do, when a clock is given, read_header_timeout and the time an
  // HTTP/1.1 connection lingers to drop a body left unread before it
  // closes. The other limits run on steady time.
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds ping_timeout{15'000};
  const base::Clock* clock = nullptr;
};

class Server {
 public:
  Server(boost::asio::io_context& io, ServerOptions options);
  // Closes whatever is still open.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts from `listener` until Shutdown or Close (then `done` gets
  // kServerClosed) or until accepting fails (then that failure). Returns
  // at once. `done` runs on a network thread.
  void Serve(std::unique_ptr<Listener> listener, std::function<void(base::Status)> done);
  // Serves one connection that arrived some other way, with the context,
  // health-check interval and end notice it carries (Conn).
  void ServeConn(Conn conn);

  // Stops accepting, closes idle connections, lets open requests finish
  // and closes each connection when its last request ended; at `deadline`
  // closes what is left and reports kDeadlineExceeded, otherwise Ok.
  void Shutdown(std::chrono::steady_clock::time_point deadline, std::function<void(base::Status)> done);
  // The same, waiting for the result. Not from a network thread.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);
  // Stops accepting and closes every connection now. A connection whose
  // loop has been stopped (its threads have returned) is dropped at once
  // and its end notice runs on the caller's thread.
  void Close();

  // Connections being served (hijacked ones no longer count).
  std::size_t ActiveConnections() const;
  // Runs `fn` once no connection is being served: at once, on the calling
  // thread, when none is; otherwise on the thread that ends the last one.
  // Dropped unrun when the server is destroyed first.
  void WhenNoConnections(std::function<void()> fn);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::http
