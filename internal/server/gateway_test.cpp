// The built-in gateway over a scripted agent: its start and what a failed
// start leaves, the supervision of its enrolment in virtual time, the
// relay paths, the core service's hooks, and the routing of TLS
// connections on the HTTPS port.

#include "internal/server/gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "internal/server/hosts.h"
#include "internal/server/scripted_agent_testing.h"
#include "internal/server/test_util.h"
#include "internal/tlspeek/peek.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/worker_pool.h"
#include "platform/http/byte_stream.h"
#include "platform/http/server.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/self_signed.h"

namespace kestramar::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testutil::ScriptedAgent;

const base::TimePoint kGatewayT0 = base::FromUnixMillis(1'700'000'000'000);

// The server around the gateway, scripted: the record, the tokens, the
// public URL, the event subscription and the hooks.
struct GatewayRig {
  // Members are destroyed in reverse order, so the loop, pool and clock that Host() lends by
  // pointer are the last to go, after the callbacks stored below them.
  base::testutil::IoLoop loop;
  base::WorkerPool pool{2};
  base::ManualClock clock{kGatewayT0};
  std::shared_ptr<base::MemoryLogSink> logs = std::make_shared<base::MemoryLogSink>();
  testutil::TempDir dir;

  // The hooks take this lock around url, record, ensure_fails, ensure_gate and tokens, so a test
  // that changes one of these while the gateway runs takes it too.
  std::mutex mu;
  sqlcgen::SharedGateway record{.ID = "gw-1", .Name = "Built-in", .Status = "pending"};
  std::optional<std::string> ensure_fails;
  std::string url = "https://ctl.example.test";
  int tokens = 0;
  // Holds the callback given to subscribe, so that a test can play an event by hand. It stays
  // empty if the start fails before subscribing.
  std::function<void()> kick;
  bool installed = false;
  core::GatewayPinger pinger;
  core::NetworkDialer dialer;
  std::optional<netip::AddrPort> target;
  // Counts the reads of the record. A sync begins with such a read, so the tests use the count to
  // follow the supervisor without sleeping.
  base::WatchedCount ensures;
  // When valid, the next read of the record waits for it (guarded by mu).
  std::shared_future<void> ensure_gate;

  ScriptedAgent* agent = nullptr;  // owned by the gateway
  std::optional<std::string> factory_fails;

