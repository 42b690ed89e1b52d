#include "internal/control/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "internal/controlproto/json.h"
#include "internal/controlproto/proto.h"
#include "internal/ctrlnoise/ctrlnoise.h"
#include "platform/http/byte_stream.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/ws/ws.h"

namespace kestramar::control {

namespace asio = boost::asio;

namespace {
// The host of "host:port" or "[v6]:port"; the whole text when it does not split.
std::string PeerIP(const std::string& addr) {
  if (addr.starts_with('[')) {
    auto end = addr.find("]:");
    return end == std::string::npos ? addr : addr.substr(1, end - 1);
  }
  auto colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return addr;
  return addr.substr(0, colon);
}

// The completion of a channel's tasks: what escaped one is logged (a
// detached task may not throw into the loop).
auto LogEscape(base::Logger log) {
  return [log = std::move(log)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.Error("control channel failed", {{"err", std::string_view(ex.what())}});
    } catch (...) {
      log.Error("control channel failed");
    }
  };
}

}  // namespace

struct Server::liveTasks {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
};

class Server::liveTask {
 public:
  explicit liveTask(std::shared_ptr<liveTasks> live) : live_(std::move(live)) {
    std::lock_guard lk(live_->mu);
    ++live_->n;
  }
  liveTask(liveTask&& o) noexcept = default;
  liveTask(const liveTask&) = delete;
  liveTask& operator=(const liveTask&) = delete;
  liveTask& operator=(liveTask&&) = delete;
  ~liveTask() {
    if (!live_) return;
    std::lock_guard lk(live_->mu);
    if (--live_->n == 0) live_->cv.notify_all();
  }

 private:
  std::shared_ptr<liveTasks> live_;
};

// A served channel's server, context and task count, until its one
// connection ends. No coroutine waits for that: the server's end-of-
// connections notice and the context's cancellation drive it, so an idle
// channel holds this small record instead of a suspended frame, its timer
// and the wait's handler.
struct Server::channelEnd : std::enable_shared_from_this<channelEnd> {
  channelEnd(std::shared_ptr<http::Server> inner, base::Context conn_ctx, liveTask live, asio::any_io_executor ex)
      : inner(std::move(inner)), conn_ctx(std::move(conn_ctx)), live(std::move(live)), ex(std::move(ex)) {}

  // Ties the record to the connection: when it ends (whatever ended it),
  // the record goes; when the context ends first, the server is closed,
  // which ends the connection. Runs once, after ServeConn.
  void Watch() {
    // Close only starts the connection's end. The record (what the control
    // server's destructor waits for) lasts until it is over: until then its
    // HTTP/2 session keeps a health-check timer armed on the clock, which
    // outlives the loops, and the connection holds itself through the
    // handlers its stream keeps, so a loop stopped first would never end it.
    inner->WhenNoConnections([self = shared_from_this()] {
      asio::post(self->ex, [self] { self->End(); });
    });
    reg = conn_ctx.OnCancel([weak = weak_from_this(), ex = ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock(); self && self->inner) self->inner->Close();
      });
    });
  }

  // On `ex`, once the connection is over.
  void End() {
    reg = {};
    inner->Close();
    conn_ctx.Cancel();
    inner.reset();
  }

  std::shared_ptr<http::Server> inner;
  base::Context conn_ctx;
  liveTask live;
  asio::any_io_executor ex;
  base::Context::Registration reg;
};

Server::Server(asio::io_context& io, controlproto::MachinePrivate p, http::Handler m, base::Logger l,
               base::Context c, const base::Clock& clock)
    : io_(io),
      priv(p),
      pub(p.Public()),
      static_key_(noise::StaticKey::Make(p.bytes())),
      mux(std::move(m)),
      log(std::move(l)),
      ctx(c.WithCancel()),
      clock_(clock),
      live_(std::make_shared<liveTasks>()) {}

