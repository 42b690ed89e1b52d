// The control client against the control channel's real server side: the
// transport-only server with a route table of the test's own (for replies
// the real routes never give), over TLS on loopback, with the client's
// times on a manual clock.

#include "internal/controlclient/client.h"

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "internal/control/peer_testing.h"
#include "internal/control/server.h"
#include "internal/controlclient/proxy.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "internal/ctrlnoise/ctrlnoise.h"
#include "platform/base/asio_context.h"
#include "platform/base/encoding.h"
#include "platform/http/byte_stream.h"
#include "platform/http/dial.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/ws/ws.h"

namespace kestramar::controlclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A one-shot signal between the server's handlers and the test.
class Signal {
 public:
  void Fire() {
    std::lock_guard lk(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return fired_; });
  }
  void Reset() {
    std::lock_guard lk(mu_);
    fired_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stream that forwards to another; the test breaks it to play a channel
// that died.
class breakable final : public http::ByteStream {
 public:
  explicit breakable(http::ByteStreamPtr inner) : inner_(std::move(inner)) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { inner_->AsyncReadSome(b, std::move(h)); }
  void AsyncWaitRead(WaitHandler h) override { inner_->AsyncWaitRead(std::move(h)); }
  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override {
    if (failWrites) {
      asio::post(inner_->get_executor(),
                 [h = std::move(h)]() mutable { std::move(h)(asio::error::broken_pipe, 0); });
      return;
    }
    inner_->AsyncWriteSome(b, std::move(h));
  }
  void AsyncShutdownWrite(WaitHandler h) override { inner_->AsyncShutdownWrite(std::move(h)); }
  void KeepBuffers(bool k) override { inner_->KeepBuffers(k); }
  void Close() override { inner_->Close(); }
  // Set on the stream's executor.
  bool failWrites = false;

 private:
  http::ByteStreamPtr inner_;
};

// What the test's routes do and saw.
struct Routes {
  std::atomic<int> probes{0};
  std::atomic<int> reports{0};
  std::atomic<int> registers{0};
  std::string lastRegister;  // guarded by mu
  std::string lastAPI;
  std::mutex mu;
  // Modes, set before the request.
  std::atomic<int> reportStatus{204};
  std::atomic<int> holdReports{0};  // how many reports to take and never answer
  std::atomic<bool> holdRegister{false};
  std::atomic<bool> holdTunnel{false};
  std::atomic<bool> forbidTunnel{false};
  std::atomic<int> mapFrames{3};
  std::atomic<bool> mapUntilReset{false};
  std::atomic<bool> admitGarbage{false};
  Signal registerArrived, reportArrived, holdArrived, probed, mapReset, tunnelCancelled, tunnelArrived;
  // The slow tunnel reader's count of bytes read.
  std::atomic<std::size_t> tunnelRead{0};
  std::atomic<bool> slowTunnel{false};

  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      const std::string path = r.Path();
      if (path == "/probe") {
        ++probes;
        probed.Fire();
        http::WriteNotFound(w);
        co_return;
      }
      if (path == "/report") {
        ++reports;
        auto body = co_await r.ReadBody(1 << 20);
        if (holdReports.fetch_sub(1) > 0) {
          reportArrived.Fire();
          IgnoreFailure(co_await base::Sleep(r.Context(), 1h), "ends with the request");
          co_return;
        }
        holdReports = 0;
        const int st = reportStatus.load();
        if (st == 502) {
          w.Header().Set("Content-Type", "text/html");
          w.WriteHeader(502);
          w.Write("<html><body>bad gateway</body></html>");
          co_return;
        }
        w.WriteHeader(st);
        co_return;
      }
      if (path == "/register") {
        ++registers;
        auto body = co_await r.ReadBody(1 << 20);
        {
          std::lock_guard lk(mu);
          lastRegister = body ? *body : "";
        }
        if (holdRegister) {
          registerArrived.Fire();
          IgnoreFailure(co_await base::Sleep(r.Context(), 1h), "ends with the request");
          co_return;
        }
        w.Header().Set("Content-Type", "application/json");
        w.Write("{\"state\":\"registered\"}\n");
        co_return;
      }
      if (path == "/hold") {
        holdArrived.Fire();
        IgnoreFailure(co_await base::Sleep(r.Context(), 1h), "ends with the request");
        co_return;
      }
      if (path == "/conflict") {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(409);
        w.Write("{\"code\":\"node_key_in_use\",\"message\":\"the node key is in use\"}\n");
        co_return;
      }
      if (path == "/map") {
        auto writer = controlproto::NewStreamWriter([&w](std::string_view b) {
          w.Write(b);
          return base::Ok();
        });
        if (!writer) co_return;
        w.Header().Set("Content-Type", std::string(controlproto::kMapContentType));
        for (int i = 1; i <= mapFrames || mapUntilReset; ++i) {
          controlproto::MapResponse m;
          m.seq = static_cast<std::uint64_t>(i);
          m.keepAlive = i > 1;
          if (!writer->Write(m)) co_return;
          if (!co_await w.FlushAsync()) {
            mapReset.Fire();
            co_return;
          }
          if (mapUntilReset && i >= 2) {
            auto st = co_await base::Sleep(r.Context(), 1h);
            if (!st) mapReset.Fire();
            co_return;
          }
        }
        co_return;  // ends the stream without closing its frame
      }
      if (path == "/relay/admit") {
        auto body = co_await r.ReadBody(1 << 20);
        {
          std::lock_guard lk(mu);
          seen.push_back(r.Method() + " " + path + " " + (body ? *body : ""));
        }
        w.Header().Set("Content-Type", std::string(controlproto::kMapContentType));
        if (admitGarbage) {
          // Not a compressed frame at all.
          w.Write("this is not a stream");
          co_return;
        }
        auto writer = controlproto::NewStreamWriter([&w](std::string_view b) {
          w.Write(b);
          return base::Ok();
        });
        if (!writer) co_return;
        for (std::uint64_t i = 1; i <= 2; ++i) {
          controlproto::AdmitUpdate u;
          u.seq = i;
          u.keys.push_back(controlproto::NodeKey::FromBytes(controlproto::KeyBytes{static_cast<std::uint8_t>(i)}));
          if (!writer->Write(u)) co_return;
          if (!co_await w.FlushAsync()) co_return;
        }
        co_return;  // ends the stream without closing its frame
      }
      if (path == "/dns") {
        auto body = co_await r.ReadBody(65535);
        w.Header().Set("Content-Type", "application/dns-message");
        w.Write(std::string(70000, 'd'));
        co_return;
      }
      if (path.starts_with("/api/v1/")) {
        {
          std::lock_guard lk(mu);
          lastAPI = r.Target();
        }
        w.Header().Set("Content-Type", "application/json");
        w.Write("{\"ok\":true}");
        co_return;
      }
      if (path == "/tunnel/server") {
        tunnelArrived.Fire();
        if (holdTunnel) {
          auto st = co_await base::Sleep(r.Context(), 1h);
          if (!st) tunnelCancelled.Fire();
          co_return;
        }
        if (forbidTunnel) {
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(403);
          w.Write("{\"code\":\"forbidden\",\"message\":\"no tunnel\"}\n");
          co_return;
        }
        r.SetBodyLimit(std::size_t(1) << 40);
        w.WriteHeader(200);
        if (!co_await w.FlushAsync()) co_return;
        char buf[4096];
        for (;;) {
          auto n = co_await r.ReadSomeBody(buf, sizeof buf);
          if (!n || *n == 0) co_return;
          tunnelRead += *n;
          if (slowTunnel) {
            // One small read per turn of the loop.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            continue;
          }
          w.Write(std::string_view(buf, *n));
          if (!co_await w.FlushAsync()) co_return;
        }
      }
      if (path == "/register/wait" || path == "/logout" || path == "/exit/lookup" || path == "/stack" ||
          path == "/entry/redeem" || path == "/entry/check" || path == "/entry/storage" || path == "/entry/acme" ||
          path == "/cert" || path == "/assertion") {
        auto body = co_await r.ReadBody(1 << 20);
        {
          std::lock_guard lk(mu);
          seen.push_back(r.Method() + " " + path + " " + r.Header().Get("Content-Type").data() + " " +
                         (body ? *body : ""));
        }
        w.Header().Set("Content-Type", "application/json");
        w.Write(path == "/exit/lookup" ? "{\"name\":\"db.corp\",\"addrs\":[\"10.0.0.5\"]}\n" : "{}\n");
        co_return;
      }
      http::WriteNotFound(w);
    };
  }
  std::vector<std::string> seen;  // "METHOD path content-type body", guarded by mu
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<control::Server>(rt_.io(), priv_, routes_.Handler(), base::Logger(), root_, srvClock_);
    auto inner = srv_->Handler();
    ASSERT_NO_FATAL_FAILURE(tls_.Serve(
        rt_.io(),
        [this, inner](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
          {
            std::lock_guard lk(mu_);
            paths_.push_back(r.Path());
          }
          if (r.Path() == "/ctrl/v1") ++upgrades_;
          if (r.Path() == "/base/ctrl/v1/key") {
            w.Header().Set("Content-Type", "application/json");
            w.Write("{\"publicKey\":\"" + priv_.Public().String() + "\",\"version\":1}\n");
            co_return;
          }
          if (r.Path() == "/zero/ctrl/v1/key") {
            w.Write("{\"publicKey\":\"" + controlproto::MachineKey().String() + "\",\"version\":1}\n");
            co_return;
          }
          if (r.Path() == "/big/ctrl/v1/key") {
            w.Write("{\"publicKey\":\"" + priv_.Public().String() + "\",\"pad\":\"" + std::string(5000, 'x') +
                    "\"}\n");
            co_return;
          }
          co_await inner(w, r);
        },
        "ctlclient"));
    roots_ = ReadFile(tls_.CAFile());
    client_ = NewClient(tls_.Base());
  }
  void TearDown() override {
    client_.reset();
    root_.Cancel();
    tls_.Close();
  }

  std::unique_ptr<Client> NewClient(const std::string& url, controlproto::MachineKey key = {}) {
    auto c = std::make_unique<Client>(rt_.io().get_executor(), clock_);
    c->Server = url;
    c->Machine = controlproto::NewMachinePrivate();
    c->ServerKey = key.IsZero() ? priv_.Public() : key;
    c->OS = "linux";
    HTTPOptions o;
    o.extra_roots_pem = roots_;
    o.dial = [this](base::Context ctx, std::string network, std::string address)
        -> http::Task<base::Result<http::ByteStreamPtr>> { co_return co_await Dial(ctx, network, address); };
    c->HTTP = std::make_shared<HTTPClient>(o);
    return c;
  }

  // The test's dialler: counts dials, may fail or wait at a gate, and
  // keeps the last stream for the test to break.
  http::Task<base::Result<http::ByteStreamPtr>> Dial(base::Context ctx, std::string, std::string address) {
    ++dials_;
    dialStarted_.Fire();
    auto ex = co_await asio::this_coro::executor;
    if (gate_) {
      asio::steady_timer t(ex, asio::steady_timer::time_point::max());
      {
        std::lock_guard lk(mu_);
        gateTimer_ = &t;
        gateEx_ = ex;
      }
      auto waited = co_await base::WithContext(ctx, [](asio::steady_timer& t) -> http::Task<void> {
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }(t));
      {
        std::lock_guard lk(mu_);
        gateTimer_ = nullptr;
      }
      if (auto err = ctx.Err()) co_return base::Fail(*err);
      if (!waited) co_return base::Fail(waited.error());
    }
    if (failDials_) co_return base::Fail("connection refused");
    auto s = co_await http::DialTcp(ex, address);
    if (!s) co_return base::Fail(s.error());
    auto* b = new breakable(std::move(*s));
    {
      std::lock_guard lk(mu_);
      last_ = b;
    }
    co_return http::ByteStreamPtr(b);
  }
  void OpenGate() {
    std::lock_guard lk(mu_);
    gate_ = false;
    if (gateTimer_) asio::post(gateEx_, [t = gateTimer_] { t->cancel(); });
  }
  // Runs `f` on the last dialled stream's executor.
  void OnLastStream(std::function<void(breakable&)> f) {
    breakable* b = nullptr;
    {
      std::lock_guard lk(mu_);
      b = last_;
    }
    ASSERT_NE(b, nullptr);
    std::promise<void> done;
    asio::post(b->get_executor(), [&] {
      f(*b);
      done.set_value();
    });
    done.get_future().wait();
  }

  template <class T>
  static T Await(std::future<T>& f) {
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  template <class T>
  std::future<T> Start(http::Task<T> t) {
    return asio::co_spawn(rt_.io(), std::move(t), asio::use_future);
  }
  template <class T>
  T Run(http::Task<T> t) {
    auto f = Start(std::move(t));
    return Await(f);
  }
  base::Status Report(Client& c, base::Context ctx = base::Context::Background()) {
    return Run(c.Report(ctx, controlproto::Report{}));
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

  http::Runtime rt_{2, 1};
  base::SystemClock srvClock_;
  base::ManualClock clock_{base::FromUnixMillis(1'700'000'000'000)};
  base::Context root_ = base::Context::Background().WithCancel();
  controlproto::MachinePrivate priv_ = controlproto::NewMachinePrivate();
  Routes routes_;
  std::unique_ptr<control::Server> srv_;
  control::LoopbackTLS tls_;
  std::string roots_;
  std::atomic<int> upgrades_{0};
  std::atomic<int> dials_{0};
  std::atomic<bool> failDials_{false};
  Signal dialStarted_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  bool gate_ = false;
  asio::steady_timer* gateTimer_ = nullptr;
  asio::any_io_executor gateEx_;
  breakable* last_ = nullptr;
  std::unique_ptr<Client> client_;
};

// ---- The server key and the URL forms ----

TEST_F(ClientTest, ServerKeyFetchAndURLForms) {
  HTTPClient http(HTTPOptions{.extra_roots_pem = roots_});
  auto key = Run(FetchServerKey(base::Context::Background(), http, tls_.Base() + "/base/"));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, priv_.Public());
  // The WebSocket goes to "/ctrl/v1" whatever the URL's path.
  auto c = NewClient(tls_.Base() + "/base/");
  ASSERT_TRUE(Report(*c));
  auto paths = Paths();
  EXPECT_EQ(paths, (std::vector<std::string>{"/base/ctrl/v1/key", "/ctrl/v1"}));

  struct Case {
    std::string url;
    std::string want;
  };
  for (const Case& tc : {
           Case{tls_.Base() + "/zero", "server returned an empty key"},
           Case{tls_.Base() + "/missing/", "fetch server key: 404 Not Found"},
           Case{tls_.Base() + "/big/", "body limit exceeded"},
       }) {
    auto got = Run(FetchServerKey(base::Context::Background(), http, tc.url));
    ASSERT_FALSE(got) << tc.url;
    EXPECT_NE(got.error().message().find(tc.want), std::string::npos) << tc.url << ": " << got.error().message();
  }
  auto ftp = NewClient("ftp://h");
  auto st = Report(*ftp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported server URL \"ftp://h\"");
}