  // The hooks capture this rig and the host points into it, so the rig has to outlive any gateway
  // started from it.
  gatewayHost Host() {
    gatewayHost h;
    h.io = &loop.io;
    h.pool = &pool;
    h.clock = &clock;
    h.log = base::Logger(logs, base::LogLevel::kDebug);
    h.data_dir = dir.str();
    h.public_url = [this] {
      std::lock_guard lock(mu);
      return url;
    };
    h.ensure = [this](const base::Context&) -> base::Result<sqlcgen::SharedGateway> {
      std::shared_future<void> gate;
      {
        std::lock_guard lock(mu);
        // Taking the gate out under the lock makes it hold back one read only. The wait itself
        // comes after the lock is released, so a test can still change the record or the URL
        // meanwhile.
        gate = std::exchange(ensure_gate, {});
      }
      // Counted before the wait, so a test that sees the count rise knows that the read has begun
      // and, with a gate set, will not return until the release.
      ensures.TryAdd(1 << 20);
      if (gate.valid()) gate.wait();
      std::lock_guard lock(mu);
      if (ensure_fails) return base::Fail(*ensure_fails);
      return record;
    };
    h.enroll = [this](const base::Context&, std::string_view) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      // The number goes up before it is used, so the first login carries tok-1 and the second
      // tok-2, which shows whether a token was fresh.
      return fmt::format("tok-{}", ++tokens);
    };
    // A handler that answers 404 is enough to prove that a request crossed the in-memory
    // connection and came back.
    h.control = http::NotFoundHandler();
    h.subscribe = [this](std::function<void()> k) { kick = std::move(k); };
    h.install = [this](core::GatewayPinger p, core::NetworkDialer d) {
      installed = true;
      pinger = std::move(p);
      dialer = std::move(d);
    };
    h.targets = [](const base::Context&, const std::string&) -> base::Result<std::vector<policy::HealthTarget>> {
      return std::vector<policy::HealthTarget>{};
    };
    // An empty target is a successful answer meaning that no address is known, which the dialler
    // must turn into its own error.
    h.server_target = [this](const base::Context&, const std::string&, const std::string&,
                             std::uint16_t) -> base::Result<std::optional<netip::AddrPort>> { return target; };
    h.store_health = [](const std::string&, std::optional<core::OrgHealth>) {};
    h.store_now = [this] { return clock.Now(); };
    return h;
  }
  GatewayOptions Options() {
    GatewayOptions o;
    o.HealthInterval = 1h;  // out of the way of the supervisor's ticks
    o.NewAgent = [this](agent::Config) -> base::Result<std::unique_ptr<gatewayAgent>> {
      if (factory_fails) return base::Fail(*factory_fails);
      auto a = std::make_unique<ScriptedAgent>();
      // Taken before ownership moves to the gateway, so the pointer is valid only while the
      // gateway keeps the agent.
      agent = a.get();
      // A login enrols the node under the record and the URL it names.
      a->login = [raw = a.get()](const localapi::LoginRequest& req) {
        // The status changes in one step under the agent's own lock. It names the same node id as
        // the rig's record and the server asked for, which is what a later sync needs to find
        // nothing left to do.
        std::lock_guard lock(raw->mu);
        raw->status.State = "running";
        raw->status.Server = req.Server;
        raw->status.SharedNode = controlproto::SharedNode{"gw-1", "Built-in"};
        return base::Ok();
      };
      return std::unique_ptr<gatewayAgent>(std::move(a));
    };
    return o;
  }
  base::Result<std::shared_ptr<builtinGateway>> Start(GatewayOptions o) {
    return StartGateway(base::Context::Background(), Host(), std::move(o));
  }
  // Counts lines, not occurrences: each line that holds the text adds one, however often the text
  // appears in it.
  std::size_t Logged(std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : logs->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Replaces state, server and node under one lock, so that no reader sees a mixture of old and
  // new. Passing no node leaves the agent without an enrolment.
  void SetStatus(std::string state, std::string server, std::optional<std::string> node) {
    std::lock_guard lock(agent->mu);
    agent->status.State = std::move(state);
    agent->status.Server = std::move(server);
    agent->status.SharedNode.reset();
    if (node) agent->status.SharedNode = controlproto::SharedNode{*node, "Built-in"};
  }
  // Waits until the supervisor waits for its next tick (the health
  // checker's sleep is the other timer), then moves to it.
  void NextTick() {
    // The clock may move only once both sleeps are armed: a sleep armed after the advance would
    // count from the new time and the tick would not come. A failed assertion here leaves this
    // helper but not the calling test.
    ASSERT_TRUE(clock.WaitArmedTimers(2, 10s));
    clock.Advance(kGatewaySyncPeriod);
  }
};

// The first call creates the certificate in an empty directory. The pin is then worked out
// independently with openssl and sha256sum, and the later calls must give the same value, so they
// must reuse the file.
TEST(GatewayTest, RelayPinByPublicURL) {
  testutil::TempDir dir;
  base::ManualClock clock(kGatewayT0);
  auto local = gatewayCertSHA256("https://localhost:8443", dir.str(), clock);
  ASSERT_TRUE(local) << local.error().message();
  auto digest = testutil::Sh(fmt::format("openssl x509 -in {}/tls/selfsigned.crt -outform der | sha256sum", dir.str()));
  ASSERT_EQ(digest.status, 0);
  // sha256sum prints 64 hex digits followed by a file name, and only the digits are the pin.
  const std::string want = digest.out.substr(0, 64);
  // Loopback hosts get the digest of the local certificate. A public name gets the word webpki
  // instead, and so does a URL that cannot be parsed, which is not an error.
  const struct {
    std::string url, pin;
  } cases[] = {
      {"https://localhost:8443", want},
      {"https://127.0.0.1", want},
      {"https://ctl.example.test", "webpki"},
      {"::not a url", "webpki"},
  };
  for (const auto& c : cases) {
    auto pin = gatewayCertSHA256(c.url, dir.str(), clock);
    ASSERT_TRUE(pin) << c.url;
    EXPECT_EQ(*pin, c.pin) << c.url;
  }
}

