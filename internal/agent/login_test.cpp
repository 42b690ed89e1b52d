// Logging in and out against a scripted control server: the transport is
// the real one (key document, channel, TLS on loopback), the replies are
// the test's.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <deque>
#include <map>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/scripted_control.h"
#include "internal/agent/login.h"
#include "internal/control/peer_testing.h"
#include "internal/control/server.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "internal/localapi/error.h"
#include "platform/base/asio_context.h"
#include "platform/base/watched_count.h"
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

// The id "dev-1" is also what NotRegisteredOnTheMapEndsInNeedsLogin looks for in the state file,
// so the two have to agree.
const std::string kRegistered = R"({"state":"registered","device":{"id":"dev-1","name":"node-1"}})";
// The expiry has to lie ahead of the test clock; otherwise Login would end the wait at once, as
// the "no expiry" case of LoginWaits does on purpose.
const std::string kPending =
    R"({"state":"needs_auth","userCode":"ABCD-EFGH","verifyUrl":"https://km.test/device","expiresAt":"2030-01-01T00:00:00Z"})";

// The scripted server has two layers. The wrapper made in SetUp sees the outer requests, counts
// key fetches and can stall a channel dial; Routes answers the requests inside the channel from
// the scripts a test has set. Requests are recorded and `changes` is signalled, so tests wait for
// events instead of sleeping.
class ScriptedLoginTest : public WithScriptedControl<AgentTest> {
 protected:
  void SetUp() override {
    StartScripted(Routes(), "agent-login", [this](http::Handler inner) -> http::Handler {
      return [this, inner](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        if (r.Path() == "/ctrl/v1/key") ++keyFetches_;
        if (r.Path() == "/ctrl/v1") {
          std::shared_ptr<base::Wakeup> hold;
          {
            std::lock_guard lk(mu_);
            // The exchange makes the hold count for one dial only; a second dial, such as the one
            // after a network change, passes straight through.
            hold = std::exchange(holdChannel_, nullptr);
          }
          if (hold) {
            // The count goes up before the wait, so a test that sees it knows that the dial is
            // stuck at the server.
            channelHeld_.TryAdd(1000);
            base::IgnoreFailure(co_await hold->Wait(r.Context()), "released by the test or ended with the dial");
          }
        }
        co_await inner(w, r);
      };
    });
  }
  // The agent goes before the server it talks to. A test may leave no agent behind, hence the null
  // check.
  void TearDown() override {
    if (agent_) agent_->Close();
    agent_.reset();
    StopScripted();
  }

