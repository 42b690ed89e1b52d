#include "platform/http/splice.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "platform/http/byte_stream.h"
#include "platform/http/on_executor.h"

namespace kestramar::http {

namespace asio = boost::asio;

namespace {

struct Pair {
  ByteStreamPtr a;
  ByteStreamPtr b;
};

// The read buffer of one direction. It starts at kFirstBuffer and doubles,
// up to kMostBuffer, whenever a read fills it: a bulk transfer then moves
// 256 KiB per turn (a read, a write and, where the streams live on
// different executors, a hop there and back) where it moved 32 KiB. After
// kShortReads reads in a row shorter than kFirstBuffer it goes back to that
// size, so a connection gone quiet holds no more, while a bulk flow's odd
// short read does not make it grow all over again. Its bytes are not
// zeroed: a read fills what the write then takes.
class ReadBuffer {
 public:
  static constexpr std::size_t kFirstBuffer = 32 * 1024;
  static constexpr std::size_t kMostBuffer = 256 * 1024;
  static constexpr int kShortReads = 4;

  asio::mutable_buffer Space() { return asio::buffer(data_.get(), size_); }
  const char* data() const { return data_.get(); }

  // After a read of `n` bytes, once they are written on.
  void Took(std::size_t n) {
    if (n == size_ && size_ < kMostBuffer) {
      Resize(size_ * 2);
    } else if (n >= kFirstBuffer) {
      short_reads_ = 0;
    } else if (size_ > kFirstBuffer && ++short_reads_ == kShortReads) {
      Resize(kFirstBuffer);
    }
  }

 private:
  void Resize(std::size_t size) {
    data_ = std::make_unique_for_overwrite<char[]>(size);
    size_ = size;
    short_reads_ = 0;
  }

  std::size_t size_ = kFirstBuffer;
  std::unique_ptr<char[]> data_ = std::make_unique_for_overwrite<char[]>(kFirstBuffer);
  int short_reads_ = 0;
};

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
  ReadBuffer buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await OnExecutorOf(*from, [&]() -> Task<std::size_t> {
      auto [e, got] = co_await from->async_read_some(buf.Space(), asio::as_tuple(asio::use_awaitable));
      ec = e;
      co_return got;
    });
    if (n > 0) {
      if (!co_await write(buf.data(), n)) {
        fail();
        co_return moved;
      }
      moved += n;
      buf.Took(n);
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
