#include "platform/base/asio_context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "platform/base/await_on.h"

namespace kestramar::base {

namespace asio = boost::asio;

namespace internal {
namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Runs on `strand`: registering with the context and starting `op` happen in
// one strand step, so an emit posted by the context's callback always comes
// after the slot is connected.
Task<void> Guarded(Context ctx, Task<void> op, Strand strand) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto reg = ctx.OnCancel([strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  co_await asio::co_spawn(strand, std::move(op),
                          asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace

Task<void> RunWithContext(Context ctx, Task<void> op) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  // Only `ctx` cancels `op`, never the caller's slot.
  co_await AwaitOn(strand, Guarded(std::move(ctx), std::move(op), strand));
}

}  // namespace internal

namespace {

Task<void> WaitSteady(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(d));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // an abort is told by the context
}

Status Outcome(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

// A sleep on a Clock's timer: whichever of the timer and the context comes
// first resumes the coroutine, once, on its own executor.
struct ClockSleep {
  std::mutex mu;
  std::move_only_function<void()> resume;
  Timer timer;
  Context::Registration reg;

  void Wake() {
    std::move_only_function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = std::move(resume);
      resume = nullptr;
    }
    if (fn) fn();
  }
};

}  // namespace

Task<Status> Sleep(Context ctx, std::chrono::nanoseconds d) {
  auto r = co_await WithContext(ctx, WaitSteady(d));
  if (!r) co_return r;
  co_return Outcome(ctx);
}

Task<Status> Sleep(Context ctx, const Clock& clock, std::chrono::nanoseconds d) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto op = std::make_shared<ClockSleep>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        {
          std::lock_guard lock(op->mu);
          op->resume = [ex, h = std::move(handler)]() mutable { asio::post(ex, std::move(h)); };
        }
        std::weak_ptr<ClockSleep> weak = op;
        auto wake = [weak] {
          if (auto s = weak.lock()) s->Wake();
        };
        // Both are stored before either can fire into a half-built object:
        // Wake only takes the resume function under the lock.
        Timer timer = clock.After(d, wake);
        auto reg = ctx.OnCancel(wake);
        std::lock_guard lock(op->mu);
        op->timer = std::move(timer);
        op->reg = std::move(reg);
      },
      asio::use_awaitable);
  // Dropping `op` cancels the timer and the registration, waiting for a
  // callback still in flight.
  op.reset();
  co_return Outcome(ctx);
}

}  // namespace kestramar::base