  // Handles a request in a fixed order: record it, wake the waiters, serve a map stream if one is
  // queued, else take the next scripted reply. A path without a script gets a 404 with the code
  // "not_found".
  http::Handler Routes() {
    return [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      auto body = co_await r.ReadBody(1 << 20);
      Reply reply;
      std::optional<stream> plan;
      {
        // The request is recorded before its reply is chosen or held, so Seen and Reports also
        // count requests that are still waiting for their answer.
        std::lock_guard lk(mu_);
        seen_.push_back(r.Path());
        if (body) bodies_[r.Path()].push_back(*body);
      }
      // Signalled with `mu_` released, because the predicates that wake up call Seen or Reports,
      // which take it themselves.
      changes.Notify();
      {
        std::lock_guard lk(mu_);
        // Each queued stream serves one "/map" request. When none is left, the request falls
        // through to the script of "/map", which is how a test makes the map request itself fail.
        if (r.Path() == "/map" && !streams_.empty()) {
          plan = streams_.front();
          streams_.pop_front();
        }
      }
      if (plan) {
        co_await Serve(w, r, *plan);
        co_return;
      }
      {
        std::lock_guard lk(mu_);
        auto& q = script_[r.Path()];
        if (!q.empty()) {
          // The reply is copied out so that the lock is free before the hold is awaited. The last
          // reply stays in the queue and answers each later request too.
          reply = q.front();
          if (q.size() > 1) q.pop_front();
        } else {
          reply.status = 404;
          reply.body = R"({"code":"not_found","message":"unscripted"})";
        }
      }
      // The wait uses the background context, so it ends only by the signal: a test that sets
      // `hold` must notify it, even if the node has gone by then.
      if (reply.hold) base::IgnoreFailure(co_await reply.hold->Wait(base::Context::Background()), "never ends");
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(reply.status);
      w.Write(reply.body + "\n");
    };
  }
  // One map stream: its frames, then the end of the stream or, with
  // `hold`, an open stream until the node goes.
  struct stream {
    std::vector<controlproto::MapResponse> frames;
    bool hold = false;
    std::shared_ptr<base::Wakeup> until;  // with `hold`: the stream ends once this is signalled
  };
  // `plan` is taken by value so that the coroutine owns its frames; `w` and `r` are references,
  // which hold because the calling handler awaits this to its end.
  http::Task<void> Serve(http::ResponseWriter& w, http::Request& r, stream plan) {
    auto writer = controlproto::NewStreamWriter([&w](std::string_view b) {
      w.Write(b);
      return base::Ok();
    });
    if (!writer) co_return;
    w.Header().Set("Content-Type", std::string(controlproto::kMapContentType));
    for (const auto& f : plan.frames) {
      if (!writer->Write(f)) co_return;
      // Each frame is flushed on its own, so the node receives it while the stream is still open
      // and not only when the response ends.
      if (!co_await w.FlushAsync()) co_return;
    }
    // Returning from here ends the stream, so a plan without `hold` ends right after its last
    // frame, which the node sees as a stream that broke off.
    if (plan.hold && plan.until) {
      base::IgnoreFailure(co_await plan.until->Wait(r.Context()), "ends when told or when the node goes");
    } else if (plan.hold) {
      // The hour is only an upper bound; the request's context ends the sleep when the node
      // disconnects.
      base::IgnoreFailure(co_await base::Sleep(r.Context(), 1h), "ends when the node goes");
    }
  }
  // Replaces what is left of the earlier plans instead of adding to them.
  void Streams(std::vector<stream> plans) {
    std::lock_guard lk(mu_);
    streams_ = std::deque<stream>(plans.begin(), plans.end());
  }
  // Replies of `path` in order; the last one repeats.
  void Script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lk(mu_);
    // The whole queue is replaced, so a test can change a path's answers halfway. An empty list
    // makes the path answer 404.
    script_[path] = std::deque<Reply>(replies.begin(), replies.end());
  }
  std::vector<controlproto::Report> Reports() {
    std::lock_guard lk(mu_);
    std::vector<controlproto::Report> out;
    for (const auto& b : bodies_["/report"]) {
      controlproto::Report r;
      // EXPECT is used because ASSERT needs a function returning void. A body that does not parse
      // still adds an entry, so the indexes keep matching the order of the requests.
      EXPECT_TRUE(controlproto::FromJSON(b, r)) << b;
      out.push_back(r);
    }
    return out;
  }
  // Counts since `seen_` was last cleared; the table tests clear it for each case.
  int Seen(const std::string& path) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), path));
  }

  Agent& NewNode(Config c) {
    agent_ = NewAgent(std::move(c));
    return *agent_;
  }
  Agent& NewNode() { return NewNode(MakeConfig()); }
  // Blocks until the login is done, so tests that must act during a login spawn the coroutine
  // themselves instead.
  LoginResult Login(localapi::LoginRequest req) {
    return Run(agent_->Login(base::Context::Background(), std::move(req)));
  }
  // Names both the server and the CA, so each login made with it fetches the server key again.
  // Without an auth key it suits the logins that wait for approval.
  localapi::LoginRequest At(std::string authKey = "") {
    return localapi::LoginRequest{.Server = tls_.Base(), .ServerCA = ca_, .AuthKey = std::move(authKey)};
  }
  base::Status WaitLogin() {
    // The limit runs on the real clock: the agent's clock moves only when a test advances it, so a
    // limit there would never end a hanging wait.
    return Run(agent_->WaitLogin(base::Context::Background().WithTimeout(30s, realClock_)));
  }
  // Until `pred` holds: woken by every change of the agent and every request
  // the server sees.
  template <class P>
  bool Until(P pred) {
    // `pred` is evaluated again after each signal and does its own locking, so it must not be
    // called with `mu_` held.
    return changes.WaitUntil(pred);
  }

  base::SystemClock realClock_;
  std::atomic<int> keyFetches_{0};
  // When set, the next channel dial waits for it at the server.
  std::shared_ptr<base::Wakeup> holdChannel_;
  base::WatchedCount channelHeld_;
  // Guards the scripts, the records and `holdChannel_`, which the server's handlers and the test
  // both use. `keyFetches_` is atomic and needs no lock.
  std::mutex mu_;
  std::map<std::string, std::deque<Reply>> script_;
  std::vector<std::string> seen_;
  std::deque<stream> streams_;
  std::map<std::string, std::vector<std::string>> bodies_;
  std::unique_ptr<Agent> agent_;
};

// Gives "" for success and "(none)" for a failure without a local API error, so a comparison with
// a code fails in both cases without touching a null pointer.
std::string CodeOf(const base::Status& st) {
  if (st) return "";
  const localapi::Error* e = localapi::AsError(st.error());
  return e ? e->Code : "(none)";
}

// Both refusals come before the network is used, so the state must still be "needs_login" and the
// server must have seen nothing.
TEST_F(ScriptedLoginTest, FailuresBeforeTheRegisterRequest) {
  Agent& a = NewNode();
  // The request is empty and a new node has no stored server to fall back on.
  auto r = Login({});
  EXPECT_FALSE(r.response);
  EXPECT_EQ(CodeOf(r.status), "bad_request");
  EXPECT_EQ(r.status.error().message(), "the server URL is required on the first login (--server)");

  r = Login({.Server = tls_.Base(), .ServerCA = "not a certificate"});
  EXPECT_EQ(CodeOf(r.status), "bad_request");
  EXPECT_EQ(r.status.error().message(), "server CA: no certificates found");
  // The CA text is checked while the HTTP client is made, ahead of the key fetch, so the count
  // stays at zero.
  EXPECT_EQ(keyFetches_, 0);
  EXPECT_EQ(a.State(), "needs_login");
  EXPECT_EQ(Seen("/register"), 0);
}

