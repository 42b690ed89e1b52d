#include "platform/http/splice.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/byte_stream.h"

namespace kestramar::http {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kSpliceBuffer = 16 * 1024;

Task<void> CopyOneWay(ByteStream& from, ByteStream& to) {
  std::array<char, kSpliceBuffer> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) {
        from.Close();
        to.Close();
        co_return;
      }
    }
    if (!rec) continue;
    if (rec == asio::error::eof) {
      auto [sec] = co_await to.async_shutdown_write(asio::as_tuple(asio::use_awaitable));
      if (sec) to.Close();
    } else {
      from.Close();
      to.Close();
    }
    co_return;
  }
}

}  // namespace

Task<void> Splice(ByteStreamPtr a, ByteStreamPtr b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (CopyOneWay(*a, *b) && CopyOneWay(*b, *a));
  a->Close();
  b->Close();
}

}  // namespace kestramar::http
