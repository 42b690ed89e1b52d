#pragma once
// The harness of the inner routes: requests served through the route
// table as the channel would serve them (each with its peer identity),
// nodes holding their map streams, and the control server with the
// database loader over the domain service on a real database. Timers run
// on the manual clock.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include "internal/control/control_server.h"
#include "internal/control/map_stream.h"
#include "internal/control/server_testing.h"
#include "internal/control/sim_node.h"
#include "internal/controlproto/delta.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "internal/core/auth_keys.h"
#include "internal/core/testing.h"
#include "platform/base/worker_pool.h"
#include "platform/http/byte_stream.h"
#include "platform/http/server.h"
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include "platform/http/dial.h"
#include "platform/http/listener.h"
#include "platform/http/router.h"
#include "platform/http/runtime.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/control/register_wait.h"
#include "internal/db/statement_counter.h"
#include "platform/http/server.h"

namespace kestramar::control::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using store::testing::Must;

// A response writer that a test reads while the handler streams; a write
// after `broken` is set fails, as it does when the node has gone.
class liveWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    std::lock_guard lk(mu_);
    if (status_ == 0) status_ = status;
    cv_.notify_all();
  }
  void Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (status_ == 0) status_ = 200;
    data_.append(data);
  }
  void Flush() override { cv_.notify_all(); }
  http::Task<base::Status> FlushAsync() override {
    cv_.notify_all();
    if (broken) co_return base::Fail("the node is gone");
    co_return base::Ok();
  }
  bool HeaderWritten() const override { return StatusCode() != 0; }
  int StatusCode() const override {
    std::lock_guard lk(mu_);
    return status_;
  }
  void finish() {
    std::lock_guard lk(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // Until `pred(status, data, finished)` holds or 30 s passed.
  template <class P>
  bool waitFor(P pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return pred(status_, data_, finished_); });
  }
  std::string body() {
    std::lock_guard lk(mu_);
    return data_;
  }
  std::atomic<bool> broken{false};

 private:
  http::Headers headers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  std::string data_;
  bool finished_ = false;
};

// One request through the route table, as the channel would serve it.
struct exchange {
  exchange(std::string method, std::string path, std::string body)
      : req(std::move(method), std::move(path), {}, std::move(body)) {}
  http::Request req;
  liveWriter w;
  base::Context ctx = base::Context::Background();
};

// A node: its keys, and its open map stream decoded as an agent does.
struct fakeNode {
  controlproto::MachinePrivate m = controlproto::NewMachinePrivate();
  controlproto::NodeKey node = controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes());
  bool mobile = false;
  std::string ip = "192.0.2.7";  // the peer address of its control connection
  // The device cache of its control connection, shared by its requests.
  std::shared_ptr<connDevice> conn = std::make_shared<connDevice>();
  std::unique_ptr<exchange> stream;
  controlproto::StreamDecoder dec;
  std::size_t fed = 0;
  std::optional<controlproto::Netmap> held;
  std::string failed;

  const controlproto::MachinePrivate& machine() const { return m; }
  const controlproto::NodeKey& nodeKey() const { return node; }
  const std::optional<controlproto::Netmap>& map() const { return held; }
  const std::string& failedBody() const { return failed; }
  std::string mapBody() const {
    controlproto::MapRequest req;
    req.version = 1;
    req.nodeKey = node;
    return controlproto::ToJSON(req);
  }
};

struct peer {
  std::unique_ptr<fakeNode> n = std::make_unique<fakeNode>();
};

// Holds organisation loads at a gate, so that a test knows a pool thread
// is taken inside a load until it opens.
class loaderGate {
 public:
  // `next` once the gate lets the load through.
  OrgLoader around(OrgLoader next) {
    return [this, next = std::move(next)](const base::Context& c, ControlServer& s, const std::string& org) {
      {
        std::unique_lock lk(mu_);
        if (gated_) {
          entered_ = true;
          cv_.notify_all();
          cv_.wait(lk, [this] { return !gated_; });
        }
      }
      return next(c, s, org);
    };
  }
  void Hold() {
    std::lock_guard lk(mu_);
    gated_ = true;
    entered_ = false;
  }
  // Until a load waits at the gate held last.
  bool WaitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    gated_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gated_ = false, entered_ = false;
};

