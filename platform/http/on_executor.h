#pragma once
// Runs a step on the executor of the stream it works on. A stream's
// operations must all run on its own executor (its strand), and a caller
// (a handler on its connection's strand, say) may work on a stream dialled
// elsewhere or taken from a pool. Pulls in Asio.

#include <boost/asio/this_coro.hpp>
#include <type_traits>
#include <utility>

#include "platform/base/await_on.h"
#include "platform/http/byte_stream.h"

namespace kestramar::http {

// Awaits `op()` where `s` lives: in place when the caller is already on
// the stream's executor, otherwise as a coroutine spawned there, which the
// caller's cancellation does not reach (closing the stream ends it).
template <class F>
std::invoke_result_t<F> OnExecutorOf(ByteStream& s, F op) {
  auto here = co_await boost::asio::this_coro::executor;
  auto there = s.get_executor();
  if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>) {
    if (here == there) {
      co_await op();
    } else {
      co_await base::AwaitOn(there, std::move(op));
    }
  } else {
    if (here == there) {
      auto v = co_await op();
      co_return v;
    }
    auto v = co_await base::AwaitOn(there, std::move(op));
    co_return v;
  }
}

}  // namespace kestramar::http