TEST_F(ScriptedLoginTest, ASilentServerFailsAfterTwentySecondsOfClockTime) {
  // Nobody accepts on this socket. The kernel still completes the TCP connection from the backlog,
  // so the client connects and then waits for a TLS answer that never comes. Port 0 picks a free
  // port.
  boost::asio::ip::tcp::acceptor silent(loop.io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string server = fmt::format("https://127.0.0.1:{}", silent.local_endpoint().port());
  NewNode();
  // The number of timers is taken first, so that waiting for one more shows that the fetch's
  // deadline is armed. Advancing earlier would move the clock before the deadline was set, and the
  // 20 seconds would count from the later time.
  const std::size_t armed = clock.ArmedTimers();
  auto f = boost::asio::co_spawn(loop.io, agent_->Login(base::Context::Background(), {.Server = server}),
                                 boost::asio::use_future);
  ASSERT_TRUE(clock.WaitArmedTimers(armed + 1, 10s));
  // At 19 seconds the login must still be running, and the 50 ms of real time give a wrong early
  // end the chance to show. One more second reaches kKeyFetchTimeout.
  clock.Advance(19s);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  LoginResult r = f.get();
  EXPECT_EQ(CodeOf(r.status), "failed");
  EXPECT_TRUE(r.status.error().message().starts_with("reach " + server + ": ")) << r.status.error().message();
  // Login enters "logging_in" only after the key has arrived, so a failed fetch leaves the state
  // alone.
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
  // No map stream is scripted, so the node cannot get past "starting".
  EXPECT_EQ(a.State(), "starting");
  EXPECT_EQ(engine.Running(), 1);
  // This login never was pending, so there is nothing to wait for and the call must return at
  // once.
  EXPECT_TRUE(WaitLogin());
  EXPECT_EQ(keyFetches_, 1);
  const persisted& st = testing::Access::State(a);
  EXPECT_EQ(st.Server, tls_.Base());
  EXPECT_TRUE(st.WantRunning);
  // Copied because `st` refers to the agent's live state, which the next login overwrites.
  const std::string firstKey = st.NodeKey;

  // The stored server, CA and key serve a login that names none.
  ASSERT_TRUE(Login({.AuthKey = "key"}).status);
  EXPECT_EQ(keyFetches_, 1);
  EXPECT_NE(testing::Access::State(a).NodeKey, firstKey);  // a new node key every time
  // Another CA text (the same roots twice) fetches the key again.
  ASSERT_TRUE(Login({.ServerCA = ca_ + ca_, .AuthKey = "key"}).status);
  // The doubled text trusts the same roots, but Login compares the CA as text, so it counts as
  // changed.
  EXPECT_EQ(keyFetches_, 2);
  // So does naming the server.
  ASSERT_TRUE(Login(At("key")).status);
  EXPECT_EQ(keyFetches_, 3);
  // Four logins were made, and each one registers, whether or not it fetched the key.
  EXPECT_EQ(Seen("/register"), 4);
}

// A network change closes the control connection; a registration whose
// dial it ended had not been sent and goes again on a fresh dial.
TEST_F(ScriptedLoginTest, ANetworkChangeDuringTheRegistrationsDialSendsItOnceMore) {
  Script("/register", {{.body = kRegistered}});
  Agent& a = NewNode();
  // The signal lives on the server's executor, where the stalled handler waits for it.
  auto release = std::make_shared<base::Wakeup>(rt_.io().get_executor());
  {
    std::lock_guard lk(mu_);
    holdChannel_ = release;
  }
  auto login = boost::asio::co_spawn(loop.io, a.Login(base::Context::Background(), At("key")),
                                     boost::asio::use_future);
  // Only once the dial is known to be held does the network change hit the window between dialling
  // and sending.
  ASSERT_TRUE(channelHeld_.WaitFor(1, 10s));
  EXPECT_EQ(Seen("/register"), 0);
  // The change closes the connection while its dial is running, so Register fails with
  // kConnectionClosed and Login sends its copy. The hold was used up by the first dial, so the
  // second goes through.
  a.NetworkChanged();
  release->Notify();
  ASSERT_EQ(login.wait_for(30s), std::future_status::ready);
  LoginResult r = login.get();
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->State, "registered");
  // One request at the server, although Register was called twice, shows that the first never left
  // the node.
  EXPECT_EQ(Seen("/register"), 1);
  EXPECT_TRUE(WaitLogin());
}

TEST_F(ScriptedLoginTest, ANewServerGetsANewMachineKeyAndNoOldMap) {
  Script("/register", {{.body = kRegistered}});
  Agent& a = NewNode();
  // Plants a different server together with a map, as if the node had been enrolled there before.
  // The server's name alone decides whether the machine key is replaced.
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
  // Kept from the first, successful login to show below that even a refused login has replaced the
  // node key.
  const std::string enrolledKey = testing::Access::State(a).NodeKey;
  Script("/register", {{.status = 401, .body = R"({"code":"invalid_auth_key","message":"the key is not valid"})"}});
  auto r = Login(At("bad"));
  EXPECT_EQ(CodeOf(r.status), "invalid_auth_key");
  EXPECT_EQ(r.status.error().message(), "the key is not valid");
  EXPECT_EQ(a.State(), "needs_login");
  EXPECT_FALSE(a.LastError().empty());
  // Login clears the enrolment before it asks, so the refusal cannot bring the first device back.
  EXPECT_FALSE(testing::Access::State(a).enrolled());
  EXPECT_NE(testing::Access::State(a).NodeKey, enrolledKey);
  EXPECT_EQ(engine.Running(), 0);
}

