// The HTTP/2 client against an independent python3-h2 server on loopback.

#include "platform/http/h2_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <cstdio>
#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>

#include "platform/base/clock.h"
#include "platform/http/byte_stream.h"
#include "platform/http/dial.h"
#include "platform/http/runtime.h"

namespace kestramar::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(H2Client, ConcurrentStreamsFlowControlAndPings) {
  if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0) GTEST_SKIP() << "python3-h2 missing";
  std::string src = std::getenv("KM_SOURCE_DIR") ? std::getenv("KM_SOURCE_DIR") : "../..";
  FILE* peer = popen(fmt::format("timeout 60 /usr/bin/python3 {}/tests/ctrlpeer/h2_server.py", src).c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
  const std::string port = std::string(line).substr(0, std::string(line).find('\n'));

  Runtime rt(2, 1);
  auto strand = asio::make_strand(rt.io());
  auto run = [&]() -> Task<std::string> {
    auto s = co_await DialTcp(strand, "127.0.0.1:" + port);
    if (!s) co_return "dial: " + s.error().message();
    H2Client c(std::move(*s), ClientOptions{.stream_window = 64 * 1024, .connection_window = 1 << 20});
    std::string log;
    // Three requests in flight at once on one connection (spawned eagerly,
    // each answered through its own slot).
    struct Slots {
      std::array<std::optional<base::Result<ClientResponse>>, 3> r;
      int done = 0;
      asio::steady_timer all;
      explicit Slots(asio::any_io_executor ex) : all(ex, asio::steady_timer::time_point::max()) {}
    };
    auto slots = std::make_shared<Slots>(strand);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(strand, c.Request("GET", "/hello", "peer"),
                     [slots, i](std::exception_ptr, base::Result<ClientResponse> r) {
                       slots->r[i] = std::move(r);
                       if (++slots->done == 3) slots->all.cancel();
                     });
    }
    co_await slots->all.async_wait(asio::as_tuple(asio::use_awaitable));
    for (auto& r : slots->r) {
      if (!r || !*r) co_return "hello failed";
      auto body = co_await (*r)->body->ReadAll();
      log += fmt::format("{} {};", (*r)->status, body ? *body : body.error().message());
    }
    // A body larger than the window: the server gets no further than the
    // window until the reader drains.
    auto big = co_await c.Request("GET", "/big", "peer");
    if (!big) co_return "big: " + big.error().message();
    auto sent = co_await c.Request("GET", "/sent", "peer");
    if (!sent) co_return "sent: " + sent.error().message();
    auto before = co_await sent->body->ReadAll();
    if (!before) co_return "sent body: " + before.error().message();
    log += fmt::format("held {};", std::stoul(*before) <= 64 * 1024 ? "yes" : "no " + *before);
    std::size_t total = 0, chunks = 0;
    for (;;) {
      auto chunk = co_await big->body->Next();
      if (!chunk) co_return "next: " + chunk.error().message();
      if (chunk->empty()) break;
      total += chunk->size();
      ++chunks;
    }
    log += fmt::format("big {} in {} chunks;", total, chunks > 1 ? "several" : "one");
    auto pinged = co_await c.Request("GET", "/pinged", "peer");
    if (!pinged) co_return "pinged: " + pinged.error().message();
    auto p = co_await pinged->body->ReadAll();
    log += "pinged " + p.value_or("?");
    c.Close();
    co_return log;
  };
  auto fut = asio::co_spawn(strand, run(), asio::use_future);
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "200 hello;200 hello;200 hello;held yes;big 307200 in several chunks;pinged yes");
  pclose(peer);
}