class RoutesTest : public testing::ServerTest {
 protected:
  explicit RoutesTest(int pool_threads = 4) : ServerTest(pool_threads) {}
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    Options o = ServerOptions();
    o.io = &rt_.io();  // the channel's connections run
    o.sessions = [](const base::Context&, const policy::OrgState&) { return base::Ok(); };
    o.allocate = [](const base::Context&, const std::vector<policy::AddrNeed>&,
                    const std::vector<policy::AppNeed>&) { return base::Ok(); };
    Configure(o);
    ASSERT_NO_FATAL_FAILURE(StartServer(std::move(o)));
    mux_ = http::AsHandler(srv_->mux);
    org_ = MakeOrg("acme").ID;
    net_ = MakeNetwork(org_, "lab");
  }
  // Changes the server's options before it starts.
  virtual void Configure(Options&) {}
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : log_->Lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
    for (auto& p : peers_) Close(*p);
    for (auto& x : started_) End(*x);
    if (srv_) srv_->Close();
    peers_.clear();
    started_.clear();
    srv_.reset();
    ServerTest::TearDown();
  }

  // Serves one request of `p` on the runtime, as the channel does.
  exchange& Start(peer& p, const std::string& method, const std::string& path, const std::string& body) {
    auto x = std::make_unique<exchange>(method, path, body);
    x->ctx = base::Context::Background()
                 .WithValue(ctxKey, peerInfo{p.n->m.Public(), p.n->ip, p.n->conn,
                                             p.n->mobile})
                 .WithCancel();
    x->req.SetContext(x->ctx);
    exchange* raw = x.get();
    asio::co_spawn(asio::make_strand(rt_.io()),
                   [h = mux_, raw]() -> http::Task<void> {
                     co_await h(raw->w, raw->req);
                     raw->w.finish();
                   },
                   asio::detached);
    started_.push_back(std::move(x));
    return *raw;
  }
  // Cancels the request and waits for its handler.
  void End(exchange& x) {
    x.ctx.Cancel();
    EXPECT_TRUE(x.w.waitFor([](int, const std::string&, bool f) { return f; }));
  }
  simReply Finish(exchange& x) {
    EXPECT_TRUE(x.w.waitFor([](int, const std::string&, bool f) { return f; }));
    return simReply{x.w.StatusCode() == 0 ? 200 : x.w.StatusCode(), x.w.body()};
  }

  peer& Connect(std::string os = "", controlproto::MachinePrivate m = controlproto::NewMachinePrivate(),
                controlproto::NodeKey node = {}) {
    auto p = std::make_unique<peer>();
    p->n->m = m;
    if (!node.IsZero()) p->n->node = node;
    p->n->mobile = os == "android";
    peers_.push_back(std::move(p));
    return *peers_.back();
  }
  void Close(peer& p) {
    if (p.n->stream) End(*p.n->stream);
  }
  simReply Call(peer& p, const std::string& path, const std::string& body = "{}", const std::string& method = "POST") {
    return Finish(Start(p, method, path, body));
  }
  std::string AuthKey(bool ephemeral = false) {
    core::AuthKeyInput in;
    in.Reusable = true;
    in.Ephemeral = ephemeral;
    in.ExpiresAt = clock_.Now() + 24h;
    in.NetworkID = net_;
    return Must(svc_->CreateAuthKey(ctx_, Owner(org_), in)).Token;
  }
  simReply Register(peer& p, const std::string& auth_key) {
    controlproto::RegisterRequest req;
    req.version = 1;
    req.nodeKey = p.n->node;
    req.hostinfo.hostname = "sim";
    req.authKey = auth_key;
    return Call(p, "/register", controlproto::ToJSON(req));
  }
  // A node registered with a reusable pre-auth key.
  peer& Registered(bool ephemeral = false, std::string os = "") {
    peer& p = Connect(std::move(os));
    auto r = Register(p, AuthKey(ephemeral));
    EXPECT_EQ(r.status, 200) << r.body;
    return p;
  }
  // A registered node holding its map stream, its first map read.
  peer& Streaming(bool ephemeral = false) {
    peer& p = Registered(ephemeral);
    EXPECT_EQ(OpenMap(p), 200);
    if (p.n->stream) {
      EXPECT_EQ(Next(p).seq, 1u);
    }
    return p;
  }
  int OpenMap(peer& p, const std::string& body = "") {
    exchange& x = Start(p, "POST", "/map", body.empty() ? p.n->mapBody() : body);
    EXPECT_TRUE(x.w.waitFor([](int st, const std::string&, bool f) { return st == 200 || f; }));
    const int st = x.w.StatusCode();
    if (st == 200) {
      p.n->stream.reset();
      p.n->fed = 0;
      p.n->held.reset();
      p.n->dec = controlproto::StreamDecoder();
      // The exchange stays owned by started_; the node only refers to it.
      for (auto& owned : started_)
        if (owned.get() == &x) p.n->stream = std::move(owned);
      std::erase(started_, nullptr);
    } else {
      p.n->failed = Finish(x).body;
    }
    return st;
  }
  // The next message of the node's stream, applied to its map; a failure
  // once the stream has ended.
  base::Result<controlproto::MapResponse> TryNext(peer& p) {
    fakeNode& n = *p.n;
    if (!n.stream) return base::Fail("no stream");
    controlproto::MapResponse m;
    for (;;) {
      auto got = n.dec.Next(m);
      if (!got) return base::Fail(got.error());
      if (*got) break;
      bool finished = false;
      std::string data;
      if (!n.stream->w.waitFor([&](int, const std::string& d, bool f) {
            finished = f;
            return d.size() > n.fed || f;
          }))
        return base::Fail("no message within 30 s");
      data = n.stream->w.body();
      if (data.size() == n.fed && finished) return base::Fail(controlproto::kEndOfStream);
      if (auto fed = n.dec.Feed(std::string_view(data).substr(n.fed)); !fed) return base::Fail(fed.error());
      n.fed = data.size();
    }
    if (!m.keepAlive) {
      auto applied = controlproto::Apply(n.held ? &*n.held : nullptr, m);
      if (!applied) return base::Fail("a delta without a map");
      n.held = std::move(*applied);
    }
    return m;
  }
  controlproto::MapResponse Next(peer& p) {
    auto m = TryNext(p);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : controlproto::MapResponse{};
  }
  // Reads until the stream ends; whether it did.
  bool Ended(peer& p) {
    for (int i = 0; i < 100; ++i)
      if (!TryNext(p)) return true;
    return false;
  }
  std::string DeviceOf(peer& p) { return Must(srv_->deviceFor(ctx_, p.n->machine().Public())).ID; }
  // The last-seen writes (TouchDevice) among the counted statements.
  static int Touches(db::StatementCounter& counter) {
    int n = 0;
    for (const auto& sql : counter.Statements()) n += sql.starts_with("UPDATE devices SET last_seen_at");
    return n;
  }
  bool LoggedFailure() {
    for (const auto& l : log_->Lines())
      if (l.find("control request failed") != std::string::npos) return true;
    return false;
  }

  http::Runtime rt_{2, 1};
  http::Handler mux_;
  std::vector<std::unique_ptr<peer>> peers_;
  std::vector<std::unique_ptr<exchange>> started_;
  std::string org_, net_;
};


}  // namespace kestramar::control::testing
