#pragma once
// Device tunnels and the HTTPS port's merged listener.
//
// A device's agent can reach the HTTPS front through its control channel:
// the control server turns each such tunnel into a byte stream and pushes it
// here (`tunnels::push`). The merged listener gives the HTTPS server those
// streams and the TCP connections of its port alike; a tunnelled connection
// carries its device's identity in its context (ConnContext), which the REST
// API and the OIDC provider read.
//
// Hand-over is without buffering: a pushed or accepted connection waits
// until the HTTPS server asks for the next one. TCP lanes stay lanes (each
// accepts and is served on its own loop); tunnelled connections come on
// lane 0.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/oidcop/provider.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/listener.h"
#include "platform/http/stream_ptr.h"

namespace kestramar::server {

// Closes `s` on its own executor, where its operations run, and drops it
// there.
void closeConn(http::ByteStreamPtr s);

// A connection that came through a device tunnel, with its device.
struct tunnelConn {
  http::ByteStreamPtr stream;
  oidcop::Device dev;
};

// The context of every request on a tunnelled connection: `base` with the
// device attached under the OIDC provider's key (what TunnelOrg and the
// provider's sign-in read).
base::Context ConnContext(const base::Context& base, const tunnelConn& c);
// An http::Conn for a tunnelled connection, its context from ConnContext.
http::Conn tunnelled(tunnelConn c, const base::Context& base);

// One pending Accept of the merged listener: whichever source comes first
// claims it.
class acceptWaiter {
 public:
  // `base` is the context that a tunnelled connection's ConnContext starts
  // from.
  acceptWaiter(std::function<void(base::Result<http::Conn>)> done, base::Context base)
      : done_(std::move(done)), base_(std::move(base)) {}
  // True for the one caller that may complete the wait.
  bool claim() { return !claimed_.exchange(true); }
  bool claimed() const { return claimed_.load(); }
  // Completes a claimed wait (once).
  void complete(base::Result<http::Conn> r);
  void complete(tunnelConn c) { complete(tunnelled(std::move(c), base_)); }

 private:
  std::atomic<bool> claimed_{false};
  std::function<void(base::Result<http::Conn>)> done_;
  base::Context base_;
};

// The server's tunnel hand-over: one per server, from its construction to
// its close.
class tunnels {
 public:
  tunnels() = default;
  ~tunnels();
  tunnels(const tunnels&) = delete;
  tunnels& operator=(const tunnels&) = delete;

  // Hands a tunnelled connection to the next Accept of lane 0; returns at
  // once. It waits until taken, or is closed when the tunnels close (at
  // once after that).
  void push(http::ByteStreamPtr conn, const std::string& org_id, const std::string& device_id);
  // Closes every connection still waiting and every later push. Once.
  void close();
  bool isClosed() const;

  // A waiting connection, or none, after which `w` is told of the next push
  // (it may have been claimed by another source by then).
  std::optional<tunnelConn> takeOrWait(const std::shared_ptr<acceptWaiter>& w);
  // Runs `fn` once when the tunnels close (at once when they are closed).
  void onClose(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<tunnelConn> waiting_;
  std::vector<std::weak_ptr<acceptWaiter>> takers_;
  std::vector<std::function<void()>> on_close_;
};

// Routes one accepted TCP connection while the built-in gateway runs:
// `deliver` gets the connection for the HTTPS server, or none when it was
// handed to the entry proxy or closed. May finish on any thread.
class connRouter {
 public:
  virtual ~connRouter() = default;
  virtual void route(http::Conn conn, std::function<void(std::optional<http::Conn>)> deliver) = 0;
};
// The router in charge now, read per accepted connection; null while no
// gateway runs.
using RouterSource = std::function<std::shared_ptr<connRouter>()>;

// The merged listener over the HTTPS TCP listener (Listener of the server).
// Its accept loops start at once; an accept failure of the TCP listener is
// returned by every later Accept, except a passing one
// (http::TemporaryAcceptError), which is returned once: the lane accepts
// again at the server's next Accept, after the server's pause. Closing it closes only the TCP listener:
// tunnelled connections go on waiting for the tunnels to close.
std::unique_ptr<http::Listener> mergedListener(std::unique_ptr<http::Listener> tcp, std::shared_ptr<tunnels> t,
                                               base::Context base, RouterSource router);

}  // namespace kestramar::server
