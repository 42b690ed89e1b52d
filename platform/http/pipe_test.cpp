// The in-memory pipe of MakePipe.

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/byte_stream.h"
#include "platform/http/task.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of heap bytes in use (its allocator
// bypasses malloc's statistics).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kestramar::http {
namespace {

namespace asio = boost::asio;

// Heap bytes in use by the process.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

char PatternAt(std::size_t i) { return static_cast<char>((i * 131) ^ (i >> 11)); }

// A writer of large pieces ahead of a reader of smaller ones, so that the
// pipe is never empty: every byte arrives in order across the pipe's wrap
// points, and the memory held stays near the pipe's capacity instead of
// growing with what went through.
TEST(PipeTest, CarriesEveryByteInOrderAndHoldsAboutItsCapacity) {
  constexpr std::size_t kTotal = 24u << 20;
  const std::size_t write_sizes[] = {65536, 1, 70001, 4095};
  const std::size_t read_sizes[] = {16384, 1, 9999};
  asio::io_context io(1);
  auto strand = asio::make_strand(io);
  auto [a, b] = MakePipe(strand);
  std::string source(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; ++i) source[i] = PatternAt(i);
  const std::size_t heap0 = HeapInUse();
  std::size_t most = 0, got = 0, wrong_at = kTotal;
  asio::co_spawn(strand, [&, w = a.get()]() -> Task<void> {
    std::size_t sent = 0;
    for (int k = 0; sent < kTotal; ++k) {
      const std::size_t n = std::min(write_sizes[k % 4], kTotal - sent);
      auto [ec, m] = co_await asio::async_write(*w, asio::buffer(source.data() + sent, n),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sent += m;
    }
  }, asio::detached);
  asio::co_spawn(strand, [&, r = b.get()]() -> Task<void> {
    std::vector<char> buf(16384);
    for (int k = 0; got < kTotal; ++k) {
      auto [ec, n] = co_await r->async_read_some(asio::buffer(buf.data(), read_sizes[k % 3]),
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      for (std::size_t i = 0; i < n && wrong_at == kTotal; ++i) {
        if (buf[i] != PatternAt(got + i)) wrong_at = got + i;
      }
      got += n;
      const std::size_t heap = HeapInUse();
      if (heap > heap0) most = std::max(most, heap - heap0);
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(wrong_at, kTotal) << "first wrong byte";
  // The pipe holds at most 256 KiB unread; the rest is the two coroutines'
  // frames and buffers.
  EXPECT_LT(most, std::size_t{2} << 20);
}

}  // namespace
}  // namespace kestramar::http
