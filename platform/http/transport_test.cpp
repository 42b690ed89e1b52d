// The client transport's bound on connections per host: requests past it
// wait for a connection to come free (for a bounded time, in a bounded
// queue) instead of opening more, and a later burst reuses what the first
// one opened.
#include "platform/http/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/event_count.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/testing/close_server.h"

namespace kestramar::http {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

class TransportBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.handler = Blocking([this](ResponseWriter& w, Request& r) {
      arrived_.Add();
      released_.wait();
      w.Write(answer_peer_ ? r.RemoteAddr() : std::string("ok"));
    });
    o.pool = &rt_.pool();
    up_ = std::make_unique<Server>(rt_.io(), o);
    auto ln = ListenTcp(rt_.io(), "127.0.0.1:0");
    ASSERT_TRUE(ln);
    addr_ = (*ln)->Addr();
    up_->Serve(std::move(*ln), [](base::Status) {});
  }
  void TearDown() override {
    Open();
    t_.reset();
    EXPECT_TRUE(testing::CloseAndWait(*up_));
  }

  // `on_callers`: connections are dialled on the requesting coroutine's
  // executor, as a proxy's host dial does; otherwise each on a strand of its own.
  void Make(std::size_t bound, std::size_t idle, std::size_t waiting = 4096, bool on_callers = false) {
    TransportOptions to;
    to.clock = &clock_;
    to.max_conns_per_host = bound;
    to.max_idle_per_host = idle;
    to.max_waiting_per_host = waiting;
    to.conn_wait_timeout = seconds(10);
    to.dial = [this, on_callers](base::Context, std::string,
                                 std::string address) -> Task<base::Result<ByteStreamPtr>> {
      ++dials_;
      asio::any_io_executor ex = asio::make_strand(rt_.io());
      if (on_callers) ex = co_await asio::this_coro::executor;
      auto s = co_await DialTcp(ex, address);
      co_return s;
    };
    t_ = std::make_shared<Transport>(to);
  }

  void Open() {
    if (!opened_.exchange(true)) release_.set_value();
  }

  // Starts one request (on `ex`, or a strand of its own); its future gives
  // the body or the failure's text.
  std::future<std::string> Start(std::optional<asio::any_io_executor> ex = std::nullopt) {
    auto t = t_;
    OutboundRequest req;
    req.authority = addr_;
    return asio::co_spawn(
        ex ? *ex : asio::any_io_executor(asio::make_strand(rt_.io())),
        [t, req = std::move(req)]() mutable -> Task<std::string> {
          auto resp = co_await t->RoundTrip(base::Context::Background(), std::move(req));
          if (!resp) co_return "failed: " + resp.error().message();
          std::string body;
          char buf[256];
          for (;;) {
            auto n = co_await (*resp)->ReadSome(buf, sizeof buf);
            if (!n) co_return "failed: " + n.error().message();
            if (*n == 0) break;
            body.append(buf, *n);
          }
          co_return body;
        },
        asio::use_future);
  }

  std::vector<std::future<std::string>> Burst(int n) {
    std::vector<std::future<std::string>> out;
    for (int i = 0; i < n; ++i) out.push_back(Start());
    return out;
  }

  Runtime rt_{2, 8};
  base::ManualClock clock_{base::FromUnixMillis(0)};
  base::EventCount arrived_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> opened_{false};
  std::atomic<int> dials_{0};
  bool answer_peer_ = false;  // the upstream answers with the client's address
  std::string addr_;
  std::unique_ptr<Server> up_;
  std::shared_ptr<Transport> t_;
};

TEST_F(TransportBoundTest, RequestsPastTheBoundWaitAndALaterBurstReusesTheConnections) {
  Make(4, 4);
  auto first = Burst(10);
  // Four requests reach the upstream and are held there; the other six wait
  // for a connection, each on its time-out.
  ASSERT_TRUE(arrived_.WaitFor(4, std::chrono::seconds(30)));
  ASSERT_TRUE(clock_.WaitArmedTimers(6, seconds(30)));
  auto held = t_->Stats();
  EXPECT_EQ(held.open, 4u);
  EXPECT_EQ(held.waiting, 6u);
  EXPECT_EQ(dials_.load(), 4);
  Open();
  for (auto& f : first) EXPECT_EQ(f.get(), "ok");
  EXPECT_EQ(t_->Idle(), 4u);
  EXPECT_EQ(t_->Stats().waited, 6u);

  auto second = Burst(10);
  for (auto& f : second) EXPECT_EQ(f.get(), "ok");
  auto s = t_->Stats();
  EXPECT_EQ(dials_.load(), 4);
  EXPECT_EQ(s.dialled, 4u);
  EXPECT_EQ(s.reused, 16u);
  EXPECT_EQ(s.wait_timeouts, 0u);
  EXPECT_EQ(s.open, 4u);
  EXPECT_EQ(s.waiting, 0u);
}

TEST_F(TransportBoundTest, AWaitEndsAtItsTimeOutAndAFullQueueRefusesAtOnce) {
  Make(1, 1, 1);
  auto held = Start();
  ASSERT_TRUE(arrived_.WaitFor(1, std::chrono::seconds(30)));
  auto waiting = Start();
  ASSERT_TRUE(clock_.WaitArmedTimers(1, seconds(30)));
  EXPECT_EQ(Start().get(), "failed: http: the queue of requests waiting for a connection to http://" + addr_ + " is full (1)");
  clock_.Advance(seconds(9));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock_.Advance(seconds(1));
  EXPECT_EQ(waiting.get(), "failed: http: no connection to http://" + addr_ + " came free within 10000 ms");
  Open();
  EXPECT_EQ(held.get(), "ok");
  // The bound's room is free again: the next request reuses the connection.
  EXPECT_EQ(Start().get(), "ok");
  auto s = t_->Stats();
  EXPECT_EQ(dials_.load(), 1);
  EXPECT_EQ(s.waited, 1u);
  EXPECT_EQ(s.wait_timeouts, 1u);
  EXPECT_EQ(s.refused, 1u);
  EXPECT_EQ(s.waiting, 0u);
}

// An idle connection goes back first to requests on the executor it runs
// on, which then use it without a hop to another executor per operation.
TEST_F(TransportBoundTest, AnIdleConnectionGoesBackToRequestsOnItsOwnExecutor) {
  answer_peer_ = true;
  Make(4, 4, 4096, /*on_callers=*/true);
  const asio::any_io_executor a = asio::make_strand(rt_.io()), b = asio::make_strand(rt_.io());
  // Both held at the upstream at once: one connection each.
  auto first_a = Start(a);
  auto first_b = Start(b);
  ASSERT_TRUE(arrived_.WaitFor(2, std::chrono::seconds(30)));
  Open();
  const std::string conn_a = first_a.get(), conn_b = first_b.get();
  ASSERT_NE(conn_a, conn_b);
  // One at a time, alternating: the most recently used connection is
  // always the other executor's, yet each keeps its own.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Start(a).get(), conn_a) << i;
    EXPECT_EQ(Start(b).get(), conn_b) << i;
  }
  EXPECT_EQ(dials_.load(), 2);
  // A request on a third executor takes one of them.
  const std::string other = Start().get();
  EXPECT_TRUE(other == conn_a || other == conn_b) << other;
  EXPECT_EQ(dials_.load(), 2);
}

}  // namespace
}  // namespace kestramar::http
