#pragma once
// The building blocks of the gateway's HTTPS front ends (the entry proxy
// and the sidecar): a listener fed by hand, raw passthrough of a TLS
// connection, the reverse proxy towards an upstream, a log sink for
// libraries that write text, and the cleaning of what a client sent.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/config.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/dial.h"
#include "platform/http/headers.h"
#include "platform/http/listener.h"
#include "platform/http/stream_ptr.h"

namespace kestramar::http {
class Request;
class ReverseProxy;
}  // namespace kestramar::http

namespace kestramar::agent {

// A listener whose connections are handed to it: an HTTP server accepts
// from it what a front end decided to serve. A hand-over waits until the
// server's accept takes the connection (nothing is buffered beyond the
// hand-overs waiting); once closed, Accept fails with http::kListenerClosed
// and hand-overs give their connection back.
class connListener final : public http::Listener {
 public:
  // Waiting hand-overs beyond this are refused at once.
  static constexpr std::size_t kMaxWaiting = 1024;

  // Accept's callbacks run on `ex`. `addr` is what Addr reports.
  connListener(boost::asio::any_io_executor ex, std::string addr);
  ~connListener() override;

  void Accept(std::function<void(base::Result<http::Conn>)> done) override;
  // Idempotent; always succeeds.
  void Close() override;
  std::string Addr() const override { return addr_; }

  // Hands `c` over; `done` gets true once the server took it, or false and
  // the connection back once the listener closed (or had too many waiting).
  void hand(http::Conn c, std::function<void(bool taken, std::optional<http::Conn> back)> done);
  // The same as a coroutine: true once taken; false after closing the
  // connection that came back.
  base::Task<bool> handOff(http::Conn c);
  bool closed() const;

  // What a server's Serve takes (it owns its listener): a listener that
  // passes everything to `ln`, which stays with its owner.
  static std::unique_ptr<http::Listener> serving(std::shared_ptr<connListener> ln);

 private:
  struct waiting {
    http::Conn conn;
    std::function<void(bool, std::optional<http::Conn>)> done;
  };
  boost::asio::any_io_executor ex_;
  std::string addr_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::function<void(base::Result<http::Conn>)> accept_;  // a pending Accept
  std::deque<waiting> waiting_;
};

// Dials the upstream of a raw passthrough.
using passthroughDial = std::function<base::Task<base::Result<http::ByteStreamPtr>>(base::Context ctx)>;
inline constexpr std::chrono::seconds kPassthroughConnectTimeout{10};

// Where a dialled stream runs: on a strand of its own (a splice's two
// streams then run side by side on a loop of several threads), or on the
// caller's executor (a proxy's upstream: its pool hands the connection back
// to requests on that executor first, which then use it in place).
enum class dialOn { ownStrand, callersExecutor };

// Dials `address` ("host:port", a name resolved by the system) over TCP
// on the host's own network, giving up after kPassthroughConnectTimeout on
// `clock`.
passthroughDial passthrough(std::string address, const base::Clock& clock, dialOn where = dialOn::ownStrand);
// Joins `client` (which replays what was peeked) to a new connection from
// `dial` until both directions end, then closes both. A failed dial closes
// the client's connection.
base::Task<void> passthroughVia(http::ByteStreamPtr client, passthroughDial dial);

// A log function as a text sink: each write is one line, trimmed of
// surrounding white space.
struct logWriter {
  LogFunc logf;
  // The whole length, always.
  std::size_t Write(std::string_view bytes) const;
};

// Where a reverse proxy sends its requests, and how.
struct upstreamSpec {
  // Opens a connection to the upstream, whatever address the transport
  // names.
  http::DialFunc dial;
  // "address:port" (an IPv6 address in brackets): the URL's authority and
  // the log's name of the upstream.
  std::string target;
  // The upstream speaks TLS: its certificate is not verified (it is
  // reached over the mesh), `serverName` is sent.
  bool tls = false;
  std::string serverName;
  LogFunc logf;
  const base::Clock* clock = nullptr;  // the idle connections' time-out
};
// Upstream connections per proxy at most, idle ones included; a request
// past the bound waits for one to come free (up to kUpstreamConnWait, then
// 502) instead of opening more: the node's flow table refuses a source past
// 512 flows, and a burst of more requests than the pool keeps would open
// (and then close) a connection for most of them. The idle pool keeps as
// many as the bound, so a steady load finds its connections again.
inline constexpr std::size_t kUpstreamConnsPerHost = 256;
inline constexpr std::size_t kUpstreamIdlePerHost = kUpstreamConnsPerHost;
inline constexpr std::chrono::seconds kUpstreamConnWait{10};
inline constexpr std::chrono::seconds kUpstreamIdleTimeout{90};

// A reverse proxy to `up`: the inbound path and query go to the target,
// the inbound Host is kept, X-Forwarded-For/-Host/-Proto are set (those
// the client sent are replaced), and a failure is logged as
// "proxy TARGET: CAUSE" and answered 502 "the resource is not reachable".
std::shared_ptr<http::ReverseProxy> newReverseProxy(upstreamSpec up);

// Removes every field whose name begins with "X-Kestramar-" (any case):
// identity is ours to set, never the client's.
void stripIdentity(http::Headers& h);

// "Host:port", "[v6]:port" or a bare host, as a lower-case host name
// without its port and without one trailing dot.
std::string hostOnly(std::string_view host);

}  // namespace kestramar::agent