TEST_F(ClientTest, AnotherServerKeySaysItMayHaveChanged) {
  auto c = NewClient(tls_.Base(), controlproto::NewMachinePrivate().Public());
  auto st = Report(*c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("dial control: "));
  EXPECT_NE(st.error().message().find(ctrlnoise::kKeyChangedText), std::string::npos) << st.error().message();
}

// ---- Sharing, replaying, probing and dropping the channel ----

TEST_F(ClientTest, TwoRequestsOnAnIdleClientShareOneUpgrade) {
  auto a = Start(client_->Report(base::Context::Background(), {}));
  auto b = Start(client_->Report(base::Context::Background(), {}));
  EXPECT_TRUE(Await(a));
  EXPECT_TRUE(Await(b));
  EXPECT_EQ(upgrades_, 1);
  EXPECT_EQ(routes_.reports, 2);
}

TEST_F(ClientTest, AFailedDialIsReplayedForTwoSecondsUnlessForced) {
  failDials_ = true;
  auto first = Report(*client_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "dial control: connection refused");
  EXPECT_EQ(dials_, 1);
  clock_.Advance(1s);
  auto replayed = Report(*client_);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().message(), first.error().message());
  EXPECT_EQ(dials_, 1);
  // The map stream forces a dial within the two seconds.
  auto map = Run(client_->Map(base::Context::Background(), {}, [](controlproto::MapResponse) { return base::Ok(); }));
  ASSERT_FALSE(map);
  EXPECT_EQ(dials_, 2);
  clock_.Advance(3s);
  failDials_ = false;
  EXPECT_TRUE(Report(*client_));
  EXPECT_EQ(dials_, 3);
  EXPECT_EQ(upgrades_, 1);
}

