#include "internal/control/server.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "internal/control/sim_node.h"
#include "internal/ctrlnoise/ctrlnoise.h"
#include "platform/base/offload.h"
#include "platform/base/worker_pool.h"
#include "platform/http/byte_stream.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/testing/close_server.h"
#include "platform/ws/ws.h"

namespace kestramar::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The built-in gateway's road: the Handler behind a plain HTTP/1.1 server
// over in-memory pipes.
class ControlTest : public testing::Test {
 protected:
  ControlTest() {
    controlproto::KeyBytes k{};
    k[0] = 8;
    k[5] = 77;
    priv_ = controlproto::MachinePrivate::FromBytes(k);
    srv_ = std::make_unique<Server>(rt_.io(), priv_, http::NotFoundHandler(), base::Logger(), root_, clock_);
    http::ServerOptions o;
    o.handler = srv_->Handler();
    o.read_header_timeout = 10s;
    outer_ = std::make_unique<http::Server>(rt_.io(), std::move(o));
  }
  ~ControlTest() override {
    root_.Cancel();
    EXPECT_TRUE(http::testing::CloseAndWait(*outer_));
  }
  http::ByteStreamPtr Connect() {
    auto [client, end] = http::MakePipe(asio::make_strand(rt_.io()));
    outer_->ServeConn(http::Conn{std::move(end), "192.0.2.7:4242", "pipe"});
    return std::move(client);
  }

  http::Runtime rt_{2, 1};
  base::ManualClock clock_{base::TimePoint{}};
  base::Context root_ = base::Context::Background().WithCancel();
  controlproto::MachinePrivate priv_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<http::Server> outer_;
};

TEST_F(ControlTest, KeyDocumentIsTheServerKeyAndANewline) {
  auto c = std::shared_ptr<http::ByteStream>(Connect());
  auto got = asio::co_spawn(c->get_executor(), [c]() -> asio::awaitable<std::string> {
    std::string req = "GET /ctrl/v1/key HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(*c, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    std::string out;
    char buf[2048];
    for (;;) {
      auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      out.append(buf, n);
    }
    co_return out;
  }, asio::use_future);
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  std::string resp = got.get();
  EXPECT_NE(resp.find("Content-Type: application/json"), std::string::npos) << resp;
  std::string body = resp.substr(resp.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "{\"publicKey\":\"" + priv_.Public().String() + "\",\"version\":1}\n");
}

TEST_F(ControlTest, ChannelCarriesHttp2AndEndsWithTheServerContext) {
  auto holder = std::make_shared<http::ByteStreamPtr>(Connect());
  auto ex = (*holder)->get_executor();
  auto node = controlproto::NewMachinePrivate();
  auto pub = priv_.Public();
  auto clock = &clock_;
  auto settings = std::make_shared<std::promise<void>>();
  auto settings_came = settings->get_future();
  auto first = asio::co_spawn(ex, [holder, node, pub, clock, settings]() -> asio::awaitable<std::string> {
    auto s = co_await ws::Handshake(std::move(*holder), "x", "/ctrl/v1", {});
    if (!s) co_return "ws: " + s.error().message();
    auto c = co_await ctrlnoise::Client(base::Context::Background(), std::move(*s), node, pub,
                                        ctrlnoise::HandshakeOptions{.clock = clock});
    if (!c) co_return "noise: " + c.error().message();
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    preface += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // empty SETTINGS
    co_await asio::async_write(**c, asio::buffer(preface), asio::use_awaitable);
    // The server's first frame: SETTINGS with MAX_CONCURRENT_STREAMS: the
    // bound an instance gateway's channel may be raised to.
    std::string hdr(9, '\0');
    co_await asio::async_read(**c, asio::buffer(hdr), asio::use_awaitable);
    std::size_t len = (std::size_t(std::uint8_t(hdr[0])) << 16) | (std::size_t(std::uint8_t(hdr[1])) << 8) |
                      std::uint8_t(hdr[2]);
    std::string payload(len, '\0');
    co_await asio::async_read(**c, asio::buffer(payload), asio::use_awaitable);
    std::string out = hdr[3] == 4 ? "settings" : "other";
    for (std::size_t i = 0; i + 6 <= payload.size(); i += 6) {
      if (payload[i + 1] == 3) {
        std::uint32_t v = 0;
        for (int b = 2; b < 6; ++b) v = (v << 8) | std::uint8_t(payload[i + b]);
        out += " streams=" + std::to_string(v);
      }
    }
    settings->set_value();
    // The channel stays open until the control server's context ends.
    std::string rest(64, '\0');
    for (;;) {
      auto [ec, n] = co_await (*c)->async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    co_return out + " closed";
  }, asio::use_future);
  // Cancelled only once the channel is up: a cancel during the handshake
  // of a slow run would test something else.
  ASSERT_EQ(settings_came.wait_for(10s), std::future_status::ready);
  ASSERT_NE(first.wait_for(100ms), std::future_status::ready);
  root_.Cancel();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), "settings streams=16384 closed");
}

