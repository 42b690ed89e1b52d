// POST "/tunnel/server" and the connection it hands over. Every operation
// on the connection runs on the executor of the HTTP/2 stream's handler,
// which serialises writes, deadline changes and closing; the handler
// returns (ending the stream) only once the connection is closed and no
// read or write still uses the request or the response.

#include "internal/control/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "internal/control/callers.h"
#include "internal/control/control_server.h"
#include "internal/control/wire_json.h"
#include "internal/controlproto/errors.h"
#include "internal/core/core.h"
#include "platform/http/body.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestramar::control {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

namespace {
class tunnelErrors final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tunnel"; }
  std::string message(int) const override { return "use of closed network connection"; }
};
}  // namespace

const boost::system::error_category& tunnelCategory() {
  static const tunnelErrors category;
  return category;
}

struct tunnelState {
  tunnelState(asio::any_io_executor e, http::Request& req, http::ResponseWriter& rw)
      : ex(std::move(e)), r(&req), w(&rw), wake(ex) {}

  // On ex. Once: later calls do nothing.
  void close() {
    if (closed) return;
    closed = true;
    // A flush waiting for the device's window and a read waiting for its
    // bytes end now.
    base::IgnoreFailure(w->SetWriteDeadline(steady::now()), "the stream's own writer always takes deadlines");
    base::IgnoreFailure(w->SetReadDeadline(steady::now()), "the stream's own writer always takes deadlines");
    wake.cancel();
  }
  void opDone() {
    if (--pending == 0 && closed) wake.cancel();
  }
  bool released() const { return closed && pending == 0; }

  asio::any_io_executor ex;
  http::Request* r;        // valid while !released()
  http::ResponseWriter* w;  // likewise
  bool closed = false;
  int pending = 0;  // reads and writes using r or w
  asio::steady_timer wake;
};

namespace {
boost::system::error_code closedError() { return {kClosedConnection, tunnelCategory()}; }

using ioResult = std::pair<boost::system::error_code, std::size_t>;

// Runs `op` on the state's executor and completes `handler` with its result.
template <class Op>
void runOp(const std::shared_ptr<tunnelState>& st, http::ByteStream::IoHandler handler, Op op) {
  asio::co_spawn(st->ex, std::move(op),
                 [handler = std::move(handler)](std::exception_ptr e, ioResult res) mutable {
                   if (e) res = {asio::error::operation_aborted, 0};
                   std::move(handler)(res.first, res.second);
                 });
}
}  // namespace

streamConn::streamConn(std::shared_ptr<tunnelState> state, std::string remote)
    : state_(std::move(state)), remote_(std::move(remote)) {}

streamConn::~streamConn() {
  asio::post(state_->ex, [st = state_] { st->close(); });
}

streamConn::executor_type streamConn::get_executor() { return state_->ex; }

void streamConn::AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) {
  runOp(state_, std::move(handler), [st = state_, buf]() -> http::Task<ioResult> {
    if (st->closed) co_return ioResult{closedError(), 0};
    ++st->pending;
    auto n = co_await st->r->ReadSomeBody(static_cast<char*>(buf.data()), buf.size());
    st->opDone();
    if (n && *n == 0) co_return ioResult{asio::error::eof, 0};
    if (n) co_return ioResult{{}, *n};
    if (st->closed) co_return ioResult{closedError(), 0};
    if (n.error().Is(http::kBodyTimeout)) co_return ioResult{asio::error::timed_out, 0};
    co_return ioResult{asio::error::connection_reset, 0};
  });
}

void streamConn::AsyncWriteSome(asio::const_buffer buf, IoHandler handler) {
  runOp(state_, std::move(handler), [st = state_, buf]() -> http::Task<ioResult> {
    if (st->closed) co_return ioResult{closedError(), 0};
    ++st->pending;
    st->w->Write(std::string_view(static_cast<const char*>(buf.data()), buf.size()));
    // Flushed at once: every write reaches the device without buffering.
    auto flushed = co_await st->w->FlushAsync();
    st->opDone();
    if (flushed) co_return ioResult{{}, buf.size()};
    if (st->closed) co_return ioResult{closedError(), buf.size()};
    if (flushed.error().Is(http::kWriteTimeout)) co_return ioResult{asio::error::timed_out, buf.size()};
    co_return ioResult{asio::error::broken_pipe, buf.size()};
  });
}

void streamConn::Close() {
  asio::dispatch(state_->ex, [st = state_] { st->close(); });
}

base::Status streamConn::SetReadDeadline(steady::time_point t) {
  asio::dispatch(state_->ex, [st = state_, t] {
    if (!st->closed) base::IgnoreFailure(st->w->SetReadDeadline(t), "deadlines always report success");
  });
  return base::Ok();
}

base::Status streamConn::SetWriteDeadline(steady::time_point t) {
  asio::dispatch(state_->ex, [st = state_, t] {
    if (!st->closed) base::IgnoreFailure(st->w->SetWriteDeadline(t), "deadlines always report success");
  });
  return base::Ok();
}

base::Status streamConn::SetDeadline(steady::time_point t) {
  base::IgnoreFailure(SetReadDeadline(t), "always succeeds");
  return SetWriteDeadline(t);
}

std::string tunnelRemote(const std::string& first_addr) {
  if (first_addr.empty()) return "0.0.0.0:0";
  if (first_addr.find(':') != std::string::npos) return "[" + first_addr + "]:0";
  return first_addr + ":0";
}

http::Task<void> ControlServer::handleTunnel(http::ResponseWriter& w, http::Request& r) {
  const base::Context& c = r.Context();
  auto dev = co_await deviceOfConn(c);
  if (!dev) {
    writeErr(w, log, dev.error());
    co_return;
  }
  if (!Tunnel) {
    writeErr(w, log, controlErr(controlproto::kNotFound, controlproto::kMsgNoTunnel));
    co_return;
  }
  const auto [device_id, org_id] = *dev;
  auto snap = co_await loadedOrg(c, org_id);
  if (!snap) {
    writeErr(w, log, snap.error());
    co_return;
  }
  const policy::Device* d = (*snap)->FindDevice(device_id);
  if (!d || (*snap)->Status(*d, st.Now()) != "active") {
    writeErr(w, log, controlErr(controlproto::kRegistrationDenied, controlproto::kMsgDeviceNotActive));
    co_return;
  }
  const std::string remote = tunnelRemote(d->Addrs.empty() ? std::string() : d->Addrs.front().ToString());
  w.WriteHeader(200);
  if (!co_await w.FlushAsync()) co_return;
  // A tunnel may stay quiet for as long as its user wants: no body pace.
  base::IgnoreFailure(w.SetReadDeadline(steady::time_point::max()), "HTTP/2 streams take deadlines");

  auto state = std::make_shared<tunnelState>(co_await asio::this_coro::executor, r, w);
  const base::Context::Registration ended =
      c.OnCancel([state] { asio::post(state->ex, [state] { state->wake.cancel(); }); });
  Tunnel(http::ByteStreamPtr(new streamConn(state, remote)), org_id, device_id);
  while (!state->released()) {
    // The device closed the stream or the control connection, or the
    // server stops.
    if (c.Done()) state->close();
    if (state->released()) break;
    state->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kestramar::control