TEST_F(ClientTest, ACallerGivingUpLeavesTheDialForTheNext) {
  gate_ = true;
  auto ctx = base::Context::Background().WithCancel();
  auto waiting = Start(client_->Report(ctx, {}));
  ASSERT_TRUE(dialStarted_.Wait());
  ctx.Cancel();
  auto st = Await(waiting);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "waiting for the control connection: context canceled");
  EXPECT_TRUE(IsWaitingFailure(st.error()));
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_TRUE(Unavailable(st));
  OpenGate();
  EXPECT_TRUE(Report(*client_));
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(upgrades_, 1);
}

TEST_F(ClientTest, AChannelClosedBetweenRequestsCostsOneDial) {
  ASSERT_TRUE(Report(*client_));
  OnLastStream([](breakable& b) { b.Close(); });
  EXPECT_TRUE(Report(*client_));
  EXPECT_EQ(upgrades_, 2);
  // Dead without the client knowing: the request fails on it and goes again.
  OnLastStream([](breakable& b) { b.failWrites = true; });
  EXPECT_TRUE(Report(*client_));
  EXPECT_EQ(upgrades_, 3);
}

TEST_F(ClientTest, ACancelledRequestProbesAndKeepsAHealthyChannel) {
  ASSERT_TRUE(Report(*client_));
  auto ctx = base::Context::Background().WithCancel();
  auto held = Start(client_->call(ctx, "/hold", "{}", nullptr));
  ASSERT_TRUE(routes_.holdArrived.Wait());
  ctx.Cancel();
  auto st = Await(held);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled)) << st.error().message();
  ASSERT_TRUE(routes_.probed.Wait());
  EXPECT_EQ(routes_.probes, 1);
  EXPECT_TRUE(Report(*client_));
  EXPECT_EQ(upgrades_, 1);
}