// Each case registers with a pending reply, plays the listed answers to the wait requests and
// checks how the login ends. The clock moves only in the case with `advance`, so the others also
// show that no pause was needed.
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
  // The first row's reply has no expiry, so the deadline counts as passed and no wait request is
  // sent. In the 502 row the error text is still expected after approval, because registering does
  // not clear the last error.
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
    // The node's directory is removed so that the stored server, keys and enrolment of the
    // previous case do not reach this one.
    std::filesystem::remove_all(dir.File("node"));
    {
      std::lock_guard lk(mu_);
      seen_.clear();
    }
    Script("/register", {{.body = c.registerReply}});
    Script("/register/wait", c.waits);
    Streams({{{}, true}});  // an approved node's stream stays open
    Agent& a = NewNode();
    // The counter runs on over all cases, so the pause of this case is found as one more than the
    // present number.
    const std::size_t pauses = counting.Armed(kLoginRetry);
    auto r = Login(At());
    ASSERT_TRUE(r.status) << r.status.error().message();
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->State, "needs_auth");
    if (c.advance) {
      // The clock may be advanced only when the pause is armed; by then the error must be visible
      // and no second request sent.
      ASSERT_TRUE(counting.WaitArmed(kLoginRetry, pauses + 1));
      EXPECT_FALSE(a.LastError().empty());
      EXPECT_EQ(Seen("/register/wait"), 1);
      clock.Advance(kLoginRetry);
    }
    // This returns for failed logins as well; the state and last error below tell the outcomes
    // apart.
    ASSERT_TRUE(WaitLogin());
    EXPECT_EQ(a.State(), c.state);
    if (c.lastErr.empty()) {
      EXPECT_EQ(a.LastError(), "");
    } else {
      EXPECT_NE(a.LastError().find(c.lastErr), std::string::npos) << a.LastError();
    }
    // The last scripted reply would repeat, so a request too many shows up here as a wrong count
    // instead of an error.
    EXPECT_EQ(Seen("/register/wait"), static_cast<int>(c.waits.size()));
  }
}

// A wait that a new login cancels while it pauses leaves the new login's
// state alone.
TEST_F(ScriptedLoginTest, ASecondLoginDuringTheFirstWaitsPauseEndsApproved) {
  auto hold = std::make_shared<base::Wakeup>(rt_.io().get_executor());
  // The second registration is held at the server, which leaves time to watch the first wait end
  // while the second login is still open.
  Script("/register", {{.body = kPending}, {.body = kRegistered, .hold = hold}});
  Script("/register/wait", {{.status = 502, .body = "bad gateway"}});
  Streams({{{}, true}});  // the approved node's stream stays open
  Agent& a = NewNode();
  ASSERT_TRUE(Login(At()).status);
  // An error in place means that the first wait has had its 502 and goes into its pause. The clock
  // never moves here, so only the cancel from the second login can end that pause.
  ASSERT_TRUE(Until([&] { return !a.LastError().empty(); }));
  // No key fetch: the old wait wakes only once the new login is under way.
  auto second = boost::asio::co_spawn(loop.io, a.Login(base::Context::Background(), {.AuthKey = "key"}),
                                      boost::asio::use_future);
  // The first wait has ended (the second login has not replaced the
  // completion signal yet) while the second register request is held.
  ASSERT_TRUE(Until([&] { return Seen("/register") == 2; }));
  // Still waits on the first login's signal, since the second one, being registered at once,
  // installs none.
  ASSERT_TRUE(WaitLogin());
  hold->Notify();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(second.get().status);
  // Login cleared the error and set the state itself; the cancelled wait must not have written
  // "the login expired" or "needs_login" over it.
  EXPECT_EQ(a.State(), "starting");
  EXPECT_EQ(a.LastError(), "");
}

// Whatever the server answers, the local state must end up logged out; only the returned status
// differs.
TEST_F(ScriptedLoginTest, Logout) {
  struct Case {
    std::string name;
    bool enrolled;
    Reply reply;
    std::string failure;  // "" for success
  };
  // A node that is not enrolled must not call the server at all, and "not_registered" counts as
  // success, since the server has already forgotten the machine.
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
    // Logout wakes the CA task only when there is a trust store, so the check at the end of each
    // case needs one.
    cfg.TrustStore = std::make_shared<testing::FakeTrustStore>();
    Agent& a = NewNode(std::move(cfg));
    if (c.enrolled) {
      ASSERT_TRUE(Login(At("key")).status);
    }
    const auto machine = testing::Access::State(a).Machine.Public();
    // The count is taken before Logout, so that an earlier sync is not mistaken for the one Logout
    // asks for.
    const std::uint64_t syncs = testing::Access::CASyncs(a);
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
    // The CA task was woken to reconcile.
    EXPECT_TRUE(Until([&] { return testing::Access::CASyncs(a) > syncs; }));
  }
}


