#pragma once
// Awaiting a coroutine run on another executor (a strand of its own, an
// object's executor). Include this only where Asio coroutines are written.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "platform/base/task.h"

namespace kestramar::base {

// The value of `op`, run on `ex`. The caller's cancellation slot is not
// passed on: Asio 1.81's co_spawn forwards a cancellation to another
// executor through a pointer that dangles once the spawned coroutine has
// ended (a use after free when the two race). Contexts end such operations
// instead (see asio_context.h).
template <class T, class Executor>
Task<T> AwaitOn(Executor ex, Task<T> op) {
  co_return co_await boost::asio::co_spawn(
      std::move(ex), std::move(op),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace kestramar::base