TEST_F(ClientTest, RefusalsBecomeStatusErrors) {
  auto conflict = Run(client_->call(base::Context::Background(), "/conflict", "{}", nullptr));
  ASSERT_FALSE(conflict);
  const StatusError* se = AsStatusError(conflict.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status, 409);
  const controlproto::Error* e = controlproto::AsError(conflict.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "node_key_in_use");
  EXPECT_EQ(conflict.error().message(), "node_key_in_use: the node key is in use");
  EXPECT_FALSE(Unavailable(conflict));

  routes_.reportStatus = 502;
  auto bad = Report(*client_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "control /report: 502 Bad Gateway");
  ASSERT_NE(AsStatusError(bad.error()), nullptr);
  EXPECT_EQ(controlproto::AsError(bad.error()), nullptr);
  EXPECT_TRUE(Unavailable(bad));
  EXPECT_FALSE(Unavailable(base::Status(base::Ok())));
}

TEST_F(ClientTest, CloseFailsTheWaitersAndLeavesTheClientUsable) {
  gate_ = true;
  // Started from one turn of the client's strand: each runs there until it
  // waits, so all three have joined the dial once the turn is over.
  std::vector<std::future<base::Status>> waiting;
  std::promise<void> joined;
  asio::post(client_->executor(), [&] {
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(
          asio::co_spawn(client_->executor(), client_->Report(base::Context::Background(), {}), asio::use_future));
    }
    joined.set_value();
  });
  joined.get_future().wait();
  ASSERT_TRUE(dialStarted_.Wait());
  client_->Close();
  for (auto& w : waiting) {
    auto st = Await(w);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "control connection closed");
  }
  gate_ = false;
  EXPECT_TRUE(Report(*client_));
  EXPECT_EQ(dials_, 2);
}

