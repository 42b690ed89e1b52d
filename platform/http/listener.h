#pragma once
// Sources of connections for the HTTP server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/stream_ptr.h"

namespace boost::asio {
class io_context;
}

namespace kestramar::http {

class TlsContext;

// One accepted connection.
struct Conn {
  ByteStreamPtr stream;
  std::string remote_addr;  // "host:port"
  std::string local_addr;
  // The peer's user id, read from the socket's peer credentials when the
  // connection came over a Unix-domain socket and they could be read.
  std::optional<std::uint32_t> peer_uid{};
  // What one connection given to Server::ServeConn has in place of the
  // server's options, when set. Its requests' contexts start from
  // `context` (instead of ServerOptions::base_context), and cancelling it
  // closes the connection.
  std::optional<base::Context> context{};
  // The HTTP/2 health check's interval (ServerOptions::ping_interval).
  std::optional<std::chrono::milliseconds> ping_interval{};
  // The TLS to terminate on this connection in place of
  // ServerOptions::tls (a front end that picked the certificate itself).
  std::shared_ptr<TlsContext> tls{};
  // Runs once when the server is done with the connection (it no longer
  // counts it), on the thread that ended it; dropped unrun when the loop
  // it ran on is destroyed first.
  std::function<void()> on_end{};
};

// What Accept reports once the listener was closed.
inline const base::FailureKind kListenerClosed{"use of closed network connection"};

class Listener {
 public:
  virtual ~Listener() = default;
  // Calls `done` once, with the next connection or a failure. One Accept
  // at a time.
  virtual void Accept(std::function<void(base::Result<Conn>)> done) = 0;
  // Lanes accept side by side, each on a loop of its own, one Accept at a
  // time per lane; Accept is lane 0's.
  virtual unsigned Lanes() const { return 1; }
  virtual void AcceptOn(unsigned /*lane*/, std::function<void(base::Result<Conn>)> done) { Accept(std::move(done)); }
  // Stops accepting; a pending Accept ends with kListenerClosed. Thread-safe.
  virtual void Close() = 0;
  // The bound address, "host:port" ("[::]:443", "127.0.0.1:8080").
  virtual std::string Addr() const = 0;
};

// Listens on TCP. `address` is "host:port", "[v6]:port" or ":port" (every
// address, IPv6 and IPv4); port 0 lets the kernel choose. Each accepted
// socket gets its own strand. Fails as "listen tcp ADDRESS: CAUSE".
base::Result<std::unique_ptr<Listener>> ListenTcp(boost::asio::io_context& io, std::string_view address);

class Runtime;
// The same with one lane per connection loop of `rt`: a socket of its own
// on the address (SO_REUSEPORT, so that the kernel spreads connections over
// them), accepting on its loop, where its connections are served (one
// thread each, so no strand) without passing between threads.
base::Result<std::unique_ptr<Listener>> ListenTcp(Runtime& rt, std::string_view address);

// What ListenUnix reports when a server is already accepting on the path.
inline const base::FailureKind kUnixSocketInUse{"a server is accepting on it"};

// Listens on a Unix-domain stream socket at `path`. Missing directories
// above it are made with mode 0755; the socket itself gets mode 0666, so
// that every local user can connect and the server decides by the peer
// credentials, which each connection carries (Conn::peer_uid). A socket
// left at the path by a server that is gone (nobody accepts on it) is
// removed first; one that answers fails with kUnixSocketInUse; any other
// file there fails without being touched. Closing the listener removes the
// socket file it made. Fails as "listen unix PATH: CAUSE".
base::Result<std::unique_ptr<Listener>> ListenUnix(boost::asio::io_context& io, std::string_view path);

}  // namespace kestramar::http