TEST(GatewayTest, FailedStartLeavesNothingRunning) {
  // Each row breaks one step: reading the record, making the agent, or starting it. The error must
  // carry the step's own text behind a common prefix.
  const struct {
    std::string name;
    bool ensure, factory, start;
    std::string err;
  } cases[] = {
      {"record", true, false, false, "built-in gateway: no database"},
      {"agent", false, true, false, "built-in gateway: state gateway: unreadable"},
      {"start", false, false, true, "built-in gateway: no start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRig rig;
    if (c.ensure) rig.ensure_fails = "no database";
    if (c.factory) rig.factory_fails = "state gateway: unreadable";
    GatewayOptions o = rig.Options();
    // Shared with the agent's close hook, so the count can still be read after the gateway has
    // destroyed the agent.
    auto closed = std::make_shared<std::atomic<int>>(0);
    if (c.start) {
      auto make = o.NewAgent;
      o.NewAgent = [make, closed](agent::Config cfg) {
        auto a = make(std::move(cfg));
        // The cast holds because the wrapped factory makes a ScriptedAgent, and its result can be
        // dereferenced because factory_fails is unset in this row.
        auto& scripted = static_cast<ScriptedAgent&>(**a);
        scripted.start = [] { return base::Fail("no start"); };
        scripted.onClose = [closed] { ++*closed; };
        return a;
      };
    }
    auto g = rig.Start(std::move(o));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.err);
    EXPECT_FALSE(rig.installed);
    EXPECT_FALSE(rig.kick);
    // An agent that was made but would not start must still be closed, and exactly once.
    if (c.start) {
      EXPECT_EQ(closed->load(), 1);
    }
    // No armed timer means that neither the supervisor nor the health checker was left sleeping.
    EXPECT_EQ(rig.clock.ArmedTimers(), 0u);
  }
}