// Opens a channel with `os` as the Kestramar-OS header, sends the HTTP/2
// preface and reports: "ready" once the server's SETTINGS came, then every
// frame type it reads after that ("4", "6", ...), then "end" when the
// channel closes.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool WaitFor(const std::string& e, std::chrono::seconds d = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
};

asio::awaitable<void> RunProbe(std::shared_ptr<http::ByteStreamPtr> holder, controlproto::MachineKey pub,
                               const base::Clock* clock, std::string os, std::shared_ptr<Probe> probe) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!os.empty()) headers.emplace_back("Kestramar-OS", os);
  auto s = co_await ws::Handshake(std::move(*holder), "x", "/ctrl/v1", std::move(headers));
  if (!s) co_return probe->Add("ws failed");
  auto c = co_await ctrlnoise::Client(base::Context::Background(), std::move(*s), controlproto::NewMachinePrivate(),
                                      pub, ctrlnoise::HandshakeOptions{.clock = clock});
  if (!c) co_return probe->Add("noise failed");
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  preface += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  co_await asio::async_write(**c, asio::buffer(preface), asio::use_awaitable);
  bool first = true;
  for (;;) {
    std::string hdr(9, '\0');
    auto [ec, n] = co_await asio::async_read(**c, asio::buffer(hdr), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::size_t len = (std::size_t(std::uint8_t(hdr[0])) << 16) | (std::size_t(std::uint8_t(hdr[1])) << 8) |
                      std::uint8_t(hdr[2]);
    std::string payload(len, '\0');
    auto [ec2, m] = co_await asio::async_read(**c, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    if (ec2) break;
    probe->Add(first ? "ready" : std::to_string(int(hdr[3])));
    first = false;
  }
  probe->Add("end");
}

TEST_F(ControlTest, PingAfterSilenceAndCloseWhenUnanswered) {
  struct Case {
    std::string os;
    std::chrono::seconds interval;
  };
  for (const Case& tc : {Case{"", 60s}, Case{"android", 240s}, Case{"Android", 60s}}) {
    SCOPED_TRACE(tc.os);
    auto holder = std::make_shared<http::ByteStreamPtr>(Connect());
    auto ex = (*holder)->get_executor();
    auto probe = std::make_shared<Probe>();
    asio::co_spawn(ex, RunProbe(holder, priv_.Public(), &clock_, tc.os, probe), asio::detached);
    ASSERT_TRUE(probe->WaitFor("ready"));
    // The health check's timers post their work to the connection's strand:
    // once a no-op posted after them ran, so did they.
    auto sync = [ex] { asio::post(ex, asio::use_future).get(); };
    sync();
    // Only the health check's timer is armed now (the handshake's is gone).
    ASSERT_EQ(clock_.ArmedTimers(), 1u);
    // Just before the interval no PING went out (one would arm its time-out).
    clock_.Advance(tc.interval - 1s);
    sync();
    EXPECT_EQ(clock_.ArmedTimers(), 1u);
    clock_.Advance(1s);
    sync();
    EXPECT_EQ(clock_.ArmedTimers(), 2u);
    ASSERT_TRUE(probe->WaitFor("6"));
    // Unanswered, it closes the channel 15 s later.
    clock_.Advance(14s);
    sync();
    {
      std::lock_guard l(probe->mu);
      EXPECT_EQ(std::count(probe->events.begin(), probe->events.end(), "end"), 0);
    }
    clock_.Advance(1s);
    ASSERT_TRUE(probe->WaitFor("end"));
  }
}

TEST_F(ControlTest, ChannelsKeepTheirOwnHealthCheckAndEndApart) {
  // Two channels at once, a desktop's (60 s) and a mobile one's (240 s):
  // the first's unanswered PING ends it alone.
  auto start = [this](std::string os) {
    auto holder = std::make_shared<http::ByteStreamPtr>(Connect());
    auto ex = (*holder)->get_executor();
    auto probe = std::make_shared<Probe>();
    asio::co_spawn(ex, RunProbe(holder, priv_.Public(), &clock_, std::move(os), probe), asio::detached);
    return std::pair{probe, ex};
  };
  auto [desktop, dex] = start("");
  auto [mobile, mex] = start("android");
  ASSERT_TRUE(desktop->WaitFor("ready"));
  ASSERT_TRUE(mobile->WaitFor("ready"));
  auto sync = [&, dex = dex, mex = mex] {
    asio::post(dex, asio::use_future).get();
    asio::post(mex, asio::use_future).get();
  };
  sync();
  ASSERT_EQ(clock_.ArmedTimers(), 2u);
  clock_.Advance(60s);
  ASSERT_TRUE(desktop->WaitFor("6"));
  clock_.Advance(15s);
  ASSERT_TRUE(desktop->WaitFor("end"));
  // The ended channel's timers go as its connection winds down.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (clock_.ArmedTimers() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(clock_.ArmedTimers(), 1u);  // the mobile channel's check alone
  {
    std::lock_guard l(mobile->mu);
    EXPECT_EQ(std::count(mobile->events.begin(), mobile->events.end(), "end"), 0);
    EXPECT_EQ(std::count(mobile->events.begin(), mobile->events.end(), "6"), 0);
  }
  // The server's destructor waits for the channel still open.
  srv_.reset();
  EXPECT_EQ(clock_.ArmedTimers(), 0u);
  EXPECT_TRUE(mobile->WaitFor("end"));
}

TEST_F(ControlTest, CancellingTheServerContextClosesEveryChannel) {
  constexpr int kChannels = 100;
  std::vector<std::shared_ptr<Probe>> probes;
  for (int i = 0; i < kChannels; ++i) {
    auto holder = std::make_shared<http::ByteStreamPtr>(Connect());
    auto ex = (*holder)->get_executor();
    probes.push_back(std::make_shared<Probe>());
    asio::co_spawn(ex, RunProbe(holder, priv_.Public(), &clock_, "", probes.back()), asio::detached);
  }
  for (auto& p : probes) ASSERT_TRUE(p->WaitFor("ready"));
  root_.Cancel();
  for (auto& p : probes) EXPECT_TRUE(p->WaitFor("end"));
  // No health-check timer is left behind by the closed channels.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (clock_.ArmedTimers() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(clock_.ArmedTimers(), 0u);
}

TEST_F(ControlTest, UpgradeEndsItsExchangeWhileTheChannelGoesOn) {
  // The outer handler returns once the channel is handed over, so that the
  // HTTP/1.1 request and its connection's loop are not kept for the
  // channel's life.
  auto outer_handler = std::make_shared<Probe>();
  http::ServerOptions o;
  o.handler = [h = srv_->Handler(), outer_handler](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    co_await h(w, r);
    outer_handler->Add("returned");
  };
  http::Server outer(rt_.io(), std::move(o));
  auto [client, end] = http::MakePipe(asio::make_strand(rt_.io()));
  outer.ServeConn(http::Conn{std::move(end), "192.0.2.7:4242", "pipe"});
  auto holder = std::make_shared<http::ByteStreamPtr>(std::move(client));
  auto probe = std::make_shared<Probe>();
  asio::co_spawn((*holder)->get_executor(), RunProbe(holder, priv_.Public(), &clock_, "", probe), asio::detached);
  ASSERT_TRUE(probe->WaitFor("ready"));
  EXPECT_TRUE(outer_handler->WaitFor("returned"));
  {
    std::lock_guard l(probe->mu);
    EXPECT_EQ(std::count(probe->events.begin(), probe->events.end(), "end"), 0);
  }
  root_.Cancel();
  EXPECT_TRUE(probe->WaitFor("end"));
  EXPECT_TRUE(http::testing::CloseAndWait(outer));
}

TEST_F(ControlTest, DestroyingTheServerEndsItsChannelsFirst) {
  // The channels run detached from the exchange that upgraded them, so the
  // server's destructor itself ends them and waits until they are over:
  // their connections too, whose health check has a timer armed on the
  // clock. The process's clock outlives the loops, so a timer left behind
  // would post to a loop already destroyed.
  auto holder = std::make_shared<http::ByteStreamPtr>(Connect());
  auto ex = (*holder)->get_executor();
  auto probe = std::make_shared<Probe>();
  asio::co_spawn(ex, RunProbe(holder, priv_.Public(), &clock_, "", probe), asio::detached);
  ASSERT_TRUE(probe->WaitFor("ready"));
  asio::post(ex, asio::use_future).get();
  ASSERT_EQ(clock_.ArmedTimers(), 1u);
  srv_.reset();
  EXPECT_EQ(clock_.ArmedTimers(), 0u);
  EXPECT_TRUE(probe->WaitFor("end"));
}

TEST_F(ControlTest, ARequestHandlerThatOutlivesItsConnectionHoldsTheServer) {
  // "/hold" waits on the worker pool until the test lets it go. The
  // server's end closes the connection under it; the destructor still
  // waits for the handler, which uses the server's route table to the end.
  struct Held {
    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> finished{false};
  };
  auto held = std::make_shared<Held>();
  auto entered = held->entered.get_future();
  base::WorkerPool pool(1);
  http::Handler mux = [held, &pool](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    held->entered.set_value();
    // Cancelled with its connection, it still goes on once the job is over.
    // The job captures a plain pointer: g++ 12 may destroy a temporary of
    // a co_await expression twice.
    base::IgnoreFailure(co_await base::Offload(pool, [h = held.get()] { h->released.wait(); }),
                        "the end is what counts");
    held->finished = true;
    w.Write("late");
  };
  auto srv = std::make_unique<Server>(rt_.io(), priv_, mux, base::Logger(), root_, clock_);
  http::ServerOptions o;
  o.handler = srv->Handler();
  http::Server outer(rt_.io(), std::move(o));
  auto [client, end] = http::MakePipe(asio::make_strand(rt_.io()));
  outer.ServeConn(http::Conn{std::move(end), "192.0.2.7:4242", "pipe"});
  auto ex = client->get_executor();
  simOptions so;
  so.server = priv_.Public();
  so.clock = &clock_;
  auto call = asio::co_spawn(
      ex,
      [stream = std::move(client), so]() mutable -> asio::awaitable<bool> {
        auto node = co_await simNode::connect(std::move(stream), so);
        if (!node) co_return false;
        auto r = co_await (*node)->call("/hold", "");
        co_return r.has_value();
      },
      asio::use_future);
  ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);

  std::promise<bool> destroyed;
  auto gone = destroyed.get_future();
  std::thread destroyer([&] {
    srv.reset();
    destroyed.set_value(held->finished.load());
  });
  // The handler is still on the pool: the server may not be gone yet.
  EXPECT_EQ(gone.wait_for(500ms), std::future_status::timeout);
  held->go.set_value();
  destroyer.join();
  EXPECT_TRUE(gone.get()) << "the server went while a request handler still ran";
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(http::testing::CloseAndWait(outer));
}

