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

}  // namespace
}  // namespace kestramar::http
