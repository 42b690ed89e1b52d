#include "internal/control/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <list>

#include "internal/controlproto/json.h"
#include "internal/controlproto/proto.h"
#include "internal/ctrlnoise/ctrlnoise.h"
#include "platform/http/byte_stream.h"
#include "platform/http/loop_stopped.h"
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
  // A channel's handshake under way: the executor it runs on, and whether
  // the server's end has stopped counting it.
  struct handshake {
    asio::any_io_executor ex;
    bool dropped = false;
  };

  void waitNone() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return n == 0; });
  }
  // Stops counting the handshakes whose loop is stopped: none of them can
  // end while it is, and should it run again each ends without touching
  // the server (liveTask::settle). Returns how many it dropped.
  int dropStopped() {
    std::lock_guard lk(mu);
    int dropped = 0;
    for (auto& h : handshakes) {
      if (h.dropped || !http::LoopStopped(h.ex)) continue;
      h.dropped = true;
      --n;
      ++dropped;
    }
    if (n == 0) cv.notify_all();
    return dropped;
  }

  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::list<handshake> handshakes;
};

class Server::liveTask {
 public:
  explicit liveTask(std::shared_ptr<liveTasks> live) : live_(std::move(live)) {
    std::lock_guard lk(live_->mu);
    ++live_->n;
  }
  // A channel's handshake on `ex`, which the server's end may stop
  // counting until it is settled.
  liveTask(std::shared_ptr<liveTasks> live, asio::any_io_executor ex) : live_(std::move(live)) {
    std::lock_guard lk(live_->mu);
    ++live_->n;
    handshake_ = live_->handshakes.insert(live_->handshakes.end(), liveTasks::handshake{std::move(ex)});
    in_handshake_ = true;
  }
  liveTask(liveTask&& o) noexcept = default;
  liveTask(const liveTask&) = delete;
  liveTask& operator=(const liveTask&) = delete;
  liveTask& operator=(liveTask&&) = delete;
  ~liveTask() {
    if (!live_) return;
    std::lock_guard lk(live_->mu);
    leaveHandshake();
    if (counted_ && --live_->n == 0) live_->cv.notify_all();
  }

  // Ends the handshake's part: false when the server's end dropped it, so
  // that the server may be gone; otherwise it counts as any task from here.
  bool settle() {
    std::lock_guard lk(live_->mu);
    leaveHandshake();
    return counted_;
  }

 private:
  void leaveHandshake() {
    if (!in_handshake_) return;
    in_handshake_ = false;
    if (handshake_->dropped) counted_ = false;
    live_->handshakes.erase(handshake_);
  }

  std::shared_ptr<liveTasks> live_;
  std::list<liveTasks::handshake>::iterator handshake_{};
  bool in_handshake_ = false;
  bool counted_ = true;
};

// A served channel's context and task count, until its one connection is
// over. No coroutine waits for that: the connection's end notice drops
// this record, so an idle channel holds it instead of a suspended frame,
// its timer and the wait's handler. Cancelling the context (the control
// server's ending) closes the connection; the record still lasts until
// the connection is over: until then its HTTP/2 session keeps a
// health-check timer armed on the clock, which outlives the loops. Request
// handlers that outlive the connection count themselves (countedRequest),
// so the record goes with the end notice itself.
struct Server::channelEnd {
  channelEnd(base::Context conn_ctx, liveTask live) : conn_ctx(std::move(conn_ctx)), live(std::move(live)) {}
  ~channelEnd() { conn_ctx.Cancel(); }
  channelEnd(const channelEnd&) = delete;
  channelEnd& operator=(const channelEnd&) = delete;

  base::Context conn_ctx;
  liveTask live;
};

namespace {
// One request of a channel, run while `live` counts it: a handler may go
// on after its connection has ended (waiting on the worker pool, say), and
// it uses the route table's owner until it returns.
template <class LiveTask>
http::Task<void> countedRequest([[maybe_unused]] LiveTask live, const http::Handler* inner, http::ResponseWriter& w,
                                http::Request& r) {
  co_await (*inner)(w, r);
}
}  // namespace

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
      live_(std::make_shared<liveTasks>()) {
  http::ServerOptions o;
  // The route table is the control server's, which outlives its
  // channels: referred to, not copied. Each request counts as one of the
  // channels' tasks until its handler returns.
  o.handler = [live = live_, inner = &mux](http::ResponseWriter& w, http::Request& r) {
    return countedRequest(liveTask(live), inner, w, r);
  };
  o.h2_prior_knowledge = true;
  o.read_header_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::milliseconds(0);
  o.body_read_timeout = std::chrono::hours(24 * 365);
  o.min_body_rate = 0;
  o.write_timeout = std::chrono::hours(24 * 365);
  o.max_concurrent_streams = kChannelStreams;
  o.max_raised_streams = kGatewayChannelStreams;
  // A mobile peer's channel gives a longer interval of its own.
  o.ping_interval = std::chrono::milliseconds(60'000);
  o.ping_timeout = std::chrono::seconds(15);
  o.clock = &clock_;
  o.error_log = log.LineAdapter(base::LogLevel::kDebug);
  channels_ = std::make_unique<http::Server>(io_, std::move(o));
}

Server::~Server() {
  ctx.Cancel();
  // Drops at once the channels of a loop already stopped, whose own end
  // would never come.
  channels_->Close();
  if (const int dropped = live_->dropStopped(); dropped > 0)
    log.Warn("control channels left in their handshake on a stopped loop", {{"channels", dropped}});
  live_->waitNone();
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
                              liveTask(live_, ex)),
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
  // Dropped by the server's end while its loop was stopped: the server
  // may be gone, so nothing of it is touched.
  if (!live.settle()) co_return;
  if (!acc) {
    log.Debug("noise handshake failed", {{"remote", remote}, {"err", acc.error()}});
    co_return;
  }
  base::Context conn_ctx = ctx.WithCancel();
  if (acc->version > 1) log.Info("agent speaks a newer protocol", {{"version", int{acc->version}}});
  peerInfo peer{acc->conn->Peer(), PeerIP(remote), std::make_shared<connDevice>(), mobile};

  std::string local = acc->conn->LocalAddress();
  http::Conn conn{http::ByteStreamPtr(acc->conn.release()), std::move(remote), std::move(local)};
  conn.context = conn_ctx.WithValue(ctxKey, std::move(peer));
  if (mobile) conn.ping_interval = MobileKeepAlive;
  // Dropped with the end notice, run or not: request handlers still under
  // way count themselves.
  auto end = std::make_shared<channelEnd>(std::move(conn_ctx), std::move(live));
  conn.on_end = [end = std::move(end)]() mutable { end.reset(); };
  channels_->ServeConn(std::move(conn));
}

}  // namespace kestramar::control