// A registration goes again only when it provably never reached the
// server; a report goes again in both cases.
TEST_F(ClientTest, ResendsOnlyWhatCannotHaveBeenProcessed) {
  controlproto::RegisterRequest req;
  // Dead before the HEADERS went out.
  ASSERT_TRUE(Report(*client_));
  OnLastStream([](breakable& b) { b.failWrites = true; });
  auto reg = Run(client_->Register(base::Context::Background(), req));
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(routes_.registers, 1);
  // Died after the server took it: the reply is lost, nothing is resent.
  routes_.holdRegister = true;
  auto lost = Start(client_->Register(base::Context::Background(), req));
  ASSERT_TRUE(routes_.registerArrived.Wait());
  OnLastStream([](breakable& b) { b.Close(); });
  auto st = Await(lost);
  ASSERT_FALSE(st);
  EXPECT_EQ(routes_.registers, 2);
  EXPECT_TRUE(Unavailable(st));

  // Reports go again in both cases.
  routes_.holdRegister = false;
  ASSERT_TRUE(Report(*client_));
  const int before = routes_.reports;
  OnLastStream([](breakable& b) { b.failWrites = true; });
  EXPECT_TRUE(Report(*client_));
  EXPECT_EQ(routes_.reports, before + 1);
  routes_.holdReports = 1;
  auto report = Start(client_->Report(base::Context::Background(), {}));
  ASSERT_TRUE(routes_.reportArrived.Wait());
  OnLastStream([](breakable& b) { b.Close(); });
  EXPECT_TRUE(Await(report));
  EXPECT_EQ(routes_.reports, before + 3);
}

// ---- Operations ----

TEST_F(ClientTest, RegisterSendsVersionOneAndKeepsTheCallersValue) {
  controlproto::RegisterRequest req;
  req.authKey = "k";
  auto got = Run(client_->Register(base::Context::Background(), req));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->state, "registered");
  EXPECT_EQ(req.version, 0);
  controlproto::RegisterRequest seen;
  std::lock_guard lk(routes_.mu);
  ASSERT_TRUE(controlproto::FromJSON(routes_.lastRegister, seen));
  EXPECT_EQ(seen.version, 1);
  EXPECT_EQ(seen.authKey, "k");
}

// Each plain operation: its path, method, content type and message.
TEST_F(ClientTest, EveryOperationSendsItsMessageToItsRoute) {
  auto bg = base::Context::Background();
  auto addr = *netip::Addr::Parse("100.64.0.9");
  EXPECT_TRUE(Run(client_->WaitRegistration(bg)));
  EXPECT_TRUE(Run(client_->Logout(bg)));
  auto exit = Run(client_->ExitLookup(bg, addr, "entry:o1", true));
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->name, "db.corp");
  ASSERT_EQ(exit->addrs.size(), 1u);
  EXPECT_TRUE(Run(client_->RegisterStack(bg, controlproto::StackRequest{.kind = "entry", .ref = "o1"})));
  EXPECT_TRUE(Run(client_->EntryRedeem(bg, "c0de", "app.example")));
  EXPECT_TRUE(Run(client_->EntryCheck(bg, "t0k", "app.example")));
  EXPECT_TRUE(Run(client_->Storage(bg, "put", "certs/a", "\x01\x02", false)));
  EXPECT_TRUE(Run(client_->ACME(bg, "_acme-challenge.app.example", "v", true)));
  EXPECT_TRUE(Run(client_->Cert(bg, "app.example")));
  EXPECT_TRUE(Run(client_->Assertion(bg, "100.64.0.2", "app.example")));
  const std::string json = "application/json";
  std::lock_guard lk(routes_.mu);
  EXPECT_EQ(routes_.seen, (std::vector<std::string>{
                              "POST /register/wait " + json + " {}",
                              "POST /logout " + json + " {}",
                              "POST /exit/lookup " + json + " {\"addr\":\"100.64.0.9\",\"stack\":\"entry:o1\",\"resolve\":true}",
                              "POST /stack " + json +
                                  " {\"kind\":\"entry\",\"ref\":\"o1\",\"nodeKey\":\"" + controlproto::NodeKey().String() +
                                  "\",\"discoKey\":\"" + controlproto::DiscoKey().String() + "\"}",
                              "POST /entry/redeem " + json + " {\"code\":\"c0de\",\"domain\":\"app.example\"}",
                              "POST /entry/check " + json + " {\"token\":\"t0k\",\"domain\":\"app.example\"}",
                              "POST /entry/storage " + json + " {\"op\":\"put\",\"key\":\"certs/a\",\"value\":\"AQI=\"}",
                              "POST /entry/acme " + json +
                                  " {\"name\":\"_acme-challenge.app.example\",\"value\":\"v\",\"present\":true}",
                              "POST /cert " + json + " {\"domain\":\"app.example\"}",
                              "POST /assertion " + json + " {\"peer\":\"100.64.0.2\",\"domain\":\"app.example\"}",
                          }));
}

