#include "platform/http/splice.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>

#include "platform/http/byte_stream.h"

namespace kestramar::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 64 << 10;

struct Side {
  ByteStreamPtr stream;
  asio::any_io_executor ex;
  bool closed = false;
};

// Runs `op` (a coroutine that uses the stream) on the stream's executor.
template <class T, class Op>
Task<T> On(Side& s, Op op) {
  co_return co_await asio::co_spawn(s.ex, std::move(op), asio::use_awaitable);
}

Task<void> CloseSide(Side& s) {
  co_await On<void>(s, [&s]() -> Task<void> {
    if (!s.closed) {
      s.closed = true;
      s.stream->Close();
    }
    co_return;
  });
}

// One direction: `from` to `to`, `first` before anything read.
Task<void> Copy(Side& from, Side& to, std::string first, Side& a, Side& b) {
  auto write = [&to](const char* data, std::size_t n) -> Task<error_code> {
    return On<error_code>(to, [&to, data, n]() -> Task<error_code> {
      if (to.closed) co_return asio::error::operation_aborted;
      auto [ec, _] = co_await asio::async_write(*to.stream, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
      co_return ec;
    });
  };
  if (!first.empty()) {
    if (error_code ec = co_await write(first.data(), first.size())) {
      co_await CloseSide(a);
      co_await CloseSide(b);
      co_return;
    }
  }
  auto buf = std::make_unique<char[]>(kChunk);
  const bool same = from.ex == to.ex;
  for (;;) {
    auto read = [&from, p = buf.get()]() -> Task<std::pair<error_code, std::size_t>> {
      if (from.closed) co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
      auto [ec, n] = co_await from.stream->async_read_some(asio::buffer(p, kChunk), asio::as_tuple(asio::use_awaitable));
      co_return std::pair{ec, n};
    };
    auto [ec, n] = same ? co_await read() : co_await On<std::pair<error_code, std::size_t>>(from, read);
    if (n > 0) {
      if (error_code wec = co_await write(buf.get(), n)) ec = wec;
    }
    if (ec == asio::error::eof && n == 0) {
      co_await On<void>(to, [&to]() -> Task<void> {
        if (!to.closed) co_await to.stream->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
      });
      co_return;
    }
    if (ec && ec != asio::error::eof) {
      co_await CloseSide(a);
      co_await CloseSide(b);
      co_return;
    }
  }
}

}  // namespace

Task<void> Splice(ByteStreamPtr a, std::string a_buffered, ByteStreamPtr b) {
  using namespace asio::experimental::awaitable_operators;
  Side sa{std::move(a), {}};
  sa.ex = sa.stream->get_executor();
  Side sb{std::move(b), {}};
  sb.ex = sb.stream->get_executor();
  co_await (Copy(sa, sb, std::move(a_buffered), sa, sb) && Copy(sb, sa, {}, sa, sb));
  co_await CloseSide(sa);
  co_await CloseSide(sb);
  // The streams are destroyed on their own executors.
  co_await On<void>(sa, [&sa]() -> Task<void> {
    sa.stream.reset();
    co_return;
  });
  co_await On<void>(sb, [&sb]() -> Task<void> {
    sb.stream.reset();
    co_return;
  });
}

}  // namespace kestramar::http