// Checks the bounds for fifty seeds, so the result does not hang on one lucky draw. From 2 s on,
// the wait lies between the back-off and one and a half times it, as 4 s gives 4 to 6 s; the 1 s
// step is spread wider, from 500 ms up to but not including 2 s.
TEST(RetryWait, JitterStaysInsideEachStepOfTheBackOff) {
  base::testutil::IoLoop loop;
  base::testutil::TempDir dir{"km-agent-"};
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  Config c;
  c.StateDir = dir.File("node");
  c.Executor = loop.io.get_executor();
  c.Clock = &clock;
  c.Posture = controlproto::Posture{};
  auto a = Agent::New(std::move(c));
  ASSERT_TRUE(a);
  struct Step {
    std::chrono::nanoseconds backoff, lo, hi;  // hi included unless backoff is 1 s
  };
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    testing::Access::Seed(**a, seed);
    for (const Step& s : {Step{1s, 500ms, 2s}, Step{2s, 2s, 3s}, Step{4s, 4s, 6s}, Step{30s, 30s, 45s}}) {
      const auto w = testing::Access::RetryWait(**a, s.backoff);
      EXPECT_GE(w, s.lo) << seed;
      if (s.backoff == 1s) {
        EXPECT_LT(w, s.hi) << seed;
      } else {
        EXPECT_LE(w, s.hi) << seed;
      }
    }
  }
  (*a)->Close();
}