// What the agent is made with, and its control connection: the control
// handler answers over the in-memory pipe.
TEST(GatewayTest, AgentConfigurationAndControlConnection) {
  GatewayRig rig;
  GatewayOptions o = rig.Options();
  o.CertSHA256 = "webpki";
  o.WireGuardAddr = "127.0.0.1:0";
  std::optional<agent::Config> seen;
  // The hook sees the configuration as the gateway filled it in and may still change it: the copy
  // in seen has the gateway's values, while the factory must receive the adjusted host name.
  o.Agent = [&](agent::Config& cfg) {
    seen = cfg;
    cfg.Hostname = "adjusted";
  };
  auto make = o.NewAgent;
  std::string hostname;
  http::DialFunc dial;
  o.NewAgent = [&, make](agent::Config cfg) {
    hostname = cfg.Hostname;
    dial = cfg.ControlDial;
    return make(std::move(cfg));
  };
  auto g = rig.Start(std::move(o));
  ASSERT_TRUE(g);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->StateDir, rig.dir.str() + "/gateway");
  EXPECT_TRUE(seen->Netstack);
  EXPECT_TRUE(seen->EntryEmbedded);
  EXPECT_TRUE(seen->NoLoopbackProxy);
  EXPECT_EQ(seen->RelayCertSHA256, "webpki");
  EXPECT_EQ(seen->WireGuardAddr, "127.0.0.1:0");
  EXPECT_EQ(hostname, "adjusted");
  ASSERT_TRUE(dial);
  // The dialler's strand is the connection's: every completion resumes it
  // there, not beside it on another strand.
  auto strand = asio::make_strand(rig.loop.io);
  // A plain int will do, as it changes only inside the coroutine and is read after the future is
  // ready.
  int off_strand = 0;
  // The coroutine uses the lambda's captures by reference, so the lambda object must live until
  // the coroutine ends; the blocking get() below sees to that.
  auto exchange = [&]() -> base::Task<std::string> {
    auto c = co_await dial(base::Context::Background(), "tcp", "ctl.example.test:443");
    if (!c) co_return c.error().message();
    if ((*c)->get_executor() != asio::any_io_executor(strand)) co_return "the stream is not on the dialler's strand";
    // Connection: close makes the server end the stream after its answer, and that end is what
    // stops the read loop.
    const std::string req = "GET /ctrl/v1/key HTTP/1.1\r\nHost: ctl.example.test\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(**c, asio::buffer(req), asio::use_awaitable);
    if (!strand.running_in_this_thread()) ++off_strand;
    std::string got;
    char buf[512];
    for (;;) {
      // The error comes back as a value instead of an exception, and the bytes read are kept
      // before it is looked at, so the last piece is not lost.
      auto [ec, n] = co_await (*c)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (!strand.running_in_this_thread()) ++off_strand;
      got.append(buf, n);
      if (ec) break;
    }
    // Only the status line is returned. If no line end arrived, find gives npos and the whole text
    // comes back, which makes a failure readable.
    co_return got.substr(0, got.find("\r\n"));
  };
  auto answer = asio::co_spawn(strand, exchange(), asio::use_future).get();
  EXPECT_EQ(answer, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(off_strand, 0);
  (*g)->close();
  // The agent may keep its dial function beyond the close, so a late dial must fail with the
  // listener's error and not hang.
  auto after = rig.loop.Run(dial(base::Context::Background(), "tcp", "x:1"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(http::kListenerClosed));
}

// Closing the listener ends the agent's ends it handed out, also when the
// read that ends there destroys its stream at once (as a reader that gives
// up on a connection does).
TEST(GatewayTest, ClosingTheListenerEndsAReaderThatDropsItsStream) {
  base::testutil::IoLoop loop;
  memListener l;
  // The far end stays open: only the listener's close ends the read.
  std::optional<http::Conn> far;
  // Keeping the far end here stops it from closing by itself, which would end the read for the
  // wrong reason.
  l.Accept([&](base::Result<http::Conn> c) {
    if (c) far = std::move(*c);
  });
  auto strand = asio::make_strand(loop.io);
  // The completion handler shares this holder, so it can destroy the stream even though the
  // coroutine that dialled it has long returned.
  auto held = std::make_shared<http::ByteStreamPtr>();
  std::promise<boost::system::error_code> ended;
  auto dialled = asio::co_spawn(
                     strand,
                     [&]() -> base::Task<bool> {
                       auto c = co_await l.dial(base::Context::Background(), "tcp", "x:1");
                       if (!c) co_return false;
                       *held = std::move(*c);
                       // The read is still pending when the coroutine returns, so its buffer
                       // cannot live in the coroutine's frame.
                       static char buf[16];
                       (*held)->AsyncReadSome(asio::buffer(buf), [held, &ended](boost::system::error_code ec, std::size_t) {
                         // Destroys the stream from within the completion of its own read, the
                         // case under test. The promise is set only afterwards, so the test goes
                         // on once the stream is gone.
                         held->reset();
                         ended.set_value(ec);
                       });
                       co_return true;
                     }(),
                     asio::use_future)
                     .get();
  ASSERT_TRUE(dialled);
  ASSERT_TRUE(far);
  l.Close();
  auto f = ended.get_future();
  // The wait is bounded, so that a read which never completes fails the test and does not hang it.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "the close of the agent's end never completed its read";
  EXPECT_EQ(f.get(), asio::error::operation_aborted);
  std::promise<void> dropped;
  // The far end is released on the strand of the dialled stream. The wait below is needed because
  // the lambda refers to locals of this test.
  asio::post(strand, [&] {
    far.reset();
    dropped.set_value();
  });
  dropped.get_future().get();
}

TEST(GatewayTest, SupervisionFollowsTheRecordAndThePublicURL) {
  GatewayRig rig;
  auto g = rig.Start(rig.Options());
  ASSERT_TRUE(g) << g.error().message();
  ScriptedAgent& a = *rig.agent;
  ASSERT_TRUE(rig.installed);

  // At once: not enrolled, so a login under the public URL.
  ASSERT_TRUE(a.loginCalls.WaitFor(1, 10s));
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.logins[0].Server, "https://ctl.example.test");
    // The first token issued, so the login asked for exactly one.
    EXPECT_EQ(a.logins[0].NodeToken, "tok-1");
    EXPECT_EQ(a.logins[0].AuthKey, "");
  }
  // Enrolled under this record and URL: the ticks change nothing.
  {
    std::lock_guard lock(rig.mu);
    rig.record.Status = "active";
  }
  rig.NextTick();
  ASSERT_TRUE(rig.ensures.WaitFor(3, 10s));  // start, first sync, tick
  // A login under way: nothing either.
  rig.SetStatus("logging_in", "", std::nullopt);
  rig.NextTick();
  ASSERT_TRUE(rig.ensures.WaitFor(4, 10s));
  // Still the login from the start: neither the tick while enrolled nor the one during a login
  // added another.
  EXPECT_EQ(a.loginCalls.Load(), 1u);

  // A new public URL, told by three events in a row: the first one's sync
  // logs in with the new URL and a fresh token; the two that come while it
  // runs are taken as one sync more, which finds nothing to do.
  rig.SetStatus("running", "https://ctl.example.test", "gw-1");
  {
    std::lock_guard lock(rig.mu);
    rig.url = "https://new.example.test";
  }
  // The supervisor must be idle here, so that the first event starts a sync of its own and does
  // not fall into one already running.
  ASSERT_TRUE(rig.clock.WaitArmedTimers(2, 10s));
  std::promise<void> release;
  {
    std::lock_guard lock(rig.mu);
    rig.ensure_gate = release.get_future().share();
  }
  // With synced at 4, the first event's read makes 5 and waits at the gate. The two events that
  // follow share one more sync, which makes 6; a sync for each would make 7.
  const std::size_t synced = rig.ensures.Load();
  rig.kick();
  // Proves that the first sync is under way before the other two events are sent.
  ASSERT_TRUE(rig.ensures.WaitFor(synced + 1, 10s));
  rig.kick();
  rig.kick();
  release.set_value();
  ASSERT_TRUE(a.loginCalls.WaitFor(2, 10s));
  ASSERT_TRUE(rig.ensures.WaitFor(synced + 2, 10s));
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.logins[1].Server, "https://new.example.test");
    EXPECT_EQ(a.logins[1].NodeToken, "tok-2");
  }
  // Idle again once its tick is armed.
  ASSERT_TRUE(rig.clock.WaitArmedTimers(2, 10s));
  // Checked only after the next tick is armed, when a third sync would already have shown in the
  // count.
  EXPECT_EQ(rig.ensures.Load(), synced + 2);
  EXPECT_EQ(a.loginCalls.Load(), 2u);

  // A failed login is logged and tried again at the next tick.
  a.login = [](const localapi::LoginRequest&) { return base::Fail("register: refused"); };
  rig.SetStatus("needs_login", "", std::nullopt);
  rig.NextTick();
  ASSERT_TRUE(a.loginCalls.WaitFor(3, 10s));
  rig.NextTick();
  ASSERT_TRUE(a.loginCalls.WaitFor(4, 10s));
  // The fourth login may have been called but not yet logged, so only the third one's line is
  // certain.
  EXPECT_GE(rig.Logged("built-in gateway: enrollment"), 1u);
  // One line for each login that succeeded, under the first URL and under the new one; the failed
  // ones add none.
  EXPECT_EQ(rig.Logged("built-in gateway enrolled"), 2u);

  // A disabled record is never enrolled again.
  {
    std::lock_guard lock(rig.mu);
    rig.record.Status = "disabled";
  }
  const std::size_t before = rig.ensures.Load();
  rig.NextTick();
  ASSERT_TRUE(rig.ensures.WaitFor(before + 1, 10s));
  // The armed tick shows that the sync has finished, so a login it might have made would be in the
  // count below.
  ASSERT_TRUE(rig.clock.WaitArmedTimers(2, 10s));
  EXPECT_EQ(a.loginCalls.Load(), 4u);

  // The copy stands for an event source that still holds the callback after the gateway has
  // closed, and later after the test has dropped its reference. Calling it must be harmless both
  // times.
  auto kick = rig.kick;
  (*g)->close();
  EXPECT_EQ(a.closed.Load(), 1u);
  kick();  // after close: nothing
  g->reset();
  kick();
}

