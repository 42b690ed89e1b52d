#include "internal/control/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
}  // namespace

Server::Server(asio::io_context& io, controlproto::MachinePrivate p, http::Handler m, base::Logger l,
               base::Context c, const base::Clock& clock)
    : io_(io), priv(p), pub(p.Public()), mux(std::move(m)), log(std::move(l)), ctx(std::move(c)), clock_(clock) {}

Server::~Server() = default;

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
  auto ex = (*wsr)->get_executor();
  base::Context conn_ctx = ctx.WithCancel();
  ctrlnoise::HandshakeOptions hopts{.clock = &clock_, .static_public = &pub.bytes(), .pool = frames_};
  auto acc = co_await ctrlnoise::Server(conn_ctx, std::move(*wsr), priv, hopts);
  if (!acc) {
    log.Debug("noise handshake failed", {{"remote", r.RemoteAddr()}, {"err", acc.error()}});
    conn_ctx.Cancel();
    co_return;
  }
  if (acc->version > 1) log.Info("agent speaks a newer protocol", {{"version", int{acc->version}}});
  const std::string ip = PeerIP(r.RemoteAddr());
  const bool mobile = r.Header().Get("Kestramar-OS") == "android";
  peerInfo peer{acc->conn->Peer(), ip, std::make_shared<connDevice>(), mobile};

  http::ServerOptions o;
  o.handler = mux;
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
  std::string remote = acc->conn->RemoteAddress(), local = acc->conn->LocalAddress();
  inner->ServeConn(http::Conn{http::ByteStreamPtr(acc->conn.release()), r.RemoteAddr(), local});

  // Serve until the connection ends or the server's own context does.
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  inner->WhenNoConnections([done, ex] { asio::post(ex, [done] { done->cancel(); }); });
  auto reg = conn_ctx.OnCancel([done, ex] { asio::post(ex, [done] { done->cancel(); }); });
  co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
  inner->Close();
  conn_ctx.Cancel();
}

}  // namespace kestramar::control
