#include "platform/http/splice.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

#include "platform/http/byte_stream.h"
#include "platform/http/on_executor.h"

namespace kestramar::http {

namespace asio = boost::asio;

namespace {

struct Pair {
  ByteStreamPtr a;
  ByteStreamPtr b;
};

// A direction reads into a buffer of kFirstBuffer and doubles it, up to
// kMostBuffer, whenever a read fills it: a bulk transfer then moves 256 KiB
// per turn (a read, a write and, where the streams live on different
// executors, a hop there and back). A read shorter than kFirstBuffer takes
// it back to that size, so a connection gone quiet holds no more.
constexpr std::size_t kFirstBuffer = 32 * 1024;
constexpr std::size_t kMostBuffer = 256 * 1024;

void CloseOn(const std::shared_ptr<Pair>& p, ByteStream* s) {
  asio::post(s->get_executor(), [p, s] { s->Close(); });
}

// One direction; on a failure both streams close, which ends the other.
Task<std::uint64_t> Copy(std::shared_ptr<Pair> p, ByteStream* from, ByteStream* to, std::string first) {
  // A cancelled splice (its owner's task group closing) goes on until its
  // streams end, which its steps see as errors: were the steps to throw
  // instead, a direction cut short would leave the other one waiting on a
  // stream nobody closes, where no cancellation reaches.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::uint64_t moved = 0;
  auto fail = [&] {
    CloseOn(p, from);
    CloseOn(p, to);
  };
  auto write = [&](const char* data, std::size_t n) -> Task<bool> {
    co_return co_await OnExecutorOf(*to, [&]() -> Task<bool> {
      auto [ec, w] = co_await asio::async_write(*to, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    });
  };
  if (!first.empty() && !co_await write(first.data(), first.size())) {
    fail();
    co_return moved;
  }
  std::vector<char> buf(kFirstBuffer);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await OnExecutorOf(*from, [&]() -> Task<std::size_t> {
      auto [e, got] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      ec = e;
      co_return got;
    });
    if (n > 0) {
      if (!co_await write(buf.data(), n)) {
        fail();
        co_return moved;
      }
      moved += n;
      if (n == buf.size() && buf.size() < kMostBuffer) {
        buf = std::vector<char>(buf.size() * 2);
      } else if (n < kFirstBuffer && buf.size() > kFirstBuffer) {
        buf = std::vector<char>(kFirstBuffer);
      }
    }
    if (ec == asio::error::eof) {
      const bool half = co_await OnExecutorOf(*to, [&]() -> Task<bool> {
        auto [e] = co_await to->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
        co_return !e;
      });
      // A stream that cannot end one direction alone is closed: its peer
      // must see the end, and the other direction ends with it.
      if (!half) CloseOn(p, to);
      co_return moved;
    }
    if (ec) {
      fail();
      co_return moved;
    }
  }
}

}  // namespace

Task<SpliceCounts> Splice(ByteStreamPtr a, ByteStreamPtr b, std::string to_b, std::string to_a) {
  using namespace asio::experimental::awaitable_operators;
  auto p = std::make_shared<Pair>();
  p->a = std::move(a);
  p->b = std::move(b);
  ByteStream* ra = p->a.get();
  ByteStream* rb = p->b.get();
  auto [ab, ba] = co_await (Copy(p, ra, rb, std::move(to_b)) && Copy(p, rb, ra, std::move(to_a)));
  // Closed and freed where each lives.
  for (ByteStreamPtr* s : {&p->a, &p->b}) {
    auto ex = (*s)->get_executor();
    asio::post(ex, [p, s] {
      (*s)->Close();
      s->reset();
    });
  }
  co_return SpliceCounts{ab, ba};
}

}  // namespace kestramar::http