TEST_F(ClientTest, MapHandsOverFramesThenTheEnd) {
  std::vector<std::uint64_t> seqs;
  auto st = Run(client_->Map(base::Context::Background(), {}, [&](controlproto::MapResponse m) {
    seqs.push_back(m.seq);
    return base::Ok();
  }));
  ASSERT_FALSE(st);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(st.error().message(), "map stream: end of stream");
  EXPECT_TRUE(st.error().Is(controlproto::kEndOfStream));

  // A handler's failure comes back unchanged and the server sees the reset.
  routes_.mapUntilReset = true;
  int frames = 0;
  auto failed = Run(client_->Map(base::Context::Background(), {}, [&](controlproto::MapResponse) {
    return ++frames == 2 ? base::Status(base::Fail("apply failed")) : base::Ok();
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "apply failed");
  EXPECT_TRUE(routes_.mapReset.Wait());
}

// The relay's stream of admitted keys: each update in order, then the end
// or the decoder's failure, named as the admit stream's.
TEST_F(ClientTest, AdmitHandsOverUpdatesThenTheEnd) {
  std::vector<controlproto::AdmitUpdate> got;
  auto st = Run(client_->Admit(base::Context::Background(), [&](controlproto::AdmitUpdate u) {
    got.push_back(std::move(u));
    return base::Ok();
  }));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "admit stream: end of stream");
  EXPECT_TRUE(st.error().Is(controlproto::kEndOfStream));
  ASSERT_EQ(got.size(), 2u);
  for (std::uint64_t i = 1; i <= 2; ++i) {
    EXPECT_EQ(got[i - 1].seq, i);
    EXPECT_EQ(got[i - 1].keys, std::vector<controlproto::NodeKey>{controlproto::NodeKey::FromBytes(
                                   controlproto::KeyBytes{static_cast<std::uint8_t>(i)})});
  }
  {
    std::lock_guard lk(routes_.mu);
    EXPECT_EQ(routes_.seen, std::vector<std::string>{"POST /relay/admit {}"});
  }

  routes_.admitGarbage = true;
  int calls = 0;
  auto bad = Run(client_->Admit(base::Context::Background(), [&](controlproto::AdmitUpdate) {
    ++calls;
    return base::Ok();
  }));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("admit stream: ")) << bad.error().message();
  EXPECT_FALSE(bad.error().Is(controlproto::kEndOfStream));
  EXPECT_EQ(calls, 0);
}

TEST_F(ClientTest, APIPathsAndDNSLimits) {
  for (const std::string bad : {"/api/v2/x", "api/v1/x", "/api/v1/../register", "/api/v1/%2E%2E/x",
                                "/api/v1/a/./b", "/api/v1/a\\b", "/api/v1/a#b", "/api/v1/a\nb"}) {
    auto got = Run(client_->API(base::Context::Background(), bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "control: not an API path: " + base::Quote(bad));
  }
  EXPECT_EQ(upgrades_, 0);  // nothing went out
  auto me = Run(client_->API(base::Context::Background(), "/api/v1/me?x=1"));
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->contentType, "application/json");
  EXPECT_EQ(me->body, "{\"ok\":true}");
  {
    std::lock_guard lk(routes_.mu);
    EXPECT_EQ(routes_.lastAPI, "/api/v1/me?x=1");
  }
  auto dns = Run(client_->DNS(base::Context::Background(), std::string(12, '\0')));
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->size(), 65536u);
}

TEST_F(ClientTest, TunnelCarriesBytesBothWays) {
  auto t = Run(client_->Tunnel(base::Context::Background()));
  ASSERT_TRUE(t) << t.error().message();
  std::shared_ptr<http::ByteStream> s(std::move(*t));
  EXPECT_EQ(s->RemoteAddress(), "control");
  EXPECT_EQ(s->LocalAddress(), "control");
  auto echoed = Run([](std::shared_ptr<http::ByteStream> s) -> http::Task<std::string> {
    std::string msg = "hello through the tunnel";
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return "write: " + wec.message();
    std::string got(msg.size(), '\0');
    auto [rec, rn] = co_await asio::async_read(*s, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return "read: " + rec.message();
    s->Close();
    s->Close();
    auto [aec, an] = co_await asio::async_write(*s, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
    if (!aec) co_return "a write after Close succeeded";
    co_return got;
  }(s));
  EXPECT_EQ(echoed, "hello through the tunnel");
}

TEST_F(ClientTest, TunnelRefusalsAndCancellation) {
  routes_.forbidTunnel = true;
  auto refused = Run(client_->Tunnel(base::Context::Background()));
  ASSERT_FALSE(refused);
  const controlproto::Error* e = controlproto::AsError(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "forbidden");
  EXPECT_EQ(AsStatusError(refused.error()), nullptr);

  routes_.forbidTunnel = false;
  routes_.holdTunnel = true;
  routes_.tunnelArrived.Reset();
  auto ctx = base::Context::Background().WithCancel();
  auto pending = Start(client_->Tunnel(ctx));
  ASSERT_TRUE(routes_.tunnelArrived.Wait());
  ctx.Cancel();
  auto st = Await(pending);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled)) << st.error().message();
  EXPECT_TRUE(routes_.tunnelCancelled.Wait());
}

TEST_F(ClientTest, ATunnelToASlowReaderBuffersAtMostTheWindow) {
  routes_.slowTunnel = true;
  auto t = Run(client_->Tunnel(base::Context::Background()));
  ASSERT_TRUE(t) << t.error().message();
  std::shared_ptr<http::ByteStream> s(std::move(*t));
  constexpr std::size_t kTotal = 10 << 20;
  // The server's stream window (256 KiB) bounds what may be in flight.
  constexpr std::size_t kBound = 256 * 1024;
  auto worst = Run([](std::shared_ptr<http::ByteStream> s, Routes* routes) -> http::Task<std::size_t> {
    std::string chunk(64 * 1024, 'x');
    std::size_t written = 0, worst = 0;
    while (written < kTotal) {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return SIZE_MAX;
      written += n;
      worst = std::max(worst, written - std::min(written, routes->tunnelRead.load()));
    }
    co_return worst;
  }(s, &routes_));
  EXPECT_LE(worst, kBound);
  s->Close();
}