TEST(FormatWait, RoundedToTheMillisecond) {
  EXPECT_EQ(formatWait(750ms), "750ms");
  EXPECT_EQ(formatWait(1500ms), "1.5s");
  EXPECT_EQ(formatWait(30s), "30s");
  // 1,234,600,000 ns are 1234.6 ms, which round up to 1235 ms; cutting off would give "1.234s".
  EXPECT_EQ(formatWait(std::chrono::nanoseconds(1'234'600'000)), "1.235s");
}

// A frame that carries the complete map; tests use it as the first frame, with seq 1, before any
// deltas.
controlproto::MapResponse Full(std::uint64_t seq, controlproto::Netmap m) {
  controlproto::MapResponse f;
  f.seq = seq;
  f.full = std::move(m);
  return f;
}
// The sequence number is free to choose, because the tests show that keep-alives take no part in
// the numbering.
controlproto::MapResponse KeepAlive(std::uint64_t seq) {
  controlproto::MapResponse f;
  f.seq = seq;
  f.keepAlive = true;
  return f;
}
// A delta that adds one peer. Its seq has to be one above the last map frame, or the node gives
// the stream up.
controlproto::MapResponse Upsert(std::uint64_t seq, std::string name) {
  controlproto::MapResponse f;
  f.seq = seq;
  controlproto::Node n;
  n.id = name;
  n.name = name;
  f.peersUpsert.push_back(n);
  return f;
}
// Each name serves as id and name alike, so tests can compare peers by name alone.
controlproto::Netmap MapWith(std::vector<std::string> peers) {
  controlproto::Netmap m;
  m.self.name = "node-1";
  m.status.state = "active";
  std::vector<controlproto::Node> nodes;
  for (auto& p : peers) {
    controlproto::Node n;
    n.id = p;
    n.name = p;
    nodes.push_back(n);
  }
  m.peers = std::move(nodes);
  return m;
}

class ControlLoopTest : public ScriptedLoginTest {
 protected:
  // A node enrolled with the scripted server; its streams are `plans`.
  Agent& Enrolled(std::vector<stream> plans, Config cfg) {
    // The streams and the reply are scripted before the login, because a registered node starts
    // asking for its map at once.
    Streams(std::move(plans));
    Script("/register", {{.body = kRegistered}});
    Agent& a = NewNode(std::move(cfg));
    // EXPECT, because this function returns a value and ASSERT would not compile here. A failed
    // login therefore shows as a failure, but the test goes on.
    EXPECT_TRUE(Login(At("key")).status);
    return a;
  }
  Agent& Enrolled(std::vector<stream> plans) { return Enrolled(std::move(plans), MakeConfig()); }
};

// Map frames must be numbered without gaps or repeats; a frame out of order ends the stream and is
// not applied. What the node then shows depends on whether it already has a map: "offline" with
// one, "starting" without.
TEST_F(ControlLoopTest, FramesInOrderAndOutOfOrder) {
  struct Case {
    std::string name;
    std::vector<controlproto::MapResponse> frames;
    std::string state;
    std::string lastErr;  // a part of it; "" for none
    std::vector<std::string> enginePeers;
  };
  // The keep-alives carry 7 and 0 between and after frames 1 and 2 without disturbing them. In the
  // error texts the second number is the last map frame taken, so a first delta with seq 5 reads
  // "5 after 0".
  for (const Case& c : std::vector<Case>{
           {"full then deltas and keep-alives", {Full(1, MapWith({"a"})), KeepAlive(7), Upsert(2, "b"), KeepAlive(0)},
            "running", "", {"a", "b"}},
           {"a first delta", {Upsert(5, "b")}, "starting", "netmap frame 5 after 0", {}},
           {"a keep-alive first", {KeepAlive(9), Full(1, MapWith({"a"}))}, "running", "", {"a"}},
           {"a repeated seq", {Full(1, MapWith({"a"})), Upsert(1, "b")}, "offline", "netmap frame 1 after 1", {"a"}},
           {"a skipped seq", {Full(1, MapWith({"a"})), Upsert(3, "b")}, "offline", "netmap frame 3 after 1", {"a"}},
       }) {
    SCOPED_TRACE(c.name);
    if (agent_) agent_->Close();
    agent_.reset();
    std::filesystem::remove_all(dir.File("node"));
    const bool fails = !c.lastErr.empty();
    // A good stream is held open so that the node stays "running"; a failing one may end after its
    // frames.
    Agent& a = Enrolled({{c.frames, !fails}});
    const auto enginePeers = [&] {
      std::vector<std::string> names;
      if (auto m = engine.LastMap()) {
        for (const auto& p : m->peers) names.push_back(p.name);
      }
      return names;
    };
    // Failing cases wait for the error text and good ones for the peers at the engine, as each is
    // the last effect of its frames that the test can see.
    ASSERT_TRUE(Until([&] {
      return fails ? a.LastError().find(c.lastErr) != std::string::npos : enginePeers() == c.enginePeers;
    })) << a.State() << " " << a.LastError();
    EXPECT_EQ(a.State(), c.state);
    if (!c.enginePeers.empty()) {
      EXPECT_EQ(enginePeers(), c.enginePeers);
    }
  }
}

TEST_F(ControlLoopTest, NotRegisteredOnTheMapEndsInNeedsLogin) {
  // Enrolled gets no streams, so the map request falls through to this scripted refusal.
  Script("/map", {{.status = 401, .body = R"({"code":"not_registered","message":"this machine is not registered"})"}});
  Agent& a = Enrolled({});
  ASSERT_TRUE(Until([&] { return a.State() == "needs_login"; }));
  EXPECT_NE(a.LastError().find("this machine is not registered"), std::string::npos);
  // The state changes before the run has wound down, so the engine is checked only after the run
  // is gone.
  ASSERT_TRUE(Until([&] { return !testing::Access::HasRun(a); }));
  EXPECT_EQ(engine.Running(), 0);
  const auto calls = testing::Access::Calls(a);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "wireguard"), calls.end());
  const persisted& st = testing::Access::State(a);
  EXPECT_FALSE(st.enrolled());
  EXPECT_FALSE(st.WantRunning);
  EXPECT_EQ(st.Netmap, nullptr);
  // The file is read as well, because a device forgotten only in memory would come back at the
  // next start.
  const std::string file = ReadAll(StatePath());
  EXPECT_EQ(file.find("dev-1"), std::string::npos) << file;
}

TEST_F(ControlLoopTest, AFailedStreamWithAKnownMapIsOfflineWithTheMapAppliedAgain) {
  Agent& a = Enrolled({{{Full(1, MapWith({"a"}))}, false}});
  // The stream ends after its only frame. The clock stands still, so the wait before the next
  // stream does not pass and the node stays "offline" long enough to be seen.
  ASSERT_TRUE(Until([&] { return a.State() == "offline"; })) << a.State() << " " << a.LastError();
  // The first application comes from the stream, the second from falling back to the known map.
  EXPECT_GE(engine.Applied(), 2);
  ASSERT_TRUE(engine.LastMap());
  EXPECT_EQ(engine.LastMap()->peers.size(), 1u);
}

TEST_F(ControlLoopTest, NetworkChangeDuringTheWaitStartsTheNextStreamAtOnce) {
  // The first stream fails on its delta and sends the node into the back-off; the second is there
  // for the attempt after the network change.
  Agent& a = Enrolled({{{Upsert(5, "b")}, false}, {{Full(1, MapWith({"a"}))}, true}});
  ASSERT_TRUE(Until([&] { return !a.LastError().empty(); }));
  // The control connection is dialled afresh, through the engine.
  engine.SetSystemDial(testing::Access::PlainDialer(a));
  // No clock time passes: only the network change ends the wait.
  a.NetworkChanged();
  ASSERT_TRUE(Until([&] { return a.State() == "running"; })) << a.State() << " " << a.LastError();
  EXPECT_EQ(engine.NetworkChecks(), 1);
}

// One map covers several rules at once: the node's own expired key, an expired peer, and routes
// that overlap the local networks.
TEST_F(ControlLoopTest, ApplyingAMap) {
  Config cfg = MakeConfig();
  cfg.TrustStore = std::make_shared<testing::FakeTrustStore>();
  engine.SetLocalNets({*netip::Prefix::Parse("192.168.1.0/24"), *netip::Prefix::Parse("10.9.0.0/16"),
                       *netip::Prefix::Parse("172.16.5.0/24")});
  controlproto::Netmap m = MapWith({"r1", "r2", "r3", "old", "exit"});
  // The node's own key ran out an hour ago. The map still says "active", so the "key_expired" seen
  // at the engine must come from the agent.
  m.status.keyExpiry = clock.Now() - 1h;
  std::vector<controlproto::Node> peers(m.peers.begin(), m.peers.end());
  // Three peers offer the same route, so a collision list that did not remove duplicates would
  // name the network three times.
  for (int i = 0; i < 3; ++i) peers[i].routes = {*netip::Prefix::Parse("10.9.8.0/24")};
  // Expired by one second, so this peer must be missing from what the engine gets.
  peers[3].keyExpiry = clock.Now() - 1s;
  peers[4].routes = {kDefaultRoute4, *netip::Prefix::Parse("192.168.0.0/16")};
  m.peers = std::move(peers);
  Agent& a = Enrolled({{{Full(1, m)}, true}}, std::move(cfg));
  ASSERT_TRUE(Until([&] { return a.State() == "running"; }));
  auto applied = engine.LastMap();
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status.state, "key_expired");
  std::vector<std::string> names;
  for (const auto& p : applied->peers) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2", "r3", "exit"}));
  ASSERT_TRUE(testing::Access::Current(a));
  // The agent keeps the map as the server sent it, with all five peers; only the copy for the
  // engine leaves the expired one out.
  EXPECT_EQ(testing::Access::Current(a)->peers.size(), 5u);
  // The default route collides with nothing; the subnet routes do, once each.
  EXPECT_EQ(testing::Access::Collisions(a),
            (std::vector<netip::Prefix>{*netip::Prefix::Parse("10.9.0.0/16"),
                                        *netip::Prefix::Parse("192.168.1.0/24")}));
  EXPECT_TRUE(Until([&] { return testing::Access::CASyncs(a) >= 1; }));
  const auto calls = testing::Access::Calls(a);
  for (const char* want : {"services", "dns apply"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end()) << want;
  EXPECT_FALSE(engine.ExitRouteCalls().empty());
}

// A map that the engine refuses must not stop the rest: the error is shown, the node counts as
// running, and the services are still handled.
TEST_F(ControlLoopTest, AnEngineFailureIsShownAndTheServicesStillFollow) {
  engine.SetApplyFailure("device busy");
  Agent& a = Enrolled({{{Full(1, MapWith({"a"}))}, true}});
  ASSERT_TRUE(Until([&] { return a.LastError() == "apply netmap: device busy"; })) << a.LastError();
  EXPECT_EQ(a.State(), "running");
  const auto calls = testing::Access::Calls(a);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "services"), calls.end());
}