Server::~Server() {
  ctx.Cancel();
  std::unique_lock lk(live_->mu);
  live_->cv.wait(lk, [this] { return live_->n == 0; });
}

std::chrono::milliseconds Server::keepAlive(const base::Context& c) const {
  const peerInfo* p = c.Value(ctxKey);
  return p && p->mobile ? MobileKeepAlive : KeepAlive;
}

http::Handler Server::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.Path() == "/ctrl/v1/key") {
      if (r.Method() != "GET") {
        http::WriteError(w, 405, "method not allowed");
        co_return;
      }
      w.Header().Set("Content-Type", "application/json");
      w.Write(controlproto::ToJSON(controlproto::ServerKey{pub, 1}) + "\n");
      co_return;
    }
    if (r.Path() == "/ctrl/v1") {
      if (r.Method() != "GET") {
        http::WriteError(w, 405, "method not allowed");
        co_return;
      }
      co_await upgrade(w, r);
      co_return;
    }
    http::WriteNotFound(w);
  };
}

http::Task<void> Server::upgrade(http::ResponseWriter& w, http::Request& r) {
  auto wsr = co_await ws::Accept(w, r, 1 << 20);
  if (!wsr) co_return;  // the WebSocket layer answered
  // The HTTP/1.1 exchange ends here: the channel goes on as a task of its
  // own, so that the request, the connection's loop and their buffers are
  // not kept for the channel's whole life.
  auto ex = (*wsr)->get_executor();
  asio::co_spawn(ex,
                 serveChannel(std::move(*wsr), r.RemoteAddr(), r.Header().Get("Kestramar-OS") == "android",
                              liveTask(live_)),
                 LogEscape(log));
}

http::Task<void> Server::serveChannel(http::ByteStreamPtr stream, std::string remote, bool mobile,
                                      liveTask live) {
  ctrlnoise::HandshakeOptions hopts{.clock = &clock_, .static_key = static_key_, .pool = frames_};
  // The handshake's deadline context hangs off the server's context, not
  // the channel's: a parent keeps the memory of an ended child until it
  // next sweeps its list, which the server's does as channels come and go
  // and a channel's would never do.
  auto acc = co_await ctrlnoise::Server(ctx, std::move(stream), priv, hopts);
  if (!acc) {
    log.Debug("noise handshake failed", {{"remote", remote}, {"err", acc.error()}});
    co_return;
  }
  base::Context conn_ctx = ctx.WithCancel();
  if (acc->version > 1) log.Info("agent speaks a newer protocol", {{"version", int{acc->version}}});
  peerInfo peer{acc->conn->Peer(), PeerIP(remote), std::make_shared<connDevice>(), mobile};

  http::ServerOptions o;
  // The route table is the control server's, which outlives its
  // channels: referred to, not copied into every channel's server.
  o.handler = std::ref(mux);
  o.h2_prior_knowledge = true;
  o.read_header_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::milliseconds(0);
  o.body_read_timeout = std::chrono::hours(24 * 365);
  o.min_body_rate = 0;
  o.write_timeout = std::chrono::hours(24 * 365);
  o.max_concurrent_streams = 64;
  o.ping_interval = mobile ? MobileKeepAlive : std::chrono::milliseconds(60'000);
  o.ping_timeout = std::chrono::seconds(15);
  o.clock = &clock_;
  o.base_context = conn_ctx.WithValue(ctxKey, peer);
  o.error_log = log.LineAdapter(base::LogLevel::kDebug);
  auto inner = std::make_shared<http::Server>(io_, std::move(o));
  const std::string local = acc->conn->LocalAddress();
  auto ex = acc->conn->get_executor();
  inner->ServeConn(http::Conn{http::ByteStreamPtr(acc->conn.release()), std::move(remote), local});
  std::make_shared<channelEnd>(std::move(inner), std::move(conn_ctx), std::move(live), ex)->Watch();
}

}  // namespace kestramar::control