// ---- Dial time limits, in virtual time ----

// A control endpoint that accepts the WebSocket and then, at `stage`,
// stops answering: before the Noise handshake, or after it and before
// HTTP/2 begins.
class StalledServerTest : public ::testing::Test {
 protected:
  enum class Stage { kNoise, kHTTP2 };
  void Serve(Stage stage) {
    http::ServerOptions o;
    // A connection's coroutine may outlive the test (the client gave up on
    // it), so it holds what it uses, copied into its frame before its first
    // wait, and its handshake ends with the test.
    o.handler = [shared = shared_, stage](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      std::shared_ptr<Shared> sh = shared;
      auto s = co_await ws::Accept(w, r);
      if (!s) co_return;
      http::ByteStreamPtr stream = std::move(*s);
      std::unique_ptr<ctrlnoise::Conn> noise;
      if (stage == Stage::kHTTP2) {
        auto acc = co_await ctrlnoise::Server(sh->root, std::move(stream), sh->priv,
                                              ctrlnoise::HandshakeOptions{.clock = &sh->clock});
        if (!acc) co_return;
        noise = std::move(acc->conn);
        // The client's first bytes (its HTTP/2 preface) come only once its
        // own side of the handshake is done and its handshake timer gone.
        std::array<char, 64> first;
        auto [ec, n] = co_await noise->async_read_some(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return;
        sh->noiseDone.Fire();
      }
      IgnoreFailure(co_await base::Sleep(sh->root, 1h), "held until the test ends");
    };
    auto ln = http::ListenTcp(rt_, "127.0.0.1:0");
    ASSERT_TRUE(ln);
    url_ = "http://" + (*ln)->Addr();
    srv_ = std::make_unique<http::Server>(rt_.io(), std::move(o));
    srv_->Serve(std::move(*ln), nullptr);
  }
  void TearDown() override {
    shared_->root.Cancel();
    if (srv_) srv_->Close();
  }
  std::unique_ptr<Client> NewClient() {
    auto c = std::make_unique<Client>(rt_.io().get_executor(), clock_);
    c->Server = url_;
    c->Machine = controlproto::NewMachinePrivate();
    c->ServerKey = shared_->priv.Public();
    c->HTTP = std::make_shared<HTTPClient>(HTTPOptions{});
    return c;
  }

  struct Shared {
    base::SystemClock clock;
    base::Context root = base::Context::Background().WithCancel();
    controlproto::MachinePrivate priv = controlproto::NewMachinePrivate();
    Signal noiseDone;
  };
  http::Runtime rt_{2, 1};
  base::ManualClock clock_{base::FromUnixMillis(1'700'000'000'000)};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<http::Server> srv_;
  std::string url_;
};

TEST_F(StalledServerTest, ASilentServerFailsTheNoiseHandshakeAt15Seconds) {
  ASSERT_NO_FATAL_FAILURE(Serve(Stage::kNoise));
  auto c = NewClient();
  auto f = asio::co_spawn(rt_.io(), c->Report(base::Context::Background(), {}), asio::use_future);
  // The dial's limit and the handshake's.
  ASSERT_TRUE(clock_.WaitArmedTimers(2, 30s));
  clock_.Advance(14s);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("dial control: ")) << st.error().message();
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded)) << st.error().message();
}

TEST_F(StalledServerTest, AStalledHTTP2SetUpFailsTheDialAt20Seconds) {
  ASSERT_NO_FATAL_FAILURE(Serve(Stage::kHTTP2));
  auto c = NewClient();
  auto f = asio::co_spawn(rt_.io(), c->Report(base::Context::Background(), {}), asio::use_future);
  ASSERT_TRUE(shared_->noiseDone.Wait());
  // The dial's limit and the connection's first health ping.
  ASSERT_TRUE(clock_.WaitArmedTimers(2, 30s));
  clock_.Advance(19s);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dial control: context deadline exceeded");
}

// ---- Proxy ----

// A CONNECT proxy of the test's own on loopback: it records each request
// head and then carries bytes both ways.
class connectProxy {
 public:
  explicit connectProxy(asio::io_context& io) : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  ~connectProxy() {
    std::promise<void> done;
    asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      done.set_value();
    });
    done.get_future().wait();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  http::Task<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }
  static http::Task<void> pump(std::shared_ptr<asio::ip::tcp::socket> from, std::shared_ptr<asio::ip::tcp::socket> to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  http::Task<void> serve(asio::ip::tcp::socket sock) {
    auto client = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      auto [ec, n] = co_await client->async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      head.push_back(c);
    }
    {
      std::lock_guard lk(mu_);
      heads_.push_back(head);
    }
    // "CONNECT host:port HTTP/1.1"
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    const auto colon = target.rfind(':');
    auto upstream = std::make_shared<asio::ip::tcp::socket>(client->get_executor());
    auto [cec] = co_await upstream->async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address(target.substr(0, colon)),
                                static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))),
        asio::as_tuple(asio::use_awaitable));
    const std::string reply = cec ? "HTTP/1.1 502 Bad Gateway\r\n\r\n" : "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    asio::co_spawn(client->get_executor(), pump(client, upstream), asio::detached);
    co_await pump(upstream, client);
  }

  asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Sets an environment variable for the life of the object.
