// The TCP splice and the UDP relay.

#include "internal/dataplane/splice.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/base/asio_context.h"
#include "platform/http/byte_stream.h"
#include "platform/http/on_executor.h"

namespace kestramar::dataplane {

namespace asio = boost::asio;

// Each step runs on the executor of the stream it works on; the hop there
// carries no cancellation (closing a stream ends its pending operations).
using http::OnExecutorOf;

BufferPool::Buffer BufferPool::Get() {
  inUse_.TryAdd(SIZE_MAX);
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Buffer b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return Buffer(new char[kSize]);
}

void BufferPool::Put(Buffer b) {
  if (!b) return;
  {
    std::lock_guard lock(mu_);
    if (free_.size() < spare_) free_.push_back(std::move(b));
  }
  inUse_.Sub();
}

namespace {

struct splicePair {
  http::ByteStreamPtr a, b;
  std::shared_ptr<BufferPool> pool;
};

// Closes `s` where it lives; a failure in one direction ends both.
base::Task<void> CloseOn(http::ByteStream& s) {
  co_await OnExecutorOf(s, [&s]() -> base::Task<void> {
    s.Close();
    co_return;
  });
}

// One direction: wait until `from` has bytes, then move them through a
// pooled buffer, returned before the next wait.
base::Task<void> Copy(std::shared_ptr<splicePair> p, http::ByteStream& from, http::ByteStream& to) {
  // A cancelled splice (the task group of its flow closing) still runs
  // its steps to their end, which report the abort as an error: were they
  // to throw instead, a failed direction would leave the other stream
  // open, and the other direction waiting on it where no cancellation
  // reaches.
  co_await asio::this_coro::throw_if_cancelled(false);
  bool keep = false;
  for (;;) {
    boost::system::error_code ec = co_await OnExecutorOf(from, [&]() -> base::Task<boost::system::error_code> {
      auto [e] = co_await from.async_wait_read(asio::as_tuple(asio::use_awaitable));
      co_return e;
    });
    if (ec == asio::error::eof) break;
    if (ec) {
      // The source failed (or was closed): the other direction ends too.
      co_await CloseOn(from);
      co_await CloseOn(to);
      co_return;
    }
    BufferPool::Buffer buf = p->pool->Get();
    std::size_t n = co_await OnExecutorOf(from, [&]() -> base::Task<std::size_t> {
      auto [e, got] = co_await from.async_read_some(asio::buffer(buf.get(), BufferPool::kSize),
                                                    asio::as_tuple(asio::use_awaitable));
      ec = e;
      // A full buffer means more is coming: both streams keep theirs.
      const bool busy = got == BufferPool::kSize;
      if (busy != keep) from.KeepBuffers(busy);
      co_return got;
    });
    bool wrote = true;
    if (n > 0) {
      const bool busy = n == BufferPool::kSize;
      wrote = co_await OnExecutorOf(to, [&]() -> base::Task<bool> {
        if (busy != keep) to.KeepBuffers(busy);
        auto [e, w] = co_await asio::async_write(to, asio::buffer(buf.get(), n), asio::as_tuple(asio::use_awaitable));
        co_return !e;
      });
      keep = busy;
    }
    p->pool->Put(std::move(buf));
    if (!wrote || (ec && ec != asio::error::eof)) {
      co_await CloseOn(from);
      co_await CloseOn(to);
      co_return;
    }
    if (ec) break;
  }
  // The source ended: pass the end on as a half close where the
  // destination has one, else close it so that its peer sees the end.
  const bool half = co_await OnExecutorOf(to, [&]() -> base::Task<bool> {
    if (keep) to.KeepBuffers(false);
    auto [e] = co_await to.async_shutdown_write(asio::as_tuple(asio::use_awaitable));
    co_return !e;
  });
  if (!half) co_await CloseOn(to);
}

}  // namespace

base::Task<void> Splice(http::ByteStreamPtr a, http::ByteStreamPtr b, std::shared_ptr<BufferPool> pool) {
  using namespace asio::experimental::awaitable_operators;
  auto p = std::make_shared<splicePair>(splicePair{std::move(a), std::move(b), std::move(pool)});
  http::ByteStream& ra = *p->a;
  http::ByteStream& rb = *p->b;
  // Should this coroutine's own steps be cut short by its cancellation,
  // the streams are still closed and freed where they live.
  struct lastClose {
    std::shared_ptr<splicePair> p;
    ~lastClose() {
      for (http::ByteStreamPtr* s : {&p->b, &p->a}) {
        if (!*s) continue;
        auto ex = (*s)->get_executor();
        asio::post(ex, [p = p, s] {
          (*s)->Close();
          s->reset();
        });
      }
    }
  } last{p};
  co_await (Copy(p, ra, rb) && Copy(p, rb, ra));
  // b first, then a; each closed and freed where it lives.
  for (http::ByteStreamPtr* s : {&p->b, &p->a}) {
    co_await OnExecutorOf(**s, [s]() -> base::Task<void> {
      (*s)->Close();
      s->reset();
      co_return;
    });
  }
}

base::Task<void> proxyTCPVia(proxyEnv env, http::ByteStreamPtr client, streamDial dial) {
  base::Context ctx = env.life.WithTimeout(kDialTimeout, *env.clock);
  auto up = co_await dial(ctx);
  ctx.Cancel();
  if (!up) {
    co_await OnExecutorOf(*client, [&client]() -> base::Task<void> {
      client->Close();
      client.reset();
      co_return;
    });
    co_return;
  }
  auto upstream = std::move(*up);
  co_await Splice(std::move(client), std::move(upstream), env.pool);
}

namespace {

// One direction of a relay: each wait for a datagram has 120 seconds. The
// buffer comes from the pool once a datagram is there and goes back after
// it was passed on, so a quiet direction holds none.
base::Task<void> Pump(const base::Clock& clock, base::Context life, BufferPool& pool, packet::DatagramConn& from,
                      packet::DatagramConn& to) {
  static_assert(BufferPool::kSize >= kUDPBuffer);
  for (;;) {
    base::Context rctx = life.WithTimeout(kUDPIdle, clock);
    auto ready = co_await from.WaitReadable(rctx);
    rctx.Cancel();
    if (!ready) co_return;
    BufferPool::Buffer buf = pool.Get();
    auto* bytes = reinterpret_cast<std::uint8_t*>(buf.get());
    auto n = co_await from.Read(life, std::span<std::uint8_t>(bytes, kUDPBuffer));
    base::Status st = base::Ok();
    if (n) st = co_await to.Write(life, std::span<const std::uint8_t>(bytes, *n));
    pool.Put(std::move(buf));
    if (!n || !st) co_return;
  }
}

}  // namespace

base::Task<void> proxyUDPVia(proxyEnv env, packet::DatagramConnPtr client, datagramDial dial) {
  using namespace asio::experimental::awaitable_operators;
  base::Context ctx = env.life.WithTimeout(kDialTimeout, *env.clock);
  auto up = co_await dial(ctx);
  ctx.Cancel();
  if (!up) {
    client->Close();
    co_return;
  }
  packet::DatagramConnPtr upstream = std::move(*up);
  // The first pump to stop closes both connections, which ends the other.
  base::Context life = env.life.WithCancel();
  packet::DatagramConn& a = *client;
  packet::DatagramConn& b = *upstream;
  auto side = [&](packet::DatagramConn& from, packet::DatagramConn& to) -> base::Task<void> {
    // Like a splice's directions: a cancelled relay still closes both ends.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await Pump(*env.clock, life, *env.pool, from, to);
    if (!life.Done()) {
      life.Cancel();
      a.Close();
      b.Close();
    }
  };
  co_await (side(a, b) && side(b, a));
  a.Close();
  b.Close();
}

}  // namespace kestramar::dataplane
