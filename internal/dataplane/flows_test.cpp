// Connection handling over the recording mesh: what the classifiers decide
// for each flow, the bounds on proxied flows, exit targets, jump
// resolution, the engine's dials and the filter's name resolver. Virtual
// time for every limit.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <future>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/testing/recording_mesh.h"
#include "platform/base/asio_context.h"
#include "platform/base/clock.h"
#include "platform/base/testing/io_loop.h"
#include "platform/http/byte_stream.h"
#include "platform/http/runtime.h"
#include "platform/netip/literals_test.h"

namespace kestramar::dataplane {
namespace {

namespace asio = boost::asio;
using controlproto::Netmap;
using netip::Addr;
using netip::AddrPort;
using netip::Prefix;
using Kind = flowPlan::Kind;
// Real time, not the manual clock: it caps how long a wait for another thread may last before the
// check fails, and a passing test seldom uses much of it.
constexpr auto kWait = std::chrono::seconds(10);

using netip::testutil::P;
using netip::testutil::A;
using netip::testutil::AP;

controlproto::Node Peer(int n) {
  controlproto::Node p;
  controlproto::KeyBytes b{};
  b[0] = static_cast<std::uint8_t>(n);
  b[31] = 1;
  p.id = "n" + std::to_string(n);
  p.name = "peer" + std::to_string(n);
  p.nodeKey = controlproto::NodeKey::FromBytes(b);
  p.addresses = {Addr::V4(100, 64, 0, static_cast<std::uint8_t>(n))};
  p.online = true;
  return p;
}

// A gateway 100.64.0.1 with peers 7 and 8: a route 10.0.0.0/24 seen as
// 10.99.0.0/24; 10.98.0.0/24 translated to 10.5.0.0/24 for peer 7; a named
// target at 10.97.0.10; a translation to a prefix of another length; and,
// unless `exit` is false, an exit whose mapped block is 100.80.0.0/16.
Netmap GatewayMap(bool exit = true) {
  Netmap nm;
  nm.self.name = "gw";
  nm.self.addresses = {A("100.64.0.1"), A("fd7a:115c:a1e0::1")};
  nm.status.state = "active";
  nm.peers.push_back(Peer(7));
  nm.peers.push_back(Peer(8));
  nm.services.jump = controlproto::JumpService{
      .routes = {{.cidr = P("10.0.0.0/24"), .virtual_ = P("10.99.0.0/24")}},
      .translations = {{.srcs = {P("100.64.0.7/32")}, .virtual_ = P("10.98.0.0/24"), .real = P("10.5.0.0/24")},
                       {.srcs = {P("100.64.0.0/10")}, .virtual_ = P("10.97.0.10/32"), .host = "db.internal"},
                       {.srcs = {P("0.0.0.0/0")}, .virtual_ = P("10.96.0.0/24"), .real = P("10.7.0.0/16")}}};
  if (exit) nm.services.exit = controlproto::ExitService{.blocks = {P("100.80.0.0/16")}};
  return nm;
}

// One engine in netstack mode over a recording mesh, with its log captured and its time under the
// test's control. The clock is declared before the engine because the engine keeps a pointer to
// it, and members are destroyed in reverse order.
struct Gateway {
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  testing::RecordingMesh* mesh = nullptr;
  std::shared_ptr<Engine> e;
  // The same object as `e`, seen as its concrete type so that tests can call the classifiers and
  // read internal state. It owns nothing and is valid only while a reference to the engine lives.
  engine* impl = nullptr;
  // Guards `lines`, since the engine may log from its runtime's thread while the test reads.
  std::mutex linesMu;
  std::vector<std::string> lines;

