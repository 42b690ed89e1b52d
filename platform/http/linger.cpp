#include "platform/http/linger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/clock.h"
#include "platform/base/timer.h"
#include "platform/http/internal.h"

// GCC 12 at -O2 misreads Asio's recycling allocator for coroutine frames
// (operator delete with a size after a pooled allocation) as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestramar::http::internal {

namespace asio = boost::asio;

Task<void> Linger(const std::shared_ptr<ConnState>& c) {
  if (!c->stream || c->closed) co_return;
  base::Timer limit;
  if (const base::Clock* clock = c->server->opts.clock) {
    std::weak_ptr<ConnState> weak = c;
    limit = clock->After(kLingerTime, [weak] {
      if (auto conn = weak.lock()) {
        auto ex = conn->ex;
        asio::post(ex, [conn = std::move(conn)] { conn->CloseNow(); });
      }
    });
  } else {
    c->Arm(kLingerTime);
  }
  // A stream that cannot end one direction alone lingers all the same.
  auto [shut] = co_await c->stream->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
  if (shut && shut != asio::error::operation_not_supported) co_return;
  char scratch[16 * 1024];
  std::size_t dropped = 0;
  while (dropped < kLingerBytes && c->stream && !c->closed) {
    auto [ec, n] = co_await c->stream->async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    dropped += n;
  }
  c->Disarm();
}

}  // namespace kestramar::http::internal
