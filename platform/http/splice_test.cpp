// The splice over loopback sockets whose streams live on strands of their
// own, so that its steps hop to them, as a proxy's do.

#include "platform/http/splice.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "platform/base/testing/io_loop.h"
#include "platform/http/byte_stream.h"
#include "platform/http/dial.h"

namespace kestramar::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A stream dialled on a strand of `loop` and the socket of `plain` that
// accepted it.
std::pair<ByteStreamPtr, tcp::socket> Connected(base::testutil::IoLoop& loop, asio::io_context& plain) {
  tcp::acceptor acc(plain, {asio::ip::make_address("127.0.0.1"), 0});
  auto s = loop.Run(DialTcp(asio::make_strand(loop.io), "127.0.0.1:" + std::to_string(acc.local_endpoint().port())));
  EXPECT_TRUE(s) << s.error().message();
  return {std::move(*s), acc.accept()};
}

// A splice cancelled by its owner (a task group closing) goes on moving
// bytes, and a failure that comes after the cancellation still closes both
// streams: a step that threw instead would leave the other direction
// waiting on a stream nobody closes.
TEST(Splice, ACancelledSpliceStillEndsBothSidesOnAFailure) {
  base::testutil::IoLoop loop;
  asio::io_context plain;
  auto [a, x1] = Connected(loop, plain);
  auto [b, x2] = Connected(loop, plain);
  auto strand = asio::make_strand(loop.io);
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(strand, Splice(std::move(a), std::move(b)),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::post(strand, asio::use_future([&] { cancel.emit(asio::cancellation_type::terminal); })).get();

  // Read on a thread of its own, so that a splice that lost the bytes to
  // its cancellation fails the test instead of hanging it.
  auto received = std::async(std::launch::async, [&x2 = x2] {
    std::string got(5, '\0');
    boost::system::error_code ec;
    asio::read(x2, asio::buffer(got), ec);
    return got;
  });
  asio::write(x1, asio::buffer(std::string("after")));
  const bool arrived = received.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  boost::system::error_code ignored;
  if (!arrived) x2.shutdown(tcp::socket::shutdown_both, ignored);
  EXPECT_EQ(received.get(), "after") << "the bytes written after the cancellation were lost";
  x1.set_option(asio::socket_base::linger(true, 0));
  x1.close();  // a reset
  const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) x2.shutdown(tcp::socket::shutdown_both, ignored);  // lets a stuck splice go
  EXPECT_TRUE(ended) << "the splice waits on b after a failed";
  char c;
  boost::system::error_code ec;
  if (ended) {
    EXPECT_EQ(x2.read_some(asio::buffer(&c, 1), ec), 0u);
    EXPECT_TRUE(ec);
  }
  done.wait();
}

// Bursts far past the largest read buffer with small pieces between them,
// each piece read back before the next goes, so that the splice reads each
// alone: its buffer grows, shrinks back and grows again, and every byte
// arrives once and in order.
TEST(Splice, BurstsAndSmallPiecesBetweenThemArriveWholeAndInOrder) {
  base::testutil::IoLoop loop;
  asio::io_context plain;
  auto [a, x1] = Connected(loop, plain);
  auto [b, x2] = Connected(loop, plain);
  auto done = asio::co_spawn(asio::make_strand(loop.io), Splice(std::move(a), std::move(b)), asio::use_future);
  std::string burst(4 << 20, '\0');
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7 + i / 4093);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto written = std::async(std::launch::async, [&x1 = x1, &burst] { asio::write(x1, asio::buffer(burst)); });
    std::string got(burst.size(), '\0');
    asio::read(x2, asio::buffer(got));
    written.get();
    EXPECT_TRUE(got == burst) << "the burst differs";
    for (int i = 0; i < 8; ++i) {
      const std::string piece = "piece " + std::to_string(i);
      asio::write(x1, asio::buffer(piece));
      std::string back(piece.size(), '\0');
      asio::read(x2, asio::buffer(back));
      EXPECT_EQ(back, piece);
    }
  }
  x1.shutdown(tcp::socket::shutdown_send);
  char c;
  boost::system::error_code ec;
  EXPECT_EQ(x2.read_some(asio::buffer(&c, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  x2.close();  // the other direction's end
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  x1.close();
}

}  // namespace
}  // namespace kestramar::http