TEST(GatewayTest, RelayPathsAndHooks) {
  GatewayRig rig;
  std::shared_ptr<builtinGateway> running;
  // The handler asks for the gateway at each request, so the same handler answers 404 while there
  // is none and relays once it is set.
  auto relay = serveRelay([&] { return running; });
  auto get = [&] {
    http::Request r("GET", "/relay");
    http::Recorder w;
    http::ServeRecorded(relay, r, w);
    return std::pair{w.status(), w.body()};
  };
  EXPECT_EQ(get(), (std::pair<int, std::string>{404, "404 page not found\n"}));

  auto g = rig.Start(rig.Options());
  ASSERT_TRUE(g);
  running = *g;
  rig.agent->relay = [](http::ResponseWriter& w, http::Request&) { w.Write("relayed"); };
  EXPECT_EQ(get(), (std::pair<int, std::string>{200, "relayed"}));
  rig.agent->relay = nullptr;
  EXPECT_EQ(get().first, 404);

  // The pinger asks the organisation's entry stack.
  const struct {
    localapi::PingResult answer;
    std::string endpoint, relay;
  } pings[] = {
      {{.Endpoint = "198.51.100.7:41641", .Latency = 3ms}, "198.51.100.7:41641", ""},
      {{.Relay = 901, .RelayName = "home", .Latency = 3ms}, "", "home"},
      {{.Relay = 901, .Latency = 3ms}, "", "901"},
  };
  for (const auto& p : pings) {
    std::string asked;
    // This hook refers to locals of one loop pass. The next pass replaces it and the line after
    // the loop clears it, so it is not called once they are gone.
    rig.agent->ping = [&](const std::string& key, netip::Addr) -> base::Result<localapi::PingResult> {
      asked = key;
      return p.answer;
    };
    auto got = rig.pinger(base::Context::Background(), "org-1", "100.64.0.9");
    ASSERT_TRUE(got) << got.error().message();
    // The stack's key is the word entry, a colon and the organisation's id.
    EXPECT_EQ(asked, "entry:org-1");
    EXPECT_EQ(got->Endpoint, p.endpoint);
    EXPECT_EQ(got->Relay, p.relay);
    EXPECT_EQ(got->Latency, 3ms);
  }
  rig.agent->ping = nullptr;
  EXPECT_EQ(rig.pinger(base::Context::Background(), "org-1", "100.64.0.9").error().message(),
            "the stack is not running");

  // The dialler: no address known, then the entry stack's dial.
  auto none = rig.dialer(base::Context::Background(), "org-1", "res-1", 443);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoReach);
  rig.target = *netip::AddrPort::Parse("10.1.2.3:443");
  std::string dialled;
  // The key and address are taken by value because this is a coroutine: its frame then holds its
  // own copies and not references to the caller's arguments.
  rig.agent->dial = [&](base::Context, std::string key, netip::AddrPort dst)
      -> base::Task<base::Result<http::ByteStreamPtr>> {
    dialled = key + " " + dst.ToString();
    co_return base::Fail("no route through the network");
  };
  auto through = rig.dialer(base::Context::Background(), "org-1", "res-1", 443);
  // A failing dial is enough here: the test needs the key and address that reached the stack, and
  // the stack's error passed on unchanged.
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), "no route through the network");
  EXPECT_EQ(dialled, "entry:org-1 10.1.2.3:443");
  (*g)->close();
}

