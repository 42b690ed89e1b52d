// Logging in and out against a scripted control server: the transport is
// the real one (key document, channel, TLS on loopback), the replies are
// the test's.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <deque>
#include <map>
#include <thread>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/login.h"
#include "internal/control/peer_testing.h"
#include "internal/control/server.h"
#include "internal/localapi/error.h"
#include "platform/http/runtime.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;

TEST(NormalizeServer, Cases) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"km.example.com", "https://km.example.com"},
           {"km.example.com/", "https://km.example.com"},
           {"http://10.0.0.1:8080", "http://10.0.0.1:8080"},
           {"https://km.example.com:8443//", "https://km.example.com:8443/"},
           {"  km.example.com \t\n", "https://km.example.com"},
           {" \t ", ""},
           {"", ""},
       }) {
    EXPECT_EQ(normalizeServer(c.in), c.want) << c.in;
  }
}

// One scripted reply of an inner route.
struct Reply {
  int status = 200;
  std::string body = "{}";
  std::shared_ptr<base::Wakeup> hold;  // answered once this is signalled
};

const std::string kRegistered = R"({"state":"registered","device":{"id":"dev-1","name":"node-1"}})";
const std::string kPending =
    R"({"state":"needs_auth","userCode":"ABCD-EFGH","verifyUrl":"https://km.test/device","expiresAt":"2030-01-01T00:00:00Z"})";

class ScriptedLoginTest : public AgentTest {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<control::Server>(rt_.io(), priv_, Routes(), base::Logger(), root_, srvClock_);
    auto inner = srv_->Handler();
    ASSERT_NO_FATAL_FAILURE(tls_.Serve(
        rt_.io(),
        [this, inner](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
          if (r.Path() == "/ctrl/v1/key") ++keyFetches_;
          co_await inner(w, r);
        },
        "agent-login"));
    ca_ = ReadAll(tls_.CAFile());
  }
  void TearDown() override {
    if (agent_) agent_->Close();
    agent_.reset();
    srv_.reset();
    tls_.Close();
    root_.Cancel();
  }

  http::Handler Routes() {
    return [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      auto body = co_await r.ReadBody(1 << 20);
      Reply reply;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(r.Path());
        auto& q = script_[r.Path()];
        if (!q.empty()) {
          reply = q.front();
          if (q.size() > 1) q.pop_front();
        } else {
          reply.status = 404;
          reply.body = R"({"code":"not_found","message":"unscripted"})";
        }
      }
      if (reply.hold) base::IgnoreFailure(co_await reply.hold->Wait(base::Context::Background()), "never ends");
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(reply.status);
      w.Write(reply.body + "\n");
    };
  }
  // Replies of `path` in order; the last one repeats.
  void Script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lk(mu_);
    script_[path] = std::deque<Reply>(replies.begin(), replies.end());
  }
  int Seen(const std::string& path) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), path));
  }

  Agent& NewNode(Config c) {
    agent_ = NewAgent(std::move(c));
    return *agent_;
  }
  Agent& NewNode() { return NewNode(MakeConfig()); }
  LoginResult Login(localapi::LoginRequest req) {
    return Run(agent_->Login(base::Context::Background(), std::move(req)));
  }
  localapi::LoginRequest At(std::string authKey = "") {
    return localapi::LoginRequest{.Server = tls_.Base(), .ServerCA = ca_, .AuthKey = std::move(authKey)};
  }
  base::Status WaitLogin() {
    return Run(agent_->WaitLogin(base::Context::Background().WithTimeout(30s, realClock_)));
  }
  // Until `pred` holds, for at most 10 s of real time.
  template <class P>
  bool Eventually(P pred) {
    for (int i = 0; i < 10000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }

  http::Runtime rt_{2, 1};
  base::SystemClock srvClock_;
  base::SystemClock realClock_;
  base::Context root_ = base::Context::Background().WithCancel();
  controlproto::MachinePrivate priv_ = controlproto::NewMachinePrivate();
  std::unique_ptr<control::Server> srv_;
  control::LoopbackTLS tls_;
  std::string ca_;
  std::atomic<int> keyFetches_{0};
  std::mutex mu_;
  std::map<std::string, std::deque<Reply>> script_;
  std::vector<std::string> seen_;
  std::unique_ptr<Agent> agent_;
};

std::string CodeOf(const base::Status& st) {
  if (st) return "";
  const localapi::Error* e = localapi::AsError(st.error());
  return e ? e->Code : "(none)";
}

TEST_F(ScriptedLoginTest, FailuresBeforeTheRegisterRequest) {
  Agent& a = NewNode();
  auto r = Login({});
  EXPECT_FALSE(r.response);
  EXPECT_EQ(CodeOf(r.status), "bad_request");
  EXPECT_EQ(r.status.error().message(), "the server URL is required on the first login (--server)");

  r = Login({.Server = tls_.Base(), .ServerCA = "not a certificate"});
  EXPECT_EQ(CodeOf(r.status), "bad_request");
  EXPECT_EQ(r.status.error().message(), "server CA: no certificates found");
  EXPECT_EQ(keyFetches_, 0);
  EXPECT_EQ(a.State(), "needs_login");
  EXPECT_EQ(Seen("/register"), 0);
}

