#pragma once
// Runs a step on the executor of the stream it works on. A stream's
// operations must all run on its own executor (its strand), and a caller
// (a handler on its connection's strand, say) may work on a stream dialled
// elsewhere or taken from a pool. Internal to the package; pulls in Asio.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "platform/http/byte_stream.h"

namespace kestramar::http::internal {

// Awaits `op()` where `s` lives: in place when the caller is already on
// the stream's executor, otherwise as a coroutine spawned there.
template <class F>
std::invoke_result_t<F> OnExecutorOf(ByteStream& s, F op) {
  auto here = co_await boost::asio::this_coro::executor;
  auto there = s.get_executor();
  if (here == there) co_return co_await op();
  co_return co_await boost::asio::co_spawn(there, std::move(op), boost::asio::use_awaitable);
}

}  // namespace kestramar::http::internal