struct scopedEnv {
  scopedEnv(const char* name, const std::string& value) : name(name) { setenv(name, value.c_str(), 1); }
  ~scopedEnv() { unsetenv(name); }
  const char* name;
};

TEST_F(ClientTest, TheEnvironmentsProxyCarriesBothSchemes) {
  connectProxy proxy(rt_.io());
  scopedEnv https("https_proxy", "http://node:s%3Acret@" + proxy.addr());
  scopedEnv plain("http_proxy", "http://node:s%3Acret@" + proxy.addr());
  HTTPOptions o;
  o.extra_roots_pem = roots_;
  o.use_env_proxy = true;
  HTTPClient viaProxy(o);
  // The secure scheme: the key, then the channel.
  auto key = Run(FetchServerKey(base::Context::Background(), viaProxy, tls_.Base()));
  ASSERT_TRUE(key) << key.error().message();
  auto c = std::make_unique<Client>(rt_.io().get_executor(), clock_);
  c->Server = tls_.Base();
  c->Machine = controlproto::NewMachinePrivate();
  c->ServerKey = *key;
  c->HTTP = std::make_shared<HTTPClient>(o);
  EXPECT_TRUE(Report(*c));
  const std::string target = tls_.Base().substr(std::string("https://").size());
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& h : heads) {
    EXPECT_TRUE(h.starts_with("CONNECT " + target + " HTTP/1.1\r\n")) << h;
    EXPECT_NE(h.find("Proxy-Authorization: Basic " + base::Base64Encode("node:s:cret") + "\r\n"), std::string::npos) << h;
  }
  // The plain scheme through http_proxy (the channel's own server speaks
  // TLS, so only the CONNECT is looked at).
  auto plainKey = Run(FetchServerKey(base::Context::Background(), viaProxy, "http://" + target));
  ASSERT_FALSE(plainKey);
  EXPECT_EQ(proxy.heads().size(), 3u);
  // Skipped for hosts of no_proxy.
  {
    scopedEnv no("no_proxy", "localhost, 127.0.0.1");
    auto direct = Run(FetchServerKey(base::Context::Background(), viaProxy, tls_.Base()));
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(proxy.heads().size(), 3u);
  }
  scopedEnv socks("https_proxy", "socks5://" + proxy.addr());
  auto refused = Run(FetchServerKey(base::Context::Background(), viaProxy, tls_.Base()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "proxy " + base::Quote("socks5://" + proxy.addr()) + ": unsupported scheme");
}

TEST(ProxyTest, NoProxyForms) {
  struct Case {
    std::string no;
    std::string host;
    bool skip;
  };
  for (const Case& tc : {
           Case{"", "a.example", false},
           Case{"*", "a.example", true},
           Case{"a.example", "a.example", true},
           Case{"example", "a.example", true},
           Case{".example", "a.example", true},
           Case{".example", "example", true},
           Case{"ample", "a.example", false},
           Case{"other, a.example:8443", "A.Example", true},
           Case{"127.0.0.1", "127.0.0.1", true},
           Case{"127.0.0.1", "127.0.0.2", false},
           Case{"[::1]", "::1", true},
       }) {
    EXPECT_EQ(NoProxyMatches(tc.no, tc.host), tc.skip) << tc.no << " / " << tc.host;
  }
  auto socks = ProxyFor(ProxyEnv{.https = "socks5://p:1080"}, true, "h");
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().message(), "proxy \"socks5://p:1080\": unsupported scheme");
  auto p = ProxyFor(ProxyEnv{.http = "http://u%20x:p%40ss@127.0.0.1:3128"}, false, "h");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->hostport, "127.0.0.1:3128");
  EXPECT_EQ((*p)->user, "u x");
  EXPECT_EQ((*p)->password, "p@ss");
  auto none = ProxyFor(ProxyEnv{.https = "http://127.0.0.1:3128", .no = "h"}, true, "h");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ProxyTest, ConnectReplyHeads) {
  struct Case {
    std::string head;
    std::string refusal;  // empty: the tunnel is open
  };
  for (const Case& tc : {
           Case{"HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\n", ""},
           Case{"HTTP/1.0 200\r\n\r\n", ""},
           Case{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
                "\"HTTP/1.1 407 Proxy Authentication Required\""},
           Case{"HTTP/1.1 2000 OK\r\n\r\n", "\"HTTP/1.1 2000 OK\""},
           Case{"HTTP/1.1 200x\r\n\r\n", "\"HTTP/1.1 200x\""},
           Case{"XTTP/1.1 200 OK\r\n\r\n", "\"XTTP/1.1 200 OK\""},
           Case{"HTTP/2 200\r\n\r\n", "\"HTTP/2 200\""},
           Case{"HTTP/1.1 500 a\nb\r\n\r\n", "\"HTTP/1.1 500 a\\nb\""},
       }) {
    auto st = CheckConnectReply(tc.head);
    if (tc.refusal.empty()) {
      EXPECT_TRUE(st) << tc.head;
    } else {
      ASSERT_FALSE(st) << tc.head;
      EXPECT_EQ(st.error().message(), tc.refusal);
    }
  }
}

}  // namespace
}  // namespace kestramar::controlclient
