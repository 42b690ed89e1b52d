#pragma once
// The built-in gateway: one agent inside the server process. Its control
// connection is an in-memory pipe into the control server's handler, its
// network is a userspace stack, and its entry proxy opens no listener: the
// server hands it TLS connections of names it does not own (routeConn) and
// plain requests of such names. A supervisor keeps its enrolment in step
// with the instance settings, the health checker runs beside it, and the
// core service reaches the mesh through the hooks installed at start.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/core/hooks.h"
#include "internal/core/live_state.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/policy/policy.h"
#include "internal/server/gateway_agent.h"
#include "internal/server/tunnel.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/watched_count.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"

namespace boost::asio {
class io_context;
}
namespace kestramar::base {
class WorkerPool;
class TaskGroup;
class Wakeup;
}
namespace kestramar::http {
class Server;
class TlsClientConfig;
}

namespace kestramar::server {

inline constexpr std::chrono::seconds kGatewaySyncPeriod{30};
// TLS connections on the HTTPS port whose ClientHello is being read at
// once; beyond, a new connection is closed at once.
inline constexpr std::size_t kMaxPeeks = 4096;
inline constexpr std::string_view kNoReach = "the built-in gateway cannot reach the resource (host offline or no route)";

struct GatewayOptions {
  std::string CertSHA256;
  // The last adjustment of the agent's configuration before it is built.
  std::function<void(agent::Config&)> Agent;
  std::chrono::nanoseconds HealthInterval{0};  // zero: 60 s
  std::chrono::nanoseconds HealthTimeout{0};   // zero: 12 s
  std::string WireGuardAddr;
  // Builds the agent; empty: a real one.
  agentFactory NewAgent;
};

// What the gateway uses of the server around it.
struct gatewayHost {
  boost::asio::io_context* io = nullptr;
  base::WorkerPool* pool = nullptr;  // blocking calls of the service
  const base::Clock* clock = nullptr;
  base::Logger log;
  std::string data_dir;
  std::function<std::string()> public_url;
  // The built-in gateway record (made on first use) and a fresh node token
  // for it. Blocking.
  std::function<base::Result<sqlcgen::SharedGateway>(const base::Context&)> ensure;
  std::function<base::Result<std::string>(const base::Context&, std::string_view id)> enroll;
  // The control protocol's handler, served on the in-memory connection.
  http::Handler control;
  // Runs `kick` on every "relays" and "instance.settings" event.
  std::function<void(std::function<void()> kick)> subscribe;
  // Sets the core service's flag and its two hooks.
  std::function<void(core::GatewayPinger, core::NetworkDialer)> install;
  // The control server's answers (blocking).
  std::function<base::Result<std::vector<policy::HealthTarget>>(const base::Context&, const std::string& org)> targets;
  std::function<base::Result<std::optional<netip::AddrPort>>(const base::Context&, const std::string& org,
                                                             const std::string& resource, std::uint16_t port)>
      server_target;
  std::function<void(const std::string& org, std::optional<core::OrgHealth>)> store_health;
  std::function<base::TimePoint()> store_now;
};

// The in-memory listener of the control connection: each dial is a
// buffered pipe whose far end the control handler's server accepts.
// Closing it also closes every agent end it handed out.
class memListener final : public http::Listener {
 public:
  memListener() = default;
  ~memListener() override { Close(); }
  // The agent's end of a new connection ("use of closed network
  // connection" once closed; the context's failure when it ended). Both
  // ends run on the calling coroutine's executor, which must be a strand:
  // the caller's reads and writes complete there.
  http::Task<base::Result<http::ByteStreamPtr>> dial(base::Context ctx, std::string network, std::string address);
  void Accept(std::function<void(base::Result<http::Conn>)> done) override;
  void Close() override;
  std::string Addr() const override { return "built-in"; }
  static constexpr std::string_view kNetwork = "memory";

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::deque<http::ByteStreamPtr> waiting_;
  std::function<void(base::Result<http::Conn>)> accept_;

 public:
  // One agent end handed out, while its stream exists.
  struct agentEnd {
    // Held while the listener closes the stream, so that the stream is not
    // destroyed beside it. Recursive: closing completes the stream's
    // pending read at once, and that reader may destroy the stream then
    // and there, on this same thread.
    std::recursive_mutex mu;
    http::ByteStream* stream = nullptr;  // null once the stream is gone
  };

 private:
  // The agent's ends handed out, closed by Close: a pipe's reads do not
  // end on cancellation, so the agent's control task would otherwise wait
  // on a connection whose far end the control server still holds.
  std::vector<std::weak_ptr<agentEnd>> ends_;
};

class builtinGateway final : public connRouter, public std::enable_shared_from_this<builtinGateway> {
 public:
  ~builtinGateway() override;
  // Stops the supervisor and the health checker, then closes the agent,
  // the control handler's server and the in-memory listener. Once.
  void close();
  // The routing of one accepted TCP connection of the HTTPS port.
  void route(http::Conn conn, std::function<void(std::optional<http::Conn>)> deliver) override;
  // Puts a request to re-check the enrolment, without waiting.
  void kick();
  // Synchronises the enrolment once.
  base::Task<void> syncGateway();

  gatewayAgent& agent() { return *a_; }
  // Connections whose ClientHello is being read.
  const base::WatchedCount& peeks() const { return peeks_; }

 private:
  friend base::Result<std::shared_ptr<builtinGateway>> StartGateway(const base::Context& run, gatewayHost host,
                                                                    GatewayOptions o);
  builtinGateway() = default;
  base::Task<void> superviseGateway();
  base::Task<void> routeConn(http::Conn conn, std::function<void(std::optional<http::Conn>)> deliver);
  // The host of the current public URL, parsed again only when the URL
  // changes (routing asks for it on every connection).
  struct publicHostOf {
    std::string url, host;
  };
  std::shared_ptr<const publicHostOf> currentPublicHost();

  gatewayHost host_;
  std::unique_ptr<gatewayAgent> a_;
  std::shared_ptr<memListener> ctrl_;
  std::unique_ptr<http::Server> srv_;
  std::unique_ptr<base::Wakeup> kick_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::unique_ptr<base::TaskGroup> tasks_;  // supervisor and health checker
  base::WatchedCount peeks_;
  std::atomic<std::shared_ptr<const publicHostOf>> public_host_;
  std::once_flag closed_;
};

// Starts the built-in gateway: makes sure its record exists, builds and
// starts the agent over an in-memory control connection, installs the
// core service's hooks, subscribes to the events that re-check the
// enrolment and starts the supervisor and the health checker. Fails as
// "built-in gateway: %w" with nothing of it left running.
base::Result<std::shared_ptr<builtinGateway>> StartGateway(const base::Context& run, gatewayHost host,
                                                           GatewayOptions o);

// The relay certificate pin for the agent: "webpki" unless the public host
// is local, else the SHA-256 of the self-signed certificate's DER form in
// lower-case hexadecimal.
base::Result<std::string> gatewayCertSHA256(const std::string& public_url, const std::string& data_dir,
                                            const base::Clock& clock);

// The handler of the relay paths: the running gateway's relay, else 404
// "404 page not found".
http::Handler serveRelay(std::function<std::shared_ptr<builtinGateway>()> gw);

}  // namespace kestramar::server