// The waits between streams follow the back-off drawn from the seeded
// jitter: 1 s, then 2 s; a stream that lived 40 s starts it again at 1 s.
TEST_F(ControlLoopTest, TheBackOffGrowsAndALongStreamResetsIt) {
  constexpr std::uint64_t kSeed = 7;
  // The same draws from an agent of its own with the same seed.
  std::vector<std::chrono::nanoseconds> want;
  {
    // The scratch agent has its own state directory, so it leaves that of the agent under test
    // alone.
    Config c = MakeConfig();
    c.StateDir = dir.File("scratch");
    auto scratch = Agent::New(std::move(c));
    ASSERT_TRUE(scratch);
    testing::Access::Seed(**scratch, kSeed);
    // The draws come from one sequence, so their order must match the waits below: 1 s, 2 s, then
    // 1 s again after the long stream.
    for (auto backoff : {1s, 2s, 1s}) want.push_back(testing::Access::RetryWait(**scratch, backoff));
    (*scratch)->Close();
  }
  auto end = std::make_shared<base::Wakeup>(rt_.io().get_executor());
  // Two streams fail at once to let the back-off grow, the third runs until `end` is signalled,
  // and the fourth shows that the node came back.
  Streams({{{Upsert(5, "b")}, false},
           {{Upsert(5, "b")}, false},
           {{Full(1, MapWith({"a"}))}, true, end},
           {{Full(1, MapWith({"a"}))}, true}});
  Script("/register", {{.body = kRegistered}});
  Agent& a = NewNode();
  // Seeded before the login, since the control loop it starts draws the first wait.
  testing::Access::Seed(a, kSeed);
  ASSERT_TRUE(Login(At("key")).status);
  // Each wait is a timer of exactly the drawn length: one of another
  // length (another step of the back-off) never comes.
  const auto waitOut = [&](std::chrono::nanoseconds w) {
    // Waiting for a timer of exactly this length makes sure that the clock moves only after the
    // wait has begun.
    ASSERT_TRUE(counting.WaitArmed(w, 1)) << formatWait(w) << "; " << a.LastError();
    clock.Advance(w);
  };
  waitOut(want[0]);
  waitOut(want[1]);
  ASSERT_TRUE(Until([&] { return a.State() == "running"; })) << a.State() << " " << a.LastError();
  // The stream is open while these 40 seconds pass, so they count as its lifetime. Ending it
  // before the advance would make it a short stream and let the back-off grow on.
  clock.Advance(40s);
  end->Notify();
  waitOut(want[2]);
  ASSERT_TRUE(Until([&] { return Seen("/map") == 4; }));
  EXPECT_GE(want[0], 500ms);
  EXPECT_LT(want[0], 2s);
  EXPECT_GE(want[1], 2s);
}