  // Tests choose the remaining options and hooks; netstack mode, the clock, the log and the mesh
  // are overwritten here whatever the caller passed. A test that needs another value must change
  // it after the start, as the tunnel case does.
  explicit Gateway(Options o = {}, StartHooks hooks = {}) {
    o.Netstack = true;
    o.Hosted = true;
    o.Clock = &clock;
    o.Logf = [this](std::string_view l) {
      std::lock_guard lock(linesMu);
      lines.emplace_back(l);
    };
    hooks.newMesh = testing::RecordingFactory(mesh);
    // Zero stands for "not set by the test". The host socket count is shared by the engines of the
    // process, so a high bound of 1,048,576 keeps it from interfering with tests that hold
    // thousands of flows for the other two bounds.
    if (hooks.bounds.hostSockets == 0) hooks.bounds.hostSockets = 1 << 20;
    auto r = StartWith(NewNodeKey().privateText, std::move(o), std::move(hooks));
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor. After a failure `e` and `impl` stay null.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (r) {
      e = *r;
      impl = static_cast<engine*>(e.get());
    }
  }
  ~Gateway() {
    // `e` is null when the start failed or when a test has moved the engine out to release it
    // elsewhere. A test may also have closed the engine itself, in which case this is a second
    // Close.
    if (e) e->Close();
  }
  // Returns a copy taken under the lock, so the caller can compare it while the engine goes on
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(linesMu);
    return lines;
  }
  template <class T>
  T Run(base::Task<T> t) {
    // Runs the task on the engine's runtime and blocks the test's thread for the result. It must
    // not be called from that runtime's thread, which would wait for work it has to do itself.
    // Tests that must act while a task is pending spawn it themselves.
    return asio::co_spawn(impl->runtime->io(), std::move(t), asio::use_future).get();
  }
};

const char* Name(Kind k) {
  // Indexed by the numeric value of Kind, so the order must match the enumeration. A kind added
  // there needs its name at the same position, or later kinds print wrongly and the last reads
  // past the end.
  static const char* const names[] = {"refuse", "stack", "service", "intercept", "loopback",
                                      "translated", "named", "mapped exit", "forward"};
  return names[static_cast<int>(k)];
}

Engine::InterceptHandler NoopInterceptor() {
  return [](http::ByteStreamPtr, AddrPort, AddrPort) -> base::Task<void> { co_return; };
}

packet::ConnDialFunc NoForward() {
  return [](base::Context, std::string, std::string) -> base::Task<base::Result<packet::Conn>> {
    co_return base::Fail("not dialled in this test");
  };
}

TEST(FlowPlans, EveryRuleInItsOrder) {
  Gateway exit;
  ASSERT_TRUE(exit.e->Apply(GatewayMap()));
  exit.e->SetIntercept({AP("100.64.0.1:22")}, NoopInterceptor());
  Gateway noExit;
  ASSERT_TRUE(noExit.e->Apply(GatewayMap(false)));
  Gateway forwarding(Options{.Forward = NoForward()});
  ASSERT_TRUE(forwarding.e->Apply(GatewayMap()));
  Gateway serverSide(Options{.NoLoopbackProxy = true});
  ASSERT_TRUE(serverSide.e->Apply(GatewayMap()));
  // A kernel-TUN engine with the identity-provider tunnel, as far as the
  // classifier reads it.
  Gateway tunnel(Options{.Tunnel = NoopInterceptor()});
  ASSERT_TRUE(tunnel.e->Apply(GatewayMap()));
  // Cleared after the start, because Gateway forces netstack mode on. The cases below read the
  // option afresh when they plan, so they see the changed value although the engine runs over the
  // recording mesh.
  tunnel.impl->opts.Netstack = false;

  // Each row names the engine whose options matter to it and the plan wanted for one flow. An
  // empty target means that the plan's target is not compared.
  const struct {
    const char* name;
    Gateway& g;
    bool tcp;
    const char *src, *dst;
    Kind want;
    const char* target;
  } cases[] = {
      {"IdP address in netstack mode", exit, true, "100.64.0.1:4000", "100.100.100.101:443", Kind::kRefuse, ""},
      {"IdP address from the node", tunnel, true, "100.64.0.1:4000", "100.100.100.101:443", Kind::kService, ""},
      {"IdP address from a peer", tunnel, true, "100.64.0.7:4000", "100.100.100.101:443", Kind::kRefuse, ""},
      {"the intercept ahead of the own address", exit, true, "100.64.0.7:4000", "100.64.0.1:22", Kind::kIntercept, ""},
      {"own IPv4 address", exit, true, "100.64.0.7:4000", "100.64.0.1:80", Kind::kLoopback, "127.0.0.1:80"},
      {"own IPv6 address", exit, false, "[fd7a:115c:a1e0::7]:4000", "[fd7a:115c:a1e0::1]:53", Kind::kLoopback,
       "[::1]:53"},
      {"own address without the loopback proxy", serverSide, true, "100.64.0.7:4000", "100.64.0.1:80", Kind::kRefuse,
       ""},
      {"own address over UDP without the loopback proxy", serverSide, false, "100.64.0.7:4000", "100.64.0.1:53",
       Kind::kRefuse, ""},
      {"translation for its source", exit, true, "100.64.0.7:4000", "10.98.0.5:80", Kind::kTranslated, "10.5.0.5:80"},
      {"route's virtual prefix", exit, false, "100.64.0.8:4000", "10.99.0.5:53", Kind::kTranslated, "10.0.0.5:53"},
      {"translation mapping to no address", exit, true, "100.64.0.7:4000", "10.96.0.5:80", Kind::kRefuse, ""},
      {"named target", exit, true, "100.64.0.8:4000", "10.97.0.10:5432", Kind::kNamed, ""},
      {"jump route", exit, true, "100.64.0.8:4000", "10.0.0.9:443", Kind::kStack, ""},
      {"no exit", noExit, true, "100.64.0.8:4000", "8.8.8.8:443", Kind::kRefuse, ""},
      {"mapped exit block", exit, true, "100.64.0.8:4000", "100.80.1.1:443", Kind::kMappedExit, ""},
      {"exit without Forward", exit, false, "100.64.0.8:4000", "8.8.8.8:53", Kind::kStack, ""},
      {"exit with Forward", forwarding, true, "100.64.0.8:4000", "8.8.8.8:443", Kind::kForward, ""},
      {"loopback through the exit", forwarding, true, "100.64.0.8:4000", "127.0.0.1:22", Kind::kRefuse, ""},
      {"mapped loopback through the exit", exit, true, "100.64.0.8:4000", "[::ffff:127.0.0.2]:22", Kind::kRefuse, ""},
      {"IPv6 loopback through the exit", exit, false, "[fd7a:115c:a1e0::7]:4000", "[::1]:53", Kind::kRefuse, ""},
      {"unspecified through the exit", exit, true, "100.64.0.8:4000", "0.0.0.0:80", Kind::kRefuse, ""},
      {"0.0.0.0/8 through the exit", exit, false, "100.64.0.8:4000", "0.1.2.3:53", Kind::kRefuse, ""},
  };
  for (const auto& c : cases) {
    const flowPlan p = c.tcp ? c.g.impl->planTCP(AP(c.src), AP(c.dst)) : c.g.impl->planUDP(AP(c.src), AP(c.dst));
    // Compared by name so that a mismatch prints "loopback" or "refuse" instead of a number.
    EXPECT_STREQ(Name(p.kind), Name(c.want)) << c.name;
    if (*c.target) {
      EXPECT_EQ(p.target.ToString(), c.target) << c.name;
    }
  }
}

// The intercept table is replaced as a whole by each SetIntercept, and a null handler or an empty
// address list leaves port 22 to the loopback rule. The second half counts log lines for a
// translation that cannot map.
TEST(FlowPlans, InterceptTableAndUnmappedTranslationLog) {
  Gateway g;
  ASSERT_TRUE(g.e->Apply(GatewayMap()));
  g.e->SetIntercept({AP("100.64.0.1:22")}, nullptr);  // no handler: no table
  EXPECT_EQ(g.impl->planTCP(AP("100.64.0.7:1"), AP("100.64.0.1:22")).kind, Kind::kLoopback);
  g.e->SetIntercept({AP("100.64.0.1:22")}, NoopInterceptor());
  EXPECT_EQ(g.impl->planTCP(AP("100.64.0.7:1"), AP("100.64.0.1:22")).kind, Kind::kIntercept);
  EXPECT_EQ(g.impl->planUDP(AP("100.64.0.7:1"), AP("100.64.0.1:22")).kind, Kind::kLoopback);  // TCP only
  g.e->SetIntercept({}, NoopInterceptor());
  EXPECT_EQ(g.impl->planTCP(AP("100.64.0.7:1"), AP("100.64.0.1:22")).kind, Kind::kLoopback);

  // Refused, and logged once a minute per translation.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(g.impl->tcpHandler({AP("100.64.0.7:1"), AP("10.96.0.5:80")}).kind, ustack::TcpForward::Kind::kRefuse);
  // Another protocol and another address of the same translation, still within the minute: it adds
  // no line, so the limit belongs to the translation and not to the destination.
  EXPECT_EQ(g.impl->udpHandler({AP("100.64.0.7:1"), AP("10.96.0.6:53")}).kind, ustack::UdpForward::Kind::kRefuse);
  // The manual clock has stood still so far. Moving it a full minute is what lets the next refusal
  // be logged.
  g.clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(g.impl->tcpHandler({AP("100.64.0.7:1"), AP("10.96.0.7:80")}).kind, ustack::TcpForward::Kind::kRefuse);
  const std::string line = "jump: 10.96.0.5:80: translation maps to no address";
  EXPECT_EQ(g.Lines(), (std::vector<std::string>{line, "jump: 10.96.0.7:80: translation maps to no address"}));
}

TEST(FlowBounds, PerEngineAndPerSourceAndHostSockets) {
  Gateway a(Options{}, StartHooks{.bounds = {.perEngine = 8, .perSource = 3}});
  Gateway b(Options{}, StartHooks{.bounds = {.perEngine = 8, .perSource = 3}});
  ASSERT_TRUE(a.e->Apply(GatewayMap()));
  ASSERT_TRUE(b.e->Apply(GatewayMap()));
  // The returned forward is a temporary that dies with the expression, so a flow opened this way
  // gives its place back at once. `hold` keeps it instead.
  auto open = [](Gateway& g, const char* src) {
    return g.impl->tcpHandler({AP(src), AP("10.98.0.5:80")}).kind == ustack::TcpForward::Kind::kHandle;
  };
  std::vector<ustack::TcpForward> held;
  auto hold = [&](Gateway& g, const char* src) {
    auto f = g.impl->tcpHandler({AP(src), AP("10.99.0.5:80")});
    const bool ok = f.kind == ustack::TcpForward::Kind::kHandle;
    // Refused results are stored too. They hold no place, and the first element is still the first
    // accepted flow, which the erase below relies on.
    held.push_back(std::move(f));
    return ok;
  };
  // Three from one source, the fourth refused while a second source still
  // gets in.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(hold(a, "100.64.0.7:1"));
  EXPECT_FALSE(hold(a, "100.64.0.7:1"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(hold(a, "100.64.0.8:1"));
  EXPECT_TRUE(hold(a, "100.64.0.9:1"));
  EXPECT_TRUE(hold(a, "100.64.0.9:1"));
  // The ninth of the engine refused; another engine's go on; a flow's end
  // gives its place back.
  EXPECT_FALSE(hold(a, "100.64.0.10:1"));
  // Both engines have the same small bounds, and `a` is full at 3 + 3 + 2 = 8 flows. That `b`
  // accepts shows the count is kept per engine.
  EXPECT_TRUE(open(b, "100.64.0.7:1"));
  EXPECT_EQ(a.impl->limits().open(), 8u);
  // Destroying the forward is how a flow ends here. It frees one place, 8 to 7, which the source
  // refused a moment ago then takes.
  held.erase(held.begin());
  EXPECT_EQ(a.impl->limits().open(), 7u);
  EXPECT_TRUE(hold(a, "100.64.0.10:1"));
  // One refusal by the source's bound and one by the engine's; both go to the same counter.
  EXPECT_EQ(mesh::Read(a.mesh->metrics.proxy_refused), 2u);
  const auto lines = a.Lines();
  // The clock has not moved, so the second refusal is counted but not logged, even though it came
  // from another source and another bound.
  ASSERT_EQ(lines.size(), 1u) << "once a minute";
  EXPECT_EQ(lines[0], "proxy: 3 flows open, refusing 100.64.0.7:1 -> 10.99.0.5:80");
  held.clear();
  EXPECT_EQ(a.impl->limits().open(), 0u);

  // Host sockets are bounded across engines.
  const std::size_t before = flowLimits::hostSocketsOpen();
  Gateway c(Options{}, StartHooks{.bounds = {.hostSockets = before + 2}});
  Gateway d(Options{}, StartHooks{.bounds = {.hostSockets = before + 2}});
  ASSERT_TRUE(c.e->Apply(GatewayMap()));
  ASSERT_TRUE(d.e->Apply(GatewayMap()));
  EXPECT_TRUE(hold(c, "100.64.0.7:1"));
  EXPECT_TRUE(hold(d, "100.64.0.7:1"));
  // `c` has a single flow of its own, but with the one in `d` the two extra sockets are taken.
  EXPECT_FALSE(hold(c, "100.64.0.8:1"));
  // Ends the flows while `c` and `d` still exist. They are declared after `held`, so they would
  // otherwise be destroyed before it.
  held.clear();
  EXPECT_EQ(flowLimits::hostSocketsOpen(), before);
}

TEST(EngineLife, TheLastReferenceMayGoOnTheEnginesOwnThread) {
  Gateway g;
  // Empties the fixture's reference, so the one moved into the posted handler is the last the test
  // holds and the fixture's destructor has nothing to close.
  std::shared_ptr<Engine> e = std::move(g.e);
  auto& io = g.impl->runtime->io();
  std::promise<void> released;
  asio::post(io, [e = std::move(e), &released]() mutable {
    e->Close();
    e.reset();  // the engine and its own runtime go from the runtime's thread
    // Set after the reset has returned, so the future becomes ready only if tearing the runtime
    // down from its own thread neither blocks nor throws.
    released.set_value();
  });
  EXPECT_EQ(released.get_future().wait_for(kWait), std::future_status::ready);
}

TEST(FlowBounds, TheDefaultsAreFourThousandNinetySixAndFiveHundredTwelvePerSource) {
  Gateway a, b;
  ASSERT_TRUE(a.e->Apply(GatewayMap()));
  ASSERT_TRUE(b.e->Apply(GatewayMap()));
  std::vector<ustack::UdpForward> held;
  auto hold = [&](Gateway& g, int source) {
    // The source number is the last octet, so sources 0 to 8 are nine distinct addresses. The port
    // and the destination repeat, and the repeats still count as separate flows.
    const AddrPort src(Addr::V4(100, 64, 1, static_cast<std::uint8_t>(source)), 5000);
    held.push_back(g.impl->udpHandler({src, AP("10.99.0.5:53")}));
    return held.back().kind == ustack::UdpForward::Kind::kHandle;
  };
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(hold(a, 0));
  EXPECT_FALSE(hold(a, 0)) << "the 513th from one source";
  for (int s = 1; s < 8; ++s)
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(hold(a, s));
  // Sources 0 to 7 with 512 flows each make 8 × 512 = 4,096. Source 8 has none yet, so its refusal
  // can come only from the engine's bound.
  EXPECT_FALSE(hold(a, 8)) << "the 4,097th of the engine";
  EXPECT_TRUE(hold(b, 8)) << "another engine's flows go on";
}

TEST(ExitTarget, OnlyAValidAnswerWithinTenSeconds) {
  // `slow` marks the case that needs the clock moved before it can finish; "none" stands for an
  // empty result, whatever the cause.
  const struct {
    const char* name;
    std::function<base::Task<base::Result<Addr>>(base::Context, Addr)> resolve;
    bool slow;
    const char* want;
  } cases[] = {
      {"no resolver", nullptr, false, "none"},
      {"an answer", [](base::Context, Addr) -> base::Task<base::Result<Addr>> { co_return A("203.0.113.9"); }, false,
       "203.0.113.9:443"},
      {"a failure", [](base::Context, Addr) -> base::Task<base::Result<Addr>> { co_return base::Fail("no such"); },
       false, "none"},
      {"loopback counts as none",
       [](base::Context, Addr) -> base::Task<base::Result<Addr>> { co_return A("127.0.0.1"); }, false, "none"},
      {"ten seconds without an answer",
       [](base::Context ctx, Addr) -> base::Task<base::Result<Addr>> {
         // The sleep ends when the context does, and the resolver then returns a usable address
         // all the same. The expected "none" therefore shows that an answer after the deadline is
         // dropped.
         auto st = co_await base::Sleep(ctx, std::chrono::hours(1));
         co_return A("203.0.113.9");
       },
       true, "none"},
  };
  for (const auto& c : cases) {
    Gateway g(Options{.ExitResolve = c.resolve});
    // Spawned rather than passed to Run, because the slow case has to advance the clock while the
    // task is pending.
    auto fut = asio::co_spawn(g.impl->runtime->io(), g.impl->exitTarget(AP("100.80.1.1:443")), asio::use_future);
    if (c.slow) {
      // Both timers must be armed before the clock moves. A deadline armed after the advance would
      // lie ten seconds past the new time and would not fire.
      ASSERT_TRUE(g.clock.WaitArmedTimers(2, kWait));  // the resolver's tick and the deadline
      g.clock.Advance(std::chrono::seconds(10));
    }
    ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready) << c.name;
    const auto got = fut.get();
    EXPECT_EQ(got ? got->ToString() : "none", c.want) << c.name;
  }
}

TEST(JumpResolution, TextsOfResolveJumpAndTheDials) {
  Options o;
  o.JumpResolve = [](base::Context, std::string name) -> base::Task<base::Result<std::vector<Addr>>> {
    if (name == "db.internal") co_return std::vector<Addr>{A("192.0.2.1"), A("::ffff:10.0.0.7")};
    co_return std::vector<Addr>{A("192.0.2.1")};
  };
  Gateway g(o);
  ASSERT_TRUE(g.e->Apply(GatewayMap()));
  // A reference into the engine's current state, so no other map is applied while it is in use.
  const struct jump& j = *g.impl->current()->jump;
  auto resolve = [&](controlproto::Translation t) {
    auto r = g.Run(g.impl->resolveJump(base::Context::Background(), j, 5432, t));
    return r ? r->ToString() : r.error().message();
  };
  EXPECT_EQ(resolve({.host = "db.internal"}), "10.0.0.7:5432");
  EXPECT_EQ(resolve({.host = "elsewhere"}), "the name resolves to no address inside the gateway's routes");
  // The options set no container resolver, and this is reported before any name is looked up
  // through JumpResolve.
  EXPECT_EQ(resolve({.host = "db", .container = true}), "containers are not enabled on this gateway");

  auto dialed = [&](base::Task<base::Result<packet::Conn>> t) {
    auto r = g.Run(std::move(t));
    return r ? std::string("connected") : r.error().message();
  };
  EXPECT_EQ(dialed(g.e->DialNamed(base::Context::Background(), AP("10.99.0.5:80"))),
            "the name resolves to no address inside the gateway's routes");
  // Network names are matched whole: "tcp4" is not taken as a kind of "tcp".
  EXPECT_EQ(dialed(g.e->Dial(base::Context::Background(), "tcp4", AP("100.64.0.7:80"))),
            "unsupported network \"tcp4\"");
  EXPECT_EQ(dialed(g.e->Dial(base::Context::Background(), "sctp", AP("100.64.0.7:80"))),
            "unsupported network \"sctp\"");
}

TEST(JumpResolution, BlackholesAndHostDirectOnTheNetstackPath) {
  Gateway g;
  ASSERT_TRUE(g.e->Apply(GatewayMap()));
  base::testutil::IoLoop loop;
  // Port 0 lets the system choose a free port. Nothing accepts here, since the listen backlog
  // alone completes a connection.
  asio::ip::tcp::acceptor acc(loop.io, {asio::ip::make_address("127.0.0.1"), 0});
  const AddrPort local(A("127.0.0.1"), acc.local_endpoint().port());
  auto dial = [&](const AddrPort& to) {
    auto r = g.Run(g.e->Dial(base::Context::Background(), "tcp", to));
    return r ? std::string("connected") : r.error().message();
  };
  ASSERT_TRUE(g.e->SetExitRoutes({}, {P("127.0.0.0/8")}, true));
  EXPECT_EQ(dial(local), "blocked: the exit node is unavailable") << "the blackhole before the host";
  ASSERT_TRUE(g.e->SetExitRoutes({}, {}, true));
  EXPECT_EQ(dial(local), "connected") << "host-direct dials from the host";
  // With neither a blackhole nor host-direct the dial reaches the mesh, whose refusal text tells
  // this path apart from a failed host connection.
  ASSERT_TRUE(g.e->SetExitRoutes({}, {}, false));
  EXPECT_EQ(dial(local), "no dials in the recording mesh") << "otherwise the stack";
}

}  // namespace
}  // namespace kestramar::dataplane