TEST_F(ScriptedLoginTest, ASilentServerFailsAfterTwentySecondsOfClockTime) {
  boost::asio::ip::tcp::acceptor silent(loop.io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string server = fmt::format("https://127.0.0.1:{}", silent.local_endpoint().port());
  NewNode();
  const std::size_t armed = clock.ArmedTimers();
  auto f = boost::asio::co_spawn(loop.io, agent_->Login(base::Context::Background(), {.Server = server}),
                                 boost::asio::use_future);
  ASSERT_TRUE(clock.WaitArmedTimers(armed + 1, 10s));
  clock.Advance(19s);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  LoginResult r = f.get();
  EXPECT_EQ(CodeOf(r.status), "failed");
  EXPECT_TRUE(r.status.error().message().starts_with("reach " + server + ": ")) << r.status.error().message();
  EXPECT_EQ(agent_->State(), "needs_login");
}

TEST_F(ScriptedLoginTest, RegisteredAtOnceRunsTheNodeAndKeysAreFetchedOnlyWhenNeeded) {
  Script("/register", {{.body = kRegistered}});
  Agent& a = NewNode();
  auto r = Login(At("key"));
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->State, "registered");
  ASSERT_TRUE(r.response->Device);
  EXPECT_EQ(r.response->Device->id, "dev-1");
  EXPECT_EQ(a.State(), "starting");
  EXPECT_EQ(engine.Running(), 1);
  EXPECT_TRUE(WaitLogin());
  EXPECT_EQ(keyFetches_, 1);
  const persisted& st = testing::Access::State(a);
  EXPECT_EQ(st.Server, tls_.Base());
  EXPECT_TRUE(st.WantRunning);
  const std::string firstKey = st.NodeKey;

  // The stored server, CA and key serve a login that names none.
  ASSERT_TRUE(Login({.AuthKey = "key"}).status);
  EXPECT_EQ(keyFetches_, 1);
  EXPECT_NE(testing::Access::State(a).NodeKey, firstKey);  // a new node key every time
  // Another CA text (the same roots twice) fetches the key again.
  ASSERT_TRUE(Login({.ServerCA = ca_ + ca_, .AuthKey = "key"}).status);
  EXPECT_EQ(keyFetches_, 2);
  // So does naming the server.
  ASSERT_TRUE(Login(At("key")).status);
  EXPECT_EQ(keyFetches_, 3);
  EXPECT_EQ(Seen("/register"), 4);
}

TEST_F(ScriptedLoginTest, ANewServerGetsANewMachineKeyAndNoOldMap) {
  Script("/register", {{.body = kRegistered}});
  Agent& a = NewNode();
  testing::Access::SetServer(a, "https://old.example", std::make_shared<controlproto::Netmap>());
  const auto oldMachine = testing::Access::State(a).Machine.Public();
  ASSERT_TRUE(Login(At("key")).status);
  EXPECT_NE(testing::Access::State(a).Machine.Public(), oldMachine);
  EXPECT_EQ(testing::Access::State(a).Netmap, nullptr);
  EXPECT_EQ(testing::Access::State(a).Server, tls_.Base());
}

TEST_F(ScriptedLoginTest, AFailedRegistrationLeavesTheNodeNotEnrolled) {
  Script("/register", {{.body = kRegistered}});
  Agent& a = NewNode();
  ASSERT_TRUE(Login(At("key")).status);
  const std::string enrolledKey = testing::Access::State(a).NodeKey;
  Script("/register", {{.status = 401, .body = R"({"code":"invalid_auth_key","message":"the key is not valid"})"}});
  auto r = Login(At("bad"));
  EXPECT_EQ(CodeOf(r.status), "invalid_auth_key");
  EXPECT_EQ(r.status.error().message(), "the key is not valid");
  EXPECT_EQ(a.State(), "needs_login");
  EXPECT_FALSE(a.LastError().empty());
  EXPECT_FALSE(testing::Access::State(a).enrolled());
  EXPECT_NE(testing::Access::State(a).NodeKey, enrolledKey);
  EXPECT_EQ(engine.Running(), 0);
}

