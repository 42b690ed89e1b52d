#pragma once
// SingleFlight: at most one running call per key; everyone who needs that
// key's answer while the call runs shares its outcome.
//
// Start runs the body (a coroutine) on the given executor unless a flight
// for the key is already under way, and hands back the flight either way.
// Wait waits for a flight's outcome, for the end of a context and for a
// time-out on a Clock, whichever comes first; giving up never cancels the
// flight, whose outcome is then simply not seen by that waiter. The flight
// leaves the group when its body returns, so a later Start runs the body
// again.
//
// Waiters resume on the executor they waited on, which must be a strand
// (or a single-threaded loop), as every coroutine of ours runs on.
//
// This header pulls in Asio's co_spawn; include it only where it is used.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"

namespace kestramar::base {

// What Wait reports when its time-out passed before the flight ended.
inline const FailureKind kFlightWaitTimeout{"timed out waiting for the answer"};

template <class Key, class Value>
class SingleFlight {
 public:
  using Outcome = Result<Value>;
  using Body = std::function<Task<Outcome>()>;

  class Flight {
   public:
    // The outcome once the body has returned.
    std::optional<Outcome> Peek() const {
      std::lock_guard lock(mu_);
      return outcome_;
    }

   private:
    friend class SingleFlight;
    // One Wait: parked on a timer that never expires by itself, woken by
    // cancelling it once the outcome or the wait's failure is set.
    struct Waiter {
      explicit Waiter(const boost::asio::any_io_executor& ex) : ex(ex), wake(ex) {
        wake.expires_at(boost::asio::steady_timer::time_point::max());
      }
      std::atomic<bool> fired{false};
      boost::asio::any_io_executor ex;
      boost::asio::steady_timer wake;
      std::optional<Outcome> out;  // written once, before the wake
      std::optional<Failure> err;
    };

    // Completes `w` once, with an outcome or a failure of the wait.
    static void Fire(const std::shared_ptr<Waiter>& w, std::optional<Outcome> out, std::optional<Failure> err) {
      if (w->fired.exchange(true)) return;
      boost::asio::post(w->ex, [w, out = std::move(out), err = std::move(err)]() mutable {
        w->out = std::move(out);
        w->err = std::move(err);
        w->wake.cancel();
      });
    }

    void Finish(Outcome out) {
      std::vector<std::shared_ptr<Waiter>> waiters;
      {
        std::lock_guard lock(mu_);
        outcome_ = out;
        waiters.swap(waiters_);
      }
      for (auto& w : waiters) Fire(w, out, std::nullopt);
    }

    mutable std::mutex mu_;
    std::optional<Outcome> outcome_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
  };
  using FlightPtr = std::shared_ptr<Flight>;

  SingleFlight() : impl_(std::make_shared<Impl>()) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Joins the flight for `key`, or starts `body` on `ex` as that flight.
  // The body runs to its end whatever happens to the waiters (and to this
  // group: it holds what it needs).
  FlightPtr Start(const boost::asio::any_io_executor& ex, const Key& key, Body body) {
    FlightPtr f;
    {
      std::lock_guard lock(impl_->mu);
      auto it = impl_->flights.find(key);
      if (it != impl_->flights.end()) return it->second;
      f = std::make_shared<Flight>();
      impl_->flights.emplace(key, f);
    }
    boost::asio::co_spawn(ex, Run(impl_, key, f, std::move(body)), boost::asio::detached);
    return f;
  }

  // Waits for `f`'s outcome; fails with `ctx`'s failure when it ends first
  // and with kFlightWaitTimeout when `timeout` passes first on `clock`.
  static Task<Outcome> Wait(FlightPtr f, Context ctx, const Clock& clock, std::chrono::nanoseconds timeout) {
    if (auto done = f->Peek()) co_return std::move(*done);
    if (auto err = ctx.Err()) co_return Fail(*err);
    auto w = std::make_shared<typename Flight::Waiter>(co_await boost::asio::this_coro::executor);
    Context::Registration reg;
    Timer timer;
    std::optional<Outcome> ready;
    {
      std::lock_guard lock(f->mu_);
      if (f->outcome_) {
        ready = *f->outcome_;
      } else {
        f->waiters_.push_back(w);
      }
    }
    if (ready) co_return std::move(*ready);
    timer = clock.After(timeout, [w] { Flight::Fire(w, std::nullopt, Failure::Of(kFlightWaitTimeout)); });
    reg = ctx.OnCancel([w, ctx] { Flight::Fire(w, std::nullopt, ctx.Err().value_or(Failure::Of(kCanceled))); });
    while (!w->out && !w->err) {
      co_await w->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    timer.Cancel();
    reg = {};
    {
      std::lock_guard lock(f->mu_);
      std::erase(f->waiters_, w);
    }
    if (w->err) co_return Fail(std::move(*w->err));
    co_return std::move(*w->out);
  }

  // Start and Wait in one.
  Task<Outcome> Do(boost::asio::any_io_executor ex, Key key, Body body, Context ctx,
                   const Clock& clock, std::chrono::nanoseconds timeout) {
    auto f = Start(ex, key, std::move(body));
    co_return co_await Wait(std::move(f), std::move(ctx), clock, timeout);
  }

  // Flights under way.
  std::size_t Running() const {
    std::lock_guard lock(impl_->mu);
    return impl_->flights.size();
  }

 private:
  struct Impl {
    mutable std::mutex mu;
    std::unordered_map<Key, FlightPtr> flights;
  };

  static Task<void> Run(std::shared_ptr<Impl> impl, Key key, FlightPtr f, Body body) {
    std::optional<Outcome> out;
    try {
      out.emplace(co_await body());
    } catch (const std::exception& e) {
      out.emplace(Fail(std::string("single flight: ") + e.what()));
    }
    {
      std::lock_guard lock(impl->mu);
      auto it = impl->flights.find(key);
      if (it != impl->flights.end() && it->second == f) impl->flights.erase(it);
    }
    f->Finish(std::move(*out));
  }

  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::base
