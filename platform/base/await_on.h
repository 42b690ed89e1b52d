#pragma once
// Awaiting a coroutine run on another executor (a strand of its own, an
// object's executor). Include this only where Asio coroutines are written.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <type_traits>
#include <utility>

#include "platform/base/task.h"

namespace kestramar::base {

// The value of `op()`, run on `ex`. The caller's cancellation slot is not
// passed on: Asio 1.81's co_spawn forwards a cancellation to another
// executor through a pointer that dangles once the spawned coroutine has
// ended (a use after free when the two race). Contexts, or closing the
// object the operation works on, end such operations instead.
template <class Executor, std::invocable F>
std::invoke_result_t<F> AwaitOn(Executor ex, F op) {
  auto done = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>) {
    co_await boost::asio::co_spawn(std::move(ex), std::move(op), done);
  } else {
    auto v = co_await boost::asio::co_spawn(std::move(ex), std::move(op), done);
    co_return v;
  }
}

// The same for a coroutine already made.
template <class Executor, class T>
Task<T> AwaitOn(Executor ex, Task<T> op) {
  return AwaitOn(std::move(ex), [op = std::move(op)]() mutable -> Task<T> { return std::move(op); });
}

}  // namespace kestramar::base