namespace kestramar::dataplane {
namespace {

// A system resolver that answers from a table, fails names it lacks, and
// never answers those marked to hang (they end with their context).
struct FakeLookup {
  std::mutex mu;
  std::map<std::string, std::vector<Addr>> answers;
  // Applies to every name, not to chosen ones. Tests set it before the engine starts; lookups read
  // it under `mu`.
  bool hang = false;
  base::EventCount calls;

  // The returned function holds a plain pointer to this object, so the fake must outlive the
  // engine. Tests declare it before the Gateway for that reason.
  hostLookup Func() {
    return [this](base::Context ctx, std::string name) -> base::Task<base::Result<std::vector<Addr>>> {
      // Counted on entry, so a test can wait until a lookup has begun even when it will not
      // answer.
      calls.Add();
      bool wait;
      std::optional<std::vector<Addr>> got;
      {
        // Both values are copied out in this short scope, because the mutex must not be held
        // across the suspension below: other lookups would block on it, and the coroutine might
        // resume on another thread.
        std::lock_guard lock(mu);
        wait = hang;
        if (auto it = answers.find(name); it != answers.end()) got = it->second;
      }
      if (wait) {
        auto st = co_await base::Sleep(ctx, std::chrono::hours(1));
        // A sleep cut short passes on the context's own error; "never" would need the full hour to
        // go by.
        co_return base::Fail(st ? base::Failure("never") : st.error());
      }
      if (!got) co_return base::Fail("no such host");
      co_return *got;
    };
  }
  void Set(std::map<std::string, std::vector<Addr>> a) {
    std::lock_guard lock(mu);
    // Replaces the whole table, so an empty map makes every name fail from the next lookup on.
    answers = std::move(a);
  }
};

Netmap NamedRuleMap(std::vector<std::string> names) {
  Netmap nm = GatewayMap();
  controlproto::FilterRule r{.srcs = {P("100.64.0.0/10")}, .protos = {6}};
  // The names become destinations of one rule, all for port 5432, and reach the filter only once
  // the resolver has addresses for them.
  for (auto& n : names) r.dsts.push_back({.host = n, .first = 5432, .last = 5432});
  nm.filter.rules.push_back(std::move(r));
  return nm;
}

std::vector<Prefix> LastFilterDsts(testing::RecordingMesh& m) {
  std::lock_guard lock(m.mu);
  std::vector<Prefix> out;
  // Empty before the first filter is set, as well as when the newest one has no destinations.
  if (m.filters.empty()) return out;
  for (const auto& match : m.filters.back().matches)
    for (const auto& d : match.dsts) out.push_back(d.net);
  return out;
}

constexpr auto kWaitMs = std::chrono::milliseconds(10'000);

TEST(NameResolver, OnTheSignalThenEveryFiveMinutes) {
  FakeLookup fake;
  fake.Set({{"db.example", {A("10.0.0.9"), A("::ffff:10.0.0.7")}}});
  Gateway g(Options{}, StartHooks{.lookup = fake.Func()});
  ASSERT_TRUE(g.e->Apply(NamedRuleMap({"db.example"})));
  // Applying the map is the signal: the first round runs without the clock being moved.
  ASSERT_TRUE(g.impl->resolveRounds.WaitFor(1, kWaitMs));
  EXPECT_EQ(LastFilterDsts(*g.mesh),
            (std::vector<Prefix>{P("10.0.0.7/32"), P("10.99.0.7/32"), P("10.0.0.9/32"), P("10.99.0.9/32")}));
  const auto filters = g.mesh->Count(g.mesh->filters);

  // A failing name keeps what it had, and an unchanged result rebuilds
  // nothing.
  fake.Set({});
  // The tick is armed after a round ends. Advancing before that would leave the next tick five
  // minutes beyond the new time, and the round would not come.
  ASSERT_TRUE(g.clock.WaitArmedTimers(1, kWait));
  g.clock.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(g.impl->resolveRounds.WaitFor(2, kWaitMs));
  // Shows that the name was really looked up again, so the unchanged filter count is due to the
  // kept addresses and not to a skipped round.
  EXPECT_EQ(fake.calls.Load(), 2u);
  EXPECT_EQ(g.mesh->Count(g.mesh->filters), filters);
  EXPECT_EQ(g.impl->hosts()->at("db.example").size(), 2u);

  // A new answer at the next tick is a new filter.
  fake.Set({{"db.example", {A("10.0.0.8")}}});
  ASSERT_TRUE(g.clock.WaitArmedTimers(1, kWait));
  g.clock.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(g.impl->resolveRounds.WaitFor(3, kWaitMs));
  EXPECT_EQ(LastFilterDsts(*g.mesh), (std::vector<Prefix>{P("10.0.0.8/32"), P("10.99.0.8/32")}));
}

TEST(NameResolver, TwentySlowNamesTakeOneRoundOfTenSeconds) {
  FakeLookup fake;
  fake.hang = true;
  Gateway g(Options{}, StartHooks{.lookup = fake.Func()});
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back(fmt::format("n{:02}.example", i));
  ASSERT_TRUE(g.e->Apply(NamedRuleMap(names)));
  ASSERT_TRUE(g.clock.WaitArmedTimers(16, kWait));  // sixteen names at once (no tick during a round)
  // The timers alone do not prove that the lookups were entered, so the calls are awaited as well
  // before the exact count is read.
  ASSERT_TRUE(fake.calls.WaitFor(16, kWaitMs));
  EXPECT_EQ(fake.calls.Load(), 16u) << "no more until one ends";
  // Five seconds end the first sixteen lookups, which makes room for the other four. Those end
  // after five more: 16 + 4 names in two batches, ten seconds in all.
  g.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(fake.calls.WaitFor(20, kWaitMs));
  ASSERT_TRUE(g.clock.WaitArmedTimers(4, kWait));
  g.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(g.impl->resolveRounds.WaitFor(1, kWaitMs));
  // Names that failed and had no earlier addresses still get an entry.
  EXPECT_EQ(g.impl->hosts()->size(), 20u);
}

TEST(NameResolver, CloseEndsTheLoopWhileLookupsArePending) {
  FakeLookup fake;
  fake.hang = true;
  Gateway g(Options{}, StartHooks{.lookup = fake.Func()});
  ASSERT_TRUE(g.e->Apply(NamedRuleMap({"slow.example"})));
  ASSERT_TRUE(fake.calls.WaitFor(1, kWaitMs));
  // The clock is not moved in this test, so neither the lookup's deadline nor its sleep can expire
  // and only Close can end the wait.
  g.e->Close();
  // A round cut off by Close is not counted as done.
  EXPECT_EQ(g.impl->resolveRounds.Load(), 0u);
}

// A stream of ours and the test's socket at its far end.
struct StreamPair {
  base::testutil::IoLoop loop;
  // Never run: it serves the blocking accept, read and write calls of the test's side, while
  // `loop` drives the stream handed to the engine.
  asio::io_context plain;
  std::pair<http::ByteStreamPtr, asio::ip::tcp::socket> Make() {
    asio::ip::tcp::acceptor acc(plain, {asio::ip::make_address("127.0.0.1"), 0});
    // The dial finishes before anything accepts, because the system completes the connection in
    // the listen backlog. That is why both ends can be made from one thread.
    auto s = loop.Run(http::DialTcp(asio::make_strand(loop.io), "127.0.0.1:" + std::to_string(acc.local_endpoint().port())));
    EXPECT_TRUE(s);
    return {std::move(*s), acc.accept()};
  }
};

bool ClosedWithoutData(asio::ip::tcp::socket& s) {
  char c;
  boost::system::error_code ec;
  const std::size_t n = s.read_some(asio::buffer(&c, 1), ec);
  // An orderly end and a reset both count as closed, since either may be seen depending on how the
  // stream went down. The read blocks until the other side acts, and a single byte received makes
  // the result false.
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

TEST(FlowHandlers, FailuresCloseTheClientAndNamedFailuresAreLogged) {
  int forwards = 0;
  Options o;
  o.ExitResolve = [](base::Context, Addr) -> base::Task<base::Result<Addr>> { co_return base::Fail("unmapped"); };
  o.Forward = [&forwards](base::Context, std::string, std::string) -> base::Task<base::Result<packet::Conn>> {
    ++forwards;
    co_return base::Fail("not here");
  };
  StreamPair sp;  // outlives the engine, whose tasks used its streams
  Gateway g(o);
  Netmap nm = GatewayMap();
  nm.services.jump->translations.push_back(
      {.srcs = {P("0.0.0.0/0")}, .virtual_ = P("10.95.0.1/32"), .host = "web", .container = true, .network = "n"});
  ASSERT_TRUE(g.e->Apply(nm));
  {
    SCOPED_TRACE("a mapped exit address whose lookup fails");
    auto [conn, far] = sp.Make();
    const AddrPort src = AP("100.64.0.8:4000"), dst = AP("100.80.1.1:443");
    auto run = g.impl->tcpRun(g.impl->planTCP(src, dst), {});
    // Run returns once the flow has ended, so `forwards` can be read afterwards without a lock.
    g.Run(run(std::move(conn), src, dst));
    EXPECT_TRUE(ClosedWithoutData(far));
    EXPECT_EQ(forwards, 0) << "closed without a dial";
  }
  {
    SCOPED_TRACE("a named container target without container resolution");
    auto [conn, far] = sp.Make();
    const AddrPort src = AP("100.64.0.8:4000"), dst = AP("10.95.0.1:80");
    auto run = g.impl->tcpRun(g.impl->planTCP(src, dst), {});
    g.Run(run(std::move(conn), src, dst));
    EXPECT_TRUE(ClosedWithoutData(far));
    // The log holds this one line although two flows failed: the failed exit lookup before it
    // closed its client without logging.
    EXPECT_EQ(g.Lines(), std::vector<std::string>{"jump: 10.95.0.1:80: containers are not enabled on this gateway"});
  }
}

TEST(FlowHandlers, AnInterceptorThatHandsTheConnectionOnKeepsTheFlowOpen) {
  std::promise<http::ByteStreamPtr> handed;
  StreamPair sp;
  Gateway g;
  ASSERT_TRUE(g.e->Apply(GatewayMap()));
  g.e->SetIntercept({AP("100.64.0.1:22")}, [&handed](http::ByteStreamPtr c, AddrPort, AddrPort) -> base::Task<void> {
    handed.set_value(std::move(c));  // to another owner, returning at once
    co_return;
  });
  auto [conn, far] = sp.Make();
  const AddrPort src = AP("100.64.0.7:4000"), dst = AP("100.64.0.1:22");
  auto run = g.impl->tcpRun(g.impl->planTCP(src, dst), {});
  // Spawned, because the flow does not end when the interceptor returns. It waits for the stream
  // to be closed, and blocking on it here would keep the test from ever closing it.
  auto flow = asio::co_spawn(g.impl->runtime->io(), run(std::move(conn), src, dst), asio::use_future);
  http::ByteStreamPtr owned = handed.get_future().get();
  EXPECT_EQ(flow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  http::ByteStream* raw = owned.get();
  // The stream is closed on its own executor, where its other work runs, and not from the test's
  // thread. The raw pointer is enough because `owned` stays here until after the flow has ended.
  asio::post(raw->get_executor(), [raw] {
    raw->Close();
    raw->Close();  // a second close releases nothing more
  });
  ASSERT_EQ(flow.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(ClosedWithoutData(far));
  // The held connection goes on its own loop, and before the engine whose
  // wake-up it holds.
  std::promise<void> released;
  // Read first, because moving `owned` into the handler leaves it empty.
  auto ex = owned->get_executor();
  asio::post(ex, [o = std::move(owned), &released]() mutable {
    o.reset();
    released.set_value();
  });
  ASSERT_EQ(released.get_future().wait_for(kWait), std::future_status::ready);
}

TEST(FlowHandlers, TheOwnAddressReachesTheHostLoopbackOnTheSamePort) {
  StreamPair sp;
  Gateway g;
  ASSERT_TRUE(g.e->Apply(GatewayMap()));
  asio::ip::tcp::acceptor service(sp.plain, {asio::ip::make_address("127.0.0.1"), 0});
  const AddrPort src = AP("100.64.0.7:4000"), dst(A("100.64.0.1"), service.local_endpoint().port());
  auto [conn, far] = sp.Make();
  auto run = g.impl->tcpRun(g.impl->planTCP(src, dst), {});
  auto flow = asio::co_spawn(g.impl->runtime->io(), run(std::move(conn), src, dst), asio::use_future);
  // Blocks until the flow has dialled the service, which happens on the engine's thread.
  auto upstream = service.accept();
  asio::write(far, asio::buffer(std::string("hello")));
  char buf[5];
  asio::read(upstream, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Both directions have to end for the relay to finish: the service closes its side and the
  // client then shuts down its sending half.
  upstream.close();
  far.shutdown(asio::ip::tcp::socket::shutdown_send);
  ASSERT_EQ(flow.wait_for(kWait), std::future_status::ready);
}

}  // namespace
}  // namespace kestramar::dataplane

namespace kestramar::dataplane {
namespace {

TEST(HostLegs, KeepAliveProbesAVanishedFarEnd) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The options can be set and read back on a socket that was never connected, so no far end is
  // needed.
  ASSERT_TRUE(keepAlive(fd));
  auto get = [fd](int level, int name) {
    // Starts at a value that none of the checks expect, so a failed read cannot pass for a set
    // option.
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
    return v;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  // In seconds. With the next two values a silent far end is given up after about 120 + 4 × 30 =
  // 240 seconds without traffic.
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 120);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 4);
  ::close(fd);
}

}  // namespace
}  // namespace kestramar::dataplane
