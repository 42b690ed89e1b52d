/*
 * Turns the worker's callback waits into coroutine waits. Both entry points give the shared wait a
 * registration whose callback stores the answer and then pokes a channel the coroutine sleeps on.
 * The context's end pokes the same channel, so a poke only means "look again" and the state
 * decides the result.
 */
#include "internal/control/worker_wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/control/worker.h"

namespace kestramar::control {

namespace asio = boost::asio;

namespace {

struct waitState {
  explicit waitState(const asio::any_io_executor& ex) : ch(ex, 1) {}
  // One slot: the answer and the context's end may both poke it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  std::mutex mu;
  std::optional<base::Status> got;

  std::optional<base::Status> take() {
    std::lock_guard lk(mu);
    return std::exchange(got, std::nullopt);
  }
};

template <class Register>
http::Task<base::Status> await(const base::Context& c, Register reg) {
  auto st = std::make_shared<waitState>(co_await asio::this_coro::executor);
  // The worker may answer after the wait ended (its context did): then
  // nobody is told.
  reg([w = std::weak_ptr(st)](base::Status s) {
    auto st = w.lock();
    if (!st) return;
    {
      std::lock_guard lk(st->mu);
      st->got = std::move(s);
    }
    st->ch.try_send(boost::system::error_code{});
  });
  // The worker calls back at once when it has nothing to wait for; that answer is taken here
  // without registering with the context.
  if (auto got = st->take()) co_return std::move(*got);
  auto cancel = c.OnCancel([w = std::weak_ptr(st)] {
    if (auto st = w.lock()) st->ch.try_send(boost::system::error_code{});
  });
  for (;;) {
    // Looked at before the context, so an answer wins when both have arrived. A poke dropped by a
    // full channel loses nothing, as the buffered one still brings the loop back here.
    if (auto got = st->take()) co_return std::move(*got);
    if (c.Done()) co_return base::Fail(*c.Err());
    auto [ec] = co_await st->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail("control: waiting for the organisation: " + ec.message());
  }
}

}  // namespace

http::Task<base::Status> awaitCurrent(orgMap& w, const base::Context& c) {
  co_return co_await await(c, [&w](auto fn) { w.whenCurrent(std::move(fn)); });
}

http::Task<base::Status> awaitLoaded(orgMap& w, const base::Context& c) {
  co_return co_await await(c, [&w](auto fn) { w.whenLoaded(std::move(fn)); });
}

}  // namespace kestramar::control