// A shared node runs no engine: its maps are applied to nothing and give no
// collisions, and the services still follow them.
TEST_F(ControlLoopTest, ASharedNodeAppliesNothingAndStillSyncsItsServices) {
  engine.SetLocalNets({*netip::Prefix::Parse("10.9.0.0/16")});
  controlproto::Netmap m = MapWith({"r1"});
  std::vector<controlproto::Node> peers(m.peers.begin(), m.peers.end());
  peers[0].routes = {*netip::Prefix::Parse("10.9.8.0/24")};
  m.peers = std::move(peers);
  m.services.stacks = {controlproto::HostedStack{.kind = "entry", .ref = "e1", .name = "entry"}};
  Streams({{{Full(1, m)}, true}});
  // The reply names a shared node and no device, which is what makes this login run without an
  // engine.
  Script("/register", {{.body = R"({"state":"registered","sharedNode":{"id":"sn-1","name":"shared-1"}})"}});
  Agent& a = NewNode();
  ASSERT_TRUE(Login(At("key")).status);
  ASSERT_TRUE(Until([&] { return a.State() == "running"; })) << a.State() << " " << a.LastError();
  EXPECT_EQ(engine.Starts(), 0);
  EXPECT_EQ(engine.Applied(), 0);
  EXPECT_TRUE(testing::Access::Collisions(a).empty());
  ASSERT_TRUE(testing::Access::Current(a));
  const auto stacks = testing::Access::StackStatus(a);
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_EQ(stacks[0].Name, "entry");
}

// Follows six reports through the debounce: each one needs its own debounce timer, and the clock
// moves only when that timer is armed. Host information goes along only while the server has not
// yet accepted a change to it.
TEST_F(ControlLoopTest, Reports) {
  auto hold = std::make_shared<base::Wakeup>(rt_.io().get_executor());
  Script("/report", {{.status = 204, .body = ""}});
  Agent& a = Enrolled({{{Full(1, MapWith({"a"}))}, true}});
  ASSERT_TRUE(Until([&] { return a.State() == "running"; }));
  std::size_t debounces = 0;
  // The reporter's next debounce is armed and passes; the n-th report
  // then reaches the server.
  const auto nextReport = [&](std::size_t n) {
    // Counting the debounces from the start lets `quiet` check that no further one has been armed.
    if (!counting.WaitArmed(kReportDebounce, ++debounces)) return false;
    clock.Advance(kReportDebounce);
    return Until([&] { return Reports().size() >= n; });
  };
  // Once the reporter has the answer to its n-th report, no other report
  // is on its way.
  const auto quiet = [&](int n) {
    // Waits for the agent to have handled the answer, since a request that the server has seen may
    // still be open at the node.
    EXPECT_TRUE(Until([&] { return testing::Access::Hooks(a).reportsDone >= n; }));
    EXPECT_FALSE(testing::Access::ReportPending(a));
    EXPECT_EQ(counting.Armed(kReportDebounce), debounces);
  };
  // The stream's first report: nothing changed since the map request.
  ASSERT_TRUE(nextReport(1));
  EXPECT_FALSE(Reports()[0].hostinfo);
  EXPECT_FALSE(Reports()[0].discoKey.IsZero());
  quiet(1);

  // Five triggers at once make one report, still without host information.
  for (int i = 0; i < 5; ++i) testing::Access::Trigger(a);
  ASSERT_TRUE(nextReport(2));
  EXPECT_FALSE(Reports()[1].hostinfo);
  quiet(2);
  // All five triggers fell into one debounce, so there are two reports so far and not six.
  EXPECT_EQ(Reports().size(), 2u);

  // A refused report is sent again a second later with the same change.
  Script("/report", {{.status = 500, .body = R"({"code":"internal","message":"busy"})"}, {.status = 204, .body = ""}});
  testing::Access::SetHostname(a, "renamed");
  // Counted before the trigger, so that the retry's timer is recognised as a new one.
  const std::size_t retries = counting.Armed(kReportRetry);
  testing::Access::Trigger(a);
  ASSERT_TRUE(nextReport(3));
  ASSERT_TRUE(Reports()[2].hostinfo);
  EXPECT_EQ(Reports()[2].hostinfo->hostname, "renamed");
  ASSERT_TRUE(counting.WaitArmed(kReportRetry, retries + 1));
  clock.Advance(kReportRetry);
  // The retry passes through the debounce as well, so two timers have to run out before the fourth
  // report.
  ASSERT_TRUE(nextReport(4));
  ASSERT_TRUE(Reports()[3].hostinfo);
  EXPECT_EQ(Reports()[3].hostinfo->hostname, "renamed");
  quiet(4);

  // Once accepted, the same host information is not sent again; a trigger
  // during a report makes one more report after it.
  Script("/report", {{.status = 204, .body = "", .hold = hold}, {.status = 204, .body = ""}});
  testing::Access::Trigger(a);
  // The fifth report is recorded before the server holds its answer, so it counts as arrived while
  // the node still waits.
  ASSERT_TRUE(nextReport(5));
  EXPECT_FALSE(Reports()[4].hostinfo);
  // Triggered while the fifth report is unanswered; the trigger must be remembered and lead to
  // exactly one more report once the answer is released.
  testing::Access::Trigger(a);
  hold->Notify();
  ASSERT_TRUE(nextReport(6));
  quiet(6);
  EXPECT_EQ(Reports().size(), 6u);
}

}  // namespace
}  // namespace kestramar::agent