TEST(ControlServerLoops, AServerOutlivingItsStoppedLoopEndsAtOnce) {
  // The loop that served a channel is stopped (not destroyed) before the
  // control server goes: no handler runs there any more, so the channel
  // can never report its end, whether it is idle or still in its Noise
  // handshake. The server drops such channels itself, so its destructor
  // neither waits for them forever nor leaves their records behind.
  for (const bool in_handshake : {false, true}) {
    SCOPED_TRACE(in_handshake ? "in its handshake" : "idle");
    asio::io_context io{1};
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    base::ManualClock clock{base::TimePoint{}};
    base::Context root = base::Context::Background().WithCancel();
    auto priv = controlproto::NewMachinePrivate();
    auto srv = std::make_unique<Server>(io, priv, http::NotFoundHandler(), base::Logger(), root, clock);
    http::ServerOptions o;
    o.handler = srv->Handler();
    auto outer = std::make_unique<http::Server>(io, std::move(o));
    auto [client, end] = http::MakePipe(asio::make_strand(io));
    outer->ServeConn(http::Conn{std::move(end), "192.0.2.7:4242", "pipe"});
    simOptions so;
    so.server = priv.Public();
    so.clock = &clock;
    std::unique_ptr<simNode> node;
    http::ByteStreamPtr upgraded;
    auto connected = asio::co_spawn(
        io,
        [&, stream = std::move(client), so]() mutable -> asio::awaitable<bool> {
          if (in_handshake) {
            // The WebSocket only: the server waits for the handshake's
            // first message.
            std::string host = "control.test", target = "/ctrl/v1";
            std::vector<std::pair<std::string, std::string>> headers;
            auto ws = co_await ws::Handshake(std::move(stream), std::move(host), std::move(target),
                                             std::move(headers));
            if (!ws) co_return false;
            upgraded = std::move(*ws);
            co_return true;
          }
          auto n = co_await simNode::connect(std::move(stream), so);
          if (!n) co_return false;
          node = std::move(*n);
          co_return true;
        },
        asio::use_future);
    ASSERT_EQ(connected.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(connected.get());
    // The server's handshake is under way once its deadline is armed.
    if (in_handshake) {
      ASSERT_TRUE(clock.WaitArmedTimers(1, 30s));
    }

    io.stop();
    loop.join();
    auto destroyed = std::async(std::launch::async, [&srv] { srv.reset(); });
    const bool ended = destroyed.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the control server waited for a channel its stopped loop can never end";
    if (!ended) std::abort();  // the destructor would block the test's exit
    // The loop runs again: what it still held winds down without the server.
    node.reset();
    upgraded.reset();
    outer.reset();
    work.reset();
    io.restart();
    io.run_for(30s);
    EXPECT_TRUE(io.stopped()) << "work was left on the loop";
  }
}

}  // namespace
}  // namespace kestramar::control
