#include "internal/control/node_map.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>

#include "internal/control/control_server.h"
#include "internal/control/wire_json.h"
#include "internal/controlproto/delta.h"
#include "internal/controlproto/stream.h"
#include "platform/base/offload.h"

namespace kestramar::control {

namespace asio = boost::asio;

struct streamWake::state {
  explicit state(const asio::any_io_executor& ex) : ch(ex, 1) {}
  // One slot: a pending wake-up absorbs further ones.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  std::atomic<bool> ticked{false};
  std::atomic<bool> poked{false};  // the signal of a stream without a hub watcher
  std::shared_ptr<stream> watcher;
  std::mutex mu;  // guards stopped and tick
  bool stopped = false;
  base::Timer tick;
  base::Context::Registration cancel;

  void poke() { ch.try_send(boost::system::error_code{}); }
};

namespace {
void armTick(const std::shared_ptr<streamWake::state>& s, const base::Clock& clock, std::chrono::milliseconds every) {
  std::lock_guard lk(s->mu);
  if (s->stopped) return;
  // Re-armed from its own callback at the due time, so ticks keep their
  // period however late the stream takes them.
  s->tick = clock.After(every, [w = std::weak_ptr(s), &clock, every] {
    auto s = w.lock();
    if (!s) return;
    s->ticked = true;
    s->poke();
    armTick(s, clock, every);
  });
}
}  // namespace

streamWake::streamWake(ControlServer& srv, base::Context ctx, std::shared_ptr<state> st)
    : srv_(srv), ctx_(std::move(ctx)), st_(std::move(st)) {}

http::Task<std::unique_ptr<streamWake>> streamWake::open(ControlServer& srv, base::Context ctx,
                                                         std::chrono::milliseconds every, bool relays) {
  auto st = std::make_shared<state>(co_await asio::this_coro::executor);
  std::weak_ptr<state> weak = st;
  if (relays) {
    st->watcher = srv.admit.watchRelays([weak] {
      if (auto s = weak.lock()) s->poke();
    });
  }
  armTick(st, srv.clock(), every);
  st->cancel = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) s->poke();
  });
  co_return std::unique_ptr<streamWake>(new streamWake(srv, std::move(ctx), std::move(st)));
}

streamWake::~streamWake() {
  if (st_->watcher) srv_.admit.unwatchRelays(st_->watcher);
  base::Timer t;
  {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
    t = std::move(st_->tick);
  }
  t.Cancel();  // outside mu: a running tick takes it
  st_->cancel = {};
}

http::Task<unsigned> streamWake::wait() {
  for (;;) {
    if (ctx_.Done()) co_return kDone;
    unsigned why = 0;
    if (st_->watcher ? st_->watcher->take() : st_->poked.exchange(false)) why |= kSignal;
    if (st_->ticked.exchange(false)) why |= kTick;
    if (why != 0) co_return why;
    auto [ec] = co_await st_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return kDone;
  }
}

std::function<void()> streamWake::poker() const {
  return [w = std::weak_ptr(st_)] {
    if (auto s = w.lock()) {
      s->poked = true;
      s->poke();
    }
  };
}

// ---- The stream loop of a node's map.

http::Task<void> ControlServer::serveNodeMap(http::ResponseWriter& w, http::Request& r, const mapBuilder& build) {
  const base::Context& c = r.Context();
  std::optional<controlproto::StreamWriter> out = openStreamReply(w, log, controlproto::kMapContentType);
  if (!out) co_return;
  auto wake = co_await streamWake::open(*this, c, KeepAlive);
  std::optional<controlproto::Netmap> prev;
  std::uint64_t seq = 0;
  for (;;) {
    auto built = co_await base::Offload(pool(), [&] { return build(c); });
    if (!built || !*built) break;
    controlproto::MapResponse msg;
    std::optional<controlproto::MapResponse> diff = controlproto::Diff(prev ? &*prev : nullptr, **built);
    if (diff) {
      msg = std::move(*diff);
      ++seq;
      prev = std::move(**built);
    } else {
      msg.keepAlive = true;  // nothing changed: the previous map stays
    }
    msg.seq = seq;
    if (!out->Write(msg)) break;
    base::Status flushed = co_await w.FlushAsync();
    if (!flushed) break;
    const unsigned why = co_await wake->wait();
    if (why == streamWake::kDone) break;
  }
  IgnoreFailure(out->Close(), "the reply ends with the handler");
}

}  // namespace kestramar::control