// A peer that sends its SETTINGS and then only listens, recording the type
// of every frame it reads; with `answer`, it acknowledges PINGs.
struct quietPeer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> types;
  bool ended = false;
  bool answer = false;
  bool WaitFor(int type) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30),
                       [&] { return std::find(types.begin(), types.end(), type) != types.end(); });
  }
  bool WaitEnd() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return ended; });
  }
  static Task<void> Run(std::shared_ptr<quietPeer> self, std::shared_ptr<ByteStream> s) {
    std::string preface(24, '\0');
    auto [pec, pn] = co_await asio::async_read(*s, asio::buffer(preface), asio::as_tuple(asio::use_awaitable));
    if (!pec) {
      std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
      co_await asio::async_write(*s, asio::buffer(settings), asio::as_tuple(asio::use_awaitable));
      for (;;) {
        std::string hdr(9, '\0');
        auto [ec, n] = co_await asio::async_read(*s, asio::buffer(hdr), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        std::size_t len = (std::size_t(std::uint8_t(hdr[0])) << 16) | (std::size_t(std::uint8_t(hdr[1])) << 8) |
                          std::uint8_t(hdr[2]);
        std::string payload(len, '\0');
        auto [rec, rn] = co_await asio::async_read(*s, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        const int type = hdr[3];
        if (type == 6 && !(hdr[4] & 1) && self->answer) {
          // The answer, then a PING of our own: its acknowledgement (106)
          // tells that the client has read the answer.
          std::string ack = std::string("\x00\x00\x08\x06\x01\x00\x00\x00\x00", 9) + payload +
                            std::string("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9) + std::string(8, 'p');
          co_await asio::async_write(*s, asio::buffer(ack), asio::as_tuple(asio::use_awaitable));
        }
        std::lock_guard lk(self->mu);
        self->types.push_back(type == 6 && (hdr[4] & 1) ? 106 : type);
        self->cv.notify_all();
      }
    }
    std::lock_guard lk(self->mu);
    self->ended = true;
    self->cv.notify_all();
  }
};

TEST(H2Client, PingsAfterSilenceAndClosesWithoutAnAnswer) {
  for (const bool answer : {false, true}) {
    for (const auto after : {std::chrono::seconds(75), std::chrono::seconds(300)}) {
      SCOPED_TRACE(fmt::format("answer={} after={}s", answer, after.count()));
      Runtime rt(1, 1);
      base::ManualClock clock(base::FromUnixMillis(1'700'000'000'000));
      auto strand = asio::make_strand(rt.io());
      auto [mine, theirs] = MakePipe(strand);
      auto peer = std::make_shared<quietPeer>();
      peer->answer = answer;
      asio::co_spawn(strand, quietPeer::Run(peer, std::shared_ptr<ByteStream>(std::move(theirs))), asio::detached);
      auto c = std::make_shared<H2Client>(
          std::move(mine), ClientOptions{.scheme = "http", .clock = &clock, .ping_after = after,
                                         .ping_timeout = std::chrono::seconds(15)});
      ASSERT_TRUE(peer->WaitFor(4));  // the client's SETTINGS
      ASSERT_TRUE(clock.WaitArmedTimers(1, std::chrono::seconds(30)));
      clock.Advance(after - std::chrono::seconds(1));
      clock.Advance(std::chrono::seconds(1));
      ASSERT_TRUE(peer->WaitFor(6));
      if (answer) {
        ASSERT_TRUE(peer->WaitFor(106));
      }
      ASSERT_TRUE(clock.WaitArmedTimers(1, std::chrono::seconds(30)));
      {
        std::lock_guard lk(peer->mu);
        EXPECT_EQ(std::count(peer->types.begin(), peer->types.end(), 6), 1);
      }
      clock.Advance(std::chrono::seconds(15));
      auto err = asio::co_spawn(strand, [c]() -> Task<bool> { co_return c->Err().has_value(); }, asio::use_future);
      if (answer) {
        EXPECT_FALSE(err.get());
      } else {
        EXPECT_TRUE(peer->WaitEnd());
        EXPECT_TRUE(err.get());
      }
      asio::co_spawn(strand, [c]() -> Task<void> { c->Close(); co_return; }, asio::use_future).get();
    }
  }
}

}  // namespace
}  // namespace kestramar::http