// The HTTPS port with the gateway running: openssl's client sees whose
// certificate answers each name; connections that send no hello are
// closed.
TEST(GatewayTest, RoutingByServerName) {
  GatewayRig rig;
  // The three certificates differ in their subject, so the subject a client sees tells which
  // server and which certificate answered.
  auto self_signed = http::testing::SelfSigned(rig.dir.str() + "/self", "self-signed");
  auto public_cert = http::testing::SelfSigned(rig.dir.str() + "/public", "public");
  auto entry_cert = http::testing::SelfSigned(rig.dir.str() + "/entry", "entry");
  ASSERT_TRUE(self_signed && public_cert && entry_cert);
  http::TlsServerOptions to;
  to.default_certificate = *self_signed;
  // A null certificate is not an error: the default one is then used, which is why unknown names
  // see the self-signed subject.
  to.select = [&](const http::ClientHello& h) -> base::Result<std::shared_ptr<const http::Certificate>> {
    if (h.server_name == "ctl.example.test") return *public_cert;
    return std::shared_ptr<const http::Certificate>();
  };
  http::ServerOptions so;
  so.tls = *http::TlsContext::NewServer(to);
  so.handler = http::Plain([](http::ResponseWriter& w, http::Request&) { w.Write("front"); });
  http::Server front(rig.loop.io, so);
  http::ServerOptions eo;
  eo.tls = *http::TlsContext::NewServer({.default_certificate = *entry_cert});
  eo.handler = http::Plain([](http::ResponseWriter& w, http::Request&) { w.Write("entry"); });
  http::Server entry(rig.loop.io, eo);

  auto g = rig.Start(rig.Options());
  ASSERT_TRUE(g);
  std::mutex offered_mu;
  std::vector<std::string> offered;  // the names offered to the entry proxy
  rig.agent->entryConn = [&](std::string_view name, http::Conn& c) {
    {
      std::lock_guard lock(offered_mu);
      offered.emplace_back(name);
    }
    // The connection is moved only after the name matches. A refused one is left untouched, so the
    // front server can still serve it.
    if (name != "app.example.test") return false;
    entry.ServeConn(std::move(c));
    return true;
  };
  auto t = std::make_shared<tunnels>();
  auto tcp = http::ListenTcp(rig.loop.io, "127.0.0.1:0");
  ASSERT_TRUE(tcp);
  std::shared_ptr<builtinGateway> gw = *g;
  auto merged = mergedListener(std::move(*tcp), t, base::Context::Background(), [gw] { return gw; });
  // Read before the listener moves into the server; it carries the real port that the system chose
  // for port 0.
  const std::string addr = merged->Addr();
  front.Serve(std::move(merged), nullptr);

  // No name, localhost and the public host belong to the server itself. The app name is taken by
  // the entry proxy, while the other name is offered there, refused, and falls back to the front.
  const struct {
    std::string name, subject;
  } cases[] = {
      {"", "self-signed"},
      {"localhost", "self-signed"},
      {"ctl.example.test", "public"},
      {"app.example.test", "entry"},
      {"other.example.test", "self-signed"},
  };
  auto hello = [&](const std::string& name) {
    const std::string sni = name.empty() ? "-noservername" : "-servername " + name;
    auto out = testutil::Sh(fmt::format("openssl s_client -connect {} {} </dev/null 2>/dev/null | grep '^subject='",
                                        addr, sni));
    std::string subject = out.out;
    // Some openssl builds print CN = public and others CN=public; without spaces both compare
    // alike.
    std::erase(subject, ' ');
    return subject;
  };
  for (const auto& c : cases) {
    const std::string subject = hello(c.name);
    // The line end in the pattern makes the whole name match, not just its beginning.
    EXPECT_NE(subject.find("CN=" + c.subject + "\n"), std::string::npos) << c.name << ": " << subject;
  }
  {
    std::lock_guard lock(offered_mu);
    // Only names that are not the server's own reach the entry proxy, so the other three cases
    // leave no trace here.
    EXPECT_EQ(offered, (std::vector<std::string>{"app.example.test", "other.example.test"}));
    offered.clear();
  }
  // The server's own name follows the public URL.
  {
    std::lock_guard lock(rig.mu);
    rig.url = "https://new.example.test";
  }
  // The subjects do not matter this time, only the offers: the old public name has become a
  // foreign one, and the new name must not be offered.
  hello("ctl.example.test");
  hello("new.example.test");
  {
    std::lock_guard lock(offered_mu);
    EXPECT_EQ(offered, std::vector<std::string>{"ctl.example.test"});
  }

  // Plain text is closed once the hello fails; a silent client when the
  // peek's 10 s are over (virtual time).
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto connect_to = [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  // True for an orderly end, where read gives 0, and for an error such as a reset; false only if
  // the server sent a byte.
  auto ended = [](int fd) {
    char c;
    const ssize_t n = read(fd, &c, 1);  // blocks until the server closes
    close(fd);
    return n == 0 || n < 0;
  };
  int plain = connect_to();
  ASSERT_EQ(write(plain, "GET / HTTP/1.0\r\n\r\n", 18), 18);
  EXPECT_TRUE(ended(plain));
  // Taken before the silent client connects, so that one timer more can only be the limit on its
  // hello.
  const std::size_t armed = rig.clock.ArmedTimers();
  int silent = connect_to();
  // Advancing earlier would start the limit from the later time, and the blocking read below would
  // then never return.
  ASSERT_TRUE(rig.clock.WaitArmedTimers(armed + 1, 10s));
  rig.clock.Advance(tlspeek::kPeekTimeout);
  EXPECT_TRUE(ended(silent));

  front.Close();
  t->close();
  gw->close();
}

// Beyond 4,096 hellos being read, a new connection is closed at once.
TEST(GatewayTest, PeeksAreBounded) {
  GatewayRig rig;
  auto g = rig.Start(rig.Options());
  ASSERT_TRUE(g);
  auto strand = asio::make_strand(rig.loop.io);
  std::vector<http::ByteStreamPtr> held;
  std::atomic<int> delivered{0};
  // The loop runs kMaxPeeks + 1 times: with a limit of 4,096 that is 4,097 connections, of which
  // the last is one too many.
  for (std::size_t i = 0; i <= kMaxPeeks; ++i) {
    auto [mine, theirs] = http::MakePipe(strand);
    http::Conn c;
    c.stream = std::move(theirs);
    (*g)->route(std::move(c), [&](std::optional<http::Conn>) { ++delivered; });
    // Our ends are kept open and silent so that each hello stays unread and holds its place.
    // Dropping one would free a place for the last connection.
    held.push_back(std::move(mine));
  }
  base::testutil::IoLoop& loop = rig.loop;
  auto last_ended = asio::co_spawn(
      strand,
      [&]() -> http::Task<bool> {
        char c;
        // The refused connection shows as a plain end of stream at our side.
        auto [ec, n] = co_await held.back()->async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
        co_return ec == asio::error::eof;
      },
      asio::use_future);
  ASSERT_EQ(last_ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(last_ended.get());
  // Neither the waiting connections nor the refused one may reach the callback, not even as an
  // empty value.
  EXPECT_EQ(delivered.load(), 0);
  (void)loop;
  // The others end with their streams.
  asio::post(strand, [h = std::move(held)]() mutable { h.clear(); });
  // The virtual clock has not moved, so the peeks end because their streams closed and not because
  // their time ran out; the 20 s only bound the real wait.
  EXPECT_TRUE((*g)->peeks().WaitFor(0, 20s));
  (*g)->close();
}

}  // namespace
}  // namespace kestramar::server