TEST_F(ScriptedLoginTest, LoginWaits) {
  struct Case {
    std::string name;
    std::string registerReply;
    std::vector<Reply> waits;
    bool advance = false;  // the second wait request comes only 2 s later
    std::string state;
    std::string lastErr;  // "" for none, else a part of it
  };
  const Reply denied{.status = 403, .body = R"({"code":"registration_denied","message":"the registration was denied"})"};
  const Reply expired{.status = 410, .body = R"({"code":"registration_expired","message":"no pending registration"})"};
  const Reply gone{.status = 401, .body = R"({"code":"not_registered","message":"this machine is not registered"})"};
  for (const Case& c : std::vector<Case>{
           {"no expiry", R"({"state":"needs_auth","userCode":"X"})", {}, false, "needs_login", "the login expired"},
           {"asked again at once", kPending, {{.body = kPending}, {.body = kRegistered}}, false, "starting", ""},
           {"502 then approved", kPending, {{.status = 502, .body = "bad gateway"}, {.body = kRegistered}}, true,
            "starting", "502"},
           {"denied", kPending, {denied}, false, "needs_login", "the registration was denied"},
           {"expired", kPending, {expired}, false, "needs_login", "no pending registration"},
           {"not registered", kPending, {gone}, false, "needs_login", "this machine is not registered"},
       }) {
    SCOPED_TRACE(c.name);
    if (agent_) agent_->Close();
    agent_.reset();
    std::filesystem::remove_all(dir.File("node"));
    {
      std::lock_guard lk(mu_);
      seen_.clear();
    }
    Script("/register", {{.body = c.registerReply}});
    Script("/register/wait", c.waits);
    Agent& a = NewNode();
    auto r = Login(At());
    ASSERT_TRUE(r.status) << r.status.error().message();
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->State, "needs_auth");
    if (c.advance) {
      ASSERT_TRUE(Eventually([&] { return !a.LastError().empty(); }));
      EXPECT_EQ(Seen("/register/wait"), 1);
      clock.Advance(2s);
    }
    ASSERT_TRUE(WaitLogin());
    EXPECT_EQ(a.State(), c.state);
    if (c.lastErr.empty()) {
      EXPECT_EQ(a.LastError(), "");
    } else {
      EXPECT_NE(a.LastError().find(c.lastErr), std::string::npos) << a.LastError();
    }
    EXPECT_EQ(Seen("/register/wait"), static_cast<int>(c.waits.size()));
  }
}

// A wait that a new login cancels while it pauses leaves the new login's
// state alone.
TEST_F(ScriptedLoginTest, ASecondLoginDuringTheFirstWaitsPauseEndsApproved) {
  auto hold = std::make_shared<base::Wakeup>(rt_.io().get_executor());
  Script("/register", {{.body = kPending}, {.body = kRegistered, .hold = hold}});
  Script("/register/wait", {{.status = 502, .body = "bad gateway"}});
  Agent& a = NewNode();
  ASSERT_TRUE(Login(At()).status);
  ASSERT_TRUE(Eventually([&] { return !a.LastError().empty(); }));
  // No key fetch: the old wait wakes only once the new login is under way.
  auto second = boost::asio::co_spawn(loop.io, a.Login(base::Context::Background(), {.AuthKey = "key"}),
                                      boost::asio::use_future);
  // The first wait has ended (the second login has not replaced the
  // completion signal yet) while the second register request is held.
  ASSERT_TRUE(Eventually([&] { return Seen("/register") == 2; }));
  ASSERT_TRUE(WaitLogin());
  hold->Notify();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(second.get().status);
  EXPECT_EQ(a.State(), "starting");
  EXPECT_EQ(a.LastError(), "");
}

TEST_F(ScriptedLoginTest, Logout) {
  struct Case {
    std::string name;
    bool enrolled;
    Reply reply;
    std::string failure;  // "" for success
  };
  for (const Case& c : std::vector<Case>{
           {"not enrolled", false, {}, ""},
           {"told", true, {.status = 204, .body = ""}, ""},
           {"already forgotten", true,
            {.status = 401, .body = R"({"code":"not_registered","message":"this machine is not registered"})"}, ""},
           {"server failing", true, {.status = 503, .body = "down"},
            "logged out locally; the server could not be told: "},
       }) {
    SCOPED_TRACE(c.name);
    if (agent_) agent_->Close();
    agent_.reset();
    std::filesystem::remove_all(dir.File("node"));
    {
      std::lock_guard lk(mu_);
      seen_.clear();
    }
    Script("/register", {{.body = kRegistered}});
    Script("/logout", {c.reply});
    Config cfg = MakeConfig();
    cfg.TrustStore = std::make_shared<TrustStore>();
    Agent& a = NewNode(std::move(cfg));
    if (c.enrolled) {
      ASSERT_TRUE(Login(At("key")).status);
    }
    const auto machine = testing::Access::State(a).Machine.Public();
    base::Status out = Run(a.Logout(base::Context::Background()));
    if (c.failure.empty()) {
      EXPECT_TRUE(out) << out.error().message();
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(CodeOf(out), "failed");
      EXPECT_TRUE(out.error().message().starts_with(c.failure)) << out.error().message();
    }
    EXPECT_EQ(Seen("/logout"), c.enrolled ? 1 : 0);
    EXPECT_EQ(a.State(), "needs_login");
    EXPECT_EQ(a.LastError(), "");
    EXPECT_EQ(engine.Running(), 0);
    const persisted& st = testing::Access::State(a);
    EXPECT_FALSE(st.enrolled());
    EXPECT_EQ(st.NodeKey, "");
    EXPECT_FALSE(st.WantRunning);
    // The machine key and the server settings stay for the next login.
    EXPECT_EQ(st.Machine.Public(), machine);
    if (c.enrolled) {
      EXPECT_EQ(st.Server, tls_.Base());
    }
    EXPECT_TRUE(testing::Access::CAPending(a));
  }
}

}  // namespace
}  // namespace kestramar::agent
