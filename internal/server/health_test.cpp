// Resource health checks: probes by mode against loopback services, an
// organisation's bounds, and passes over many organisations in virtual
// time.

#include "internal/server/health.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <future>

#include "internal/server/scripted_agent_testing.h"
#include "internal/server/tunnel.h"
#include "platform/base/asio_context.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/wakeup.h"
#include "platform/http/dial.h"
#include "platform/http/tls_client.h"

namespace kestramar::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testutil::ScriptedAgent;

// A fixed start, so that CheckedAt and the length of a pass can be compared exactly.
const base::TimePoint kHealthT0 = base::FromUnixMillis(1'700'000'000'000);

// A loopback TCP service that treats each connection the same way.
class LoopbackService {
 public:
  // kBanner speaks first and kCloses hangs up without a byte. The other two wait for the client,
  // and of them only kPlainHTTP answers.
  enum Kind { kBanner, kSilent, kCloses, kPlainHTTP };
  LoopbackService(asio::io_context& io, Kind kind) {
    // Port 0 lets the system pick a free port, which is then read back from the listener, so
    // services of several tests do not collide.
    auto l = http::ListenTcp(io, "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::shared_ptr<http::Listener>(std::move(*l));
    addr_ = listener_->Addr();
    Loop(listener_, kind);
  }
  ~LoopbackService() { listener_->Close(); }
  netip::AddrPort Addr() const { return *netip::AddrPort::Parse(addr_); }

 private:
  static void Loop(std::shared_ptr<http::Listener> l, Kind kind) {
    l->Accept([l, kind](base::Result<http::Conn> c) {
      // A failed accept ends the loop, because nothing arms the next one.
      if (!c) return;
      auto s = std::shared_ptr<http::ByteStream>(std::move(c->stream));
      // Serve takes its own shared pointer by value, so the stream lives as long as its coroutine
      // and not just as long as this handler.
      asio::co_spawn(s->get_executor(), Serve(s, kind), asio::detached);
      Loop(l, kind);
    });
  }
  static http::Task<void> Serve(std::shared_ptr<http::ByteStream> s, Kind kind) {
    auto token = asio::as_tuple(asio::use_awaitable);
    if (kind == kBanner) {
      // asio::buffer only points at the text, so the string has to live in the coroutine frame
      // until the write has ended.
      const std::string banner = "SSH-2.0-test\r\n";
      co_await asio::async_write(*s, asio::buffer(banner), token);
    }
    if (kind == kCloses) {
      s->Close();
      co_return;
    }
    // On an https probe these first bytes are the client's TLS greeting. The plain HTTP reply is
    // no valid answer to it, so the handshake fails and the probe reports "refused".
    char buf[512];
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), token);
    if (kind == kPlainHTTP && !ec) {
      const std::string reply = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(*s, asio::buffer(reply), token);
      s->Close();
      co_return;
    }
    // Held open (silent) until the peer goes.
    while (!ec) std::tie(ec, n) = co_await s->async_read_some(asio::buffer(buf), token);
  }
  std::shared_ptr<http::Listener> listener_;
  std::string addr_;
};

// The checker's surroundings: a scripted agent whose running entry stacks
// dial loopback, targets per organisation, and the stored results.
struct HealthRig {
  base::testutil::IoLoop loop;
  base::ManualClock clock{kHealthT0};
  ScriptedAgent agent;
  // Guards `targets` and `stored`, which the checker's callbacks use on the loop while the test
  // body reads or changes them.
  std::mutex mu;
  std::map<std::string, std::vector<policy::HealthTarget>> targets;  // missing: checks off
  // An entry without a value means the checker cleared the organisation; a missing entry means
  // nothing was ever stored for it.
  std::map<std::string, std::optional<core::OrgHealth>> stored;
  // Counts calls to `store`, which lets a test wait until a pass has got to a known point.
  base::WatchedCount stores;
  std::shared_ptr<base::MemoryLogSink> logs = std::make_shared<base::MemoryLogSink>();

  HealthRig() {
    agent.dial = [this](base::Context ctx, std::string key, netip::AddrPort dst)
        -> base::Task<base::Result<http::ByteStreamPtr>> {
      {
        // The lock covers the look-up only and is released before the first co_await, so it is not
        // held while the dial is suspended.
        std::lock_guard lock(agent.mu);
        // The key is "entry:" and the organisation, so dropping 6 characters turns "entry:o1" into
        // "o1".
        const bool running = std::find(agent.entry.begin(), agent.entry.end(), key.substr(6)) != agent.entry.end();
        // The text does not contain "refused", so on a live context healthReason gives "failed"
        // for it.
        if (!running) co_return base::Fail("the stack is not running");
      }
      auto dialled = http::DialTcp(asio::make_strand(loop.io), dst.ToString());
      co_return co_await base::WithContext(ctx, std::move(dialled));
    };
  }
  healthDeps Deps() {
    healthDeps d;
    d.agent = &agent;
    d.targets = [this](base::Context, std::string org) -> base::Task<base::Result<std::vector<policy::HealthTarget>>> {
      std::lock_guard lock(mu);
      auto it = targets.find(org);
      // An organisation without an entry gets an empty list, which checkOrg turns into no result
      // at all.
      co_return it == targets.end() ? std::vector<policy::HealthTarget>{} : it->second;
    };
    d.store = [this](const std::string& org, std::optional<core::OrgHealth> h) {
      std::lock_guard lock(mu);
      // The map is written before the count rises, so a test woken by `stores` finds the result in
      // place.
      stored[org] = std::move(h);
      stores.TryAdd(1 << 30);
    };
    d.clock = &clock;
    d.now = [this] { return clock.Now(); };
    d.log = base::Logger(logs, base::LogLevel::kDebug);
    d.tls = *http::TlsClientConfig::New("");
    return d;
  }
  std::future<std::optional<core::OrgHealth>> CheckOrg(const std::string& org) {
    // checkOrg takes its dependencies by reference. The closure's shared pointer keeps them alive
    // after this function has returned, until the check ends.
    auto deps = std::make_shared<healthDeps>(Deps());
    return asio::co_spawn(
        asio::make_strand(loop.io),
        [deps, org]() -> base::Task<std::optional<core::OrgHealth>> {
          co_return co_await checkOrg(base::Context::Background(), *deps, org, kHealthProbeLimit);
        },
        asio::use_future);
  }
};

policy::HealthTarget HealthTargetOf(std::string app, netip::AddrPort addr, std::string mode) {
  return policy::HealthTarget{std::move(app), addr, std::move(mode)};
}

TEST(HealthTest, ProbeOutcomesByMode) {
  struct Case {
    std::string name;
    std::optional<LoopbackService::Kind> service;  // none: a port nobody listens on
    std::string mode;
    bool stack_running;
    // Moving the clock before the probe has armed its timers would time it from the later moment,
    // and it would not end. The silent raw case needs 3: the organisation's bound, the probe's
    // limit and the silent window. The http case has no window and needs 2.
    std::size_t timers_before;  // armed before the clock moves
    std::chrono::seconds advance;
    bool reachable;
    std::string reason;
  };
  const Case cases[] = {
      {"banner", LoopbackService::kBanner, "ssh", true, 0, 0s, true, ""},
      {"silent tcp holds after the window", LoopbackService::kSilent, "raw", true, 3, 3s, true, ""},
      {"http closed unanswered", LoopbackService::kCloses, "http", true, 0, 0s, false, "refused"},
      {"plain http on https", LoopbackService::kPlainHTTP, "https", true, 0, 0s, false, "refused"},
      {"raw closed at once", LoopbackService::kCloses, "raw", true, 0, 0s, false, "refused"},
      {"no answer", LoopbackService::kSilent, "http", true, 2, 12s, false, "timeout"},
      {"dial refused", std::nullopt, "raw", true, 0, 0s, false, "refused"},
      {"no stack", LoopbackService::kSilent, "raw", false, 0, 0s, false, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthRig rig;
    // Declared after the rig, so it is destroyed first, while the io_context its listener uses
    // still exists.
    std::optional<LoopbackService> svc;
    // Used as it is when the case has no service, on the assumption that nothing listens on port
    // 1; otherwise the service's address replaces it.
    netip::AddrPort addr = *netip::AddrPort::Parse("127.0.0.1:1");
    if (c.service) {
      svc.emplace(rig.loop.io, *c.service);
      addr = svc->Addr();
    }
    rig.targets["o1"] = {HealthTargetOf("app-1", addr, c.mode)};
    if (c.stack_running) rig.agent.entry = {"o1"};
    auto result = rig.CheckOrg("o1");
    // Cases with no advance end through socket traffic or a failed dial alone, and the manual
    // clock stands still throughout.
    if (c.advance > 0s) {
      ASSERT_TRUE(rig.clock.WaitArmedTimers(c.timers_before, 10s));
      rig.clock.Advance(c.advance);
    }
    // The 20 s are real time and only a ceiling, so that a hang fails the test instead of blocking
    // it.
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    auto got = result.get();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->count("app-1"), 1u);
    const core::ResourceHealth& h = got->at("app-1");
    EXPECT_EQ(h.Reachable, c.reachable);
    EXPECT_EQ(h.Reason, c.reason);
    // CheckedAt is read after the exchange, so it shows the virtual time at which the probe ended:
    // 3 s for the silent window, 12 s for the probe limit, and the start itself elsewhere.
    EXPECT_EQ(h.CheckedAt, kHealthT0 + c.advance);
  }
}

// One target holds and the other is closed on, and either may finish last. The test therefore
// fixes the number of entries and leaves the outcome open.
TEST(HealthTest, TwoTargetsOfOneAppGiveOneResult) {
  HealthRig rig;
  LoopbackService banner(rig.loop.io, LoopbackService::kBanner);
  LoopbackService closes(rig.loop.io, LoopbackService::kCloses);
  rig.agent.entry = {"o1"};
  rig.targets["o1"] = {HealthTargetOf("app", banner.Addr(), "ssh"), HealthTargetOf("app", closes.Addr(), "http")};
  auto got = rig.CheckOrg("o1").get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(got->contains("app"));
}

// Probes that never end: 32 at once, each ends at the probe limit, and the
// organisation at twice the limit, with everything left "timeout".
TEST(HealthTest, HangingProbesEndWithTheOrganisationBound) {
  HealthRig rig;
  // Nothing notifies this, so each Wait on it ends through its context, which is how a host that
  // does not answer is played.
  base::Wakeup never(rig.loop.io.get_executor());
  rig.agent.entry = {"o1"};
  rig.agent.dial = [&](base::Context ctx, std::string, netip::AddrPort)
      -> base::Task<base::Result<http::ByteStreamPtr>> {
    auto st = co_await never.Wait(ctx);
    co_return base::Fail(st ? base::Failure("woken") : st.error());
  };
  std::vector<policy::HealthTarget> targets;
  for (int i = 0; i < 100; ++i) {
    targets.push_back(HealthTargetOf("app-" + std::to_string(i), *netip::AddrPort::Parse("10.0.0.1:80"), "raw"));
  }
  rig.targets["o1"] = targets;
  auto result = rig.CheckOrg("o1");
  // All 32 workers must have dialled before the clock moves, or a late probe would get its
  // deadline from the new time.
  ASSERT_TRUE(rig.agent.dials.WaitFor(32, 10s));
  rig.clock.Advance(12s);
  ASSERT_TRUE(rig.agent.dials.WaitFor(64, 10s));
  // This reaches 24 s, the organisation's bound. The remaining 100 - 64 = 36 targets then fail
  // without waiting, so no third advance is needed.
  rig.clock.Advance(12s);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto got = result.get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 100u);
  for (const auto& [app, h] : *got) {
    EXPECT_FALSE(h.Reachable) << app;
    EXPECT_EQ(h.Reason, "timeout") << app;
    // The first 32 probes end at 12 s and the rest at 24 s, hence an upper limit and not one exact
    // time.
    EXPECT_LE(h.CheckedAt, kHealthT0 + 24s) << app;
  }
}

TEST(HealthTest, ReasonsOfFailures) {
  base::Context live = base::Context::Background();
  // Cancelling this derived context leaves `live` untouched, so both states can be used side by
  // side.
  base::Context ended = live.WithCancel();
  ended.Cancel();
  struct Case {
    const base::Context* ctx;
    base::Failure f;
    std::string reason;
  };
  // The rows cover the order of the tests in healthReason: the text first, then the failure's
  // kind, then the state of the context, which alone makes "anything" a timeout.
  const Case cases[] = {
      {&live, base::Failure("dial tcp 10.0.0.1:80: connection refused"), "refused"},
      {&live, base::Failure("no route through the network"), "failed"},
      {&live, base::Failure::Of(kNetTimeout), "timeout"},
      {&live, base::Failure::Of(base::kDeadlineExceeded), "timeout"},
      {&ended, base::Failure("anything"), "timeout"},
  };
  for (const Case& c : cases) EXPECT_EQ(healthReason(*c.ctx, c.f), c.reason) << c.f.message();
  EXPECT_EQ(closedOr(live, base::Failure("End of file")).message(), "connection refused: closed on connect");
  EXPECT_TRUE(closedOr(live, base::Failure::Of(kNetTimeout)).Is(kNetTimeout));
  // On an ended context the original text passes through, so that the failure is not taken for a
  // refusal.
  EXPECT_EQ(closedOr(ended, base::Failure("End of file")).message(), "End of file");
}

// Runs checkHealth on the rig until the test ends.
struct RunningChecker {
  RunningChecker(HealthRig& rig, std::chrono::seconds period,
                 std::chrono::seconds limit = kHealthProbeLimit)
      : rig_(rig) {
    auto deps = std::make_shared<healthDeps>(rig.Deps());
    ended_ = asio::co_spawn(
        asio::make_strand(rig.loop.io),
        [deps, ctx = ctx_, period, limit]() -> base::Task<void> {
          co_await checkHealth(ctx, *deps, period, limit);
        },
        asio::use_future);
  }
  // The checker's callbacks use the rig by reference, so the coroutine has to end before the rig
  // goes. Tests keep to this by declaring the checker after the rig and after whatever their own
  // callbacks capture.
  ~RunningChecker() {
    ctx_.Cancel();
    EXPECT_EQ(ended_.wait_for(20s), std::future_status::ready);
  }
  HealthRig& rig_;
  // The default initialiser runs before the constructor's body, so the context is ready when the
  // coroutine's closure copies it.
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::future<void> ended_;
};

TEST(HealthTest, PassesClearOrganisationsThatStopOrTurnChecksOff) {
  HealthRig rig;
  LoopbackService banner(rig.loop.io, LoopbackService::kBanner);
  rig.agent.entry = {"a", "b"};
  rig.targets["a"] = {HealthTargetOf("app-a", banner.Addr(), "ssh")};
  rig.targets["b"] = {HealthTargetOf("app-b", banner.Addr(), "ssh")};
  RunningChecker checker(rig, 60s);
  // Two stores, one for each organisation, mean that the first pass has delivered all its results.
  ASSERT_TRUE(rig.stores.WaitFor(2, 10s));
  {
    std::lock_guard lock(rig.mu);
    ASSERT_TRUE(rig.stored["a"] && rig.stored["b"]);
    EXPECT_TRUE(rig.stored["a"]->at("app-a").Reachable);
    rig.targets.erase("b");  // checks switched off
  }
  {
    std::lock_guard lock(rig.agent.mu);
    rig.agent.entry = {"b"};  // a's stack stopped
  }
  // If the clock moved before the first pass read its end time, that pass would seem to end at 60
  // s, the next tick would be 60 / 60 + 1 = 2, and the second pass would come only at 120 s.
  ASSERT_TRUE(rig.clock.WaitArmedTimers(1, 10s));
  rig.clock.Advance(60s);
  // The second pass adds two stores to the first two: one clears "a", which left the running list,
  // and one clears "b", which still runs but has no targets.
  ASSERT_TRUE(rig.stores.WaitFor(4, 10s));
  std::lock_guard lock(rig.mu);
  EXPECT_FALSE(rig.stored["a"].has_value());
  EXPECT_FALSE(rig.stored["b"].has_value());
}

TEST(HealthTest, AtMostTheBoundOfOrganisationsAtOnce) {
  HealthRig rig;
  std::mutex gates_mu;
  std::map<std::string, std::unique_ptr<base::Wakeup>> gates;
  base::WatchedCount started;
  std::vector<std::string> orgs;
  const std::size_t bound = kHealthOrgsAtOnce;
  // The `<=` makes one organisation more than may be checked at once, so exactly one has to wait
  // for a free worker.
  for (std::size_t i = 0; i <= bound; ++i) {
    orgs.push_back(fmt::format("org-{:03}", i));
    gates[orgs.back()] = std::make_unique<base::Wakeup>(rig.loop.io.get_executor());
  }
  rig.agent.entry = orgs;
  auto deps = std::make_shared<healthDeps>(rig.Deps());
  // The check is held at the first step of checkOrg, before it has any targets, so this test needs
  // neither a dial nor an advance of the clock.
  deps->targets = [&](base::Context ctx, std::string org) -> base::Task<base::Result<std::vector<policy::HealthTarget>>> {
    started.TryAdd(1000);
    base::Wakeup* gate;
    {
      std::lock_guard lock(gates_mu);
      gate = gates.at(org).get();
    }
    base::IgnoreFailure(co_await gate->Wait(ctx), "ended with the check");
    co_return std::vector<policy::HealthTarget>{};
  };
  base::Context ctx = base::Context::Background().WithCancel();
  auto ended = asio::co_spawn(
      asio::make_strand(rig.loop.io),
      [deps, ctx]() -> base::Task<void> { co_await checkHealth(ctx, *deps, 60s, kHealthProbeLimit); },
      asio::use_future);
  ASSERT_TRUE(started.WaitFor(bound, 10s));
  // Each worker is now parked at a gate, so nothing can have been stored and the last organisation
  // must not have begun.
  EXPECT_EQ(rig.stores.Load(), 0u);
  EXPECT_EQ(started.Load(), bound);
  // Opening one gate lets that check end and store. Its worker then takes the waiting
  // organisation, which brings `started` to bound + 1.
  gates.at("org-010")->Notify();
  ASSERT_TRUE(rig.stores.WaitFor(1, 10s));
  ASSERT_TRUE(started.WaitFor(bound + 1, 10s));
  for (auto& [org, gate] : gates) gate->Notify();
  ASSERT_TRUE(rig.stores.WaitFor(bound + 1, 10s));
  ctx.Cancel();
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

// A thousand organisations of ten targets each, in virtual time, in rounds
// of the organisations checked at once: silent services pass in rounds of
// the 3 s window; hanging ones in rounds of the probe limit, which still fit
// the period at the default limit, and with a longer limit overrun it once
// and skip the ticks they missed.
TEST(HealthTest, PassesOverAThousandOrganisations) {
  struct Case {
    std::string name;
    bool hanging;
    std::chrono::seconds limit;
    std::chrono::seconds round;
    std::chrono::seconds next_pass;  // from the start
    bool warned;
  };
  const Case cases[] = {
      {"silent", false, kHealthProbeLimit, 3s, 60s, false},
      {"hanging", true, kHealthProbeLimit, kHealthProbeLimit, 60s, false},
      {"hanging past the period", true, 20s, 20s, 120s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthRig rig;
    base::WatchedCount reads;
    base::Wakeup never(rig.loop.io.get_executor());
    std::vector<std::string> orgs;
    for (int i = 0; i < 1000; ++i) orgs.push_back(fmt::format("org-{:04}", i));
    rig.agent.entry = orgs;
    for (const auto& org : orgs) {
      auto& t = rig.targets[org];
      for (int k = 0; k < 10; ++k) {
        t.push_back(HealthTargetOf("app-" + std::to_string(k), *netip::AddrPort::Parse("10.0.0.1:22"), "raw"));
      }
    }
    rig.agent.dial = [&](base::Context ctx, std::string, netip::AddrPort)
        -> base::Task<base::Result<http::ByteStreamPtr>> {
      if (c.hanging) {
        auto st = co_await never.Wait(ctx);
        co_return base::Fail(st ? base::Failure("woken") : st.error());
      }
      co_return http::ByteStreamPtr(new testutil::SilentStream(co_await asio::this_coro::executor, &reads));
    };
    RunningChecker checker(rig, 60s, c.limit);
    // A hanging probe never gets past its dial, so dials are counted there. A silent one is
    // waiting only once it reads, so reads are counted instead.
    base::WatchedCount& begun = c.hanging ? rig.agent.dials : reads;
    // Rounded up: (1000 + 255) / 256 = 4 rounds, the last with 1000 - 768 = 232 organisations.
    const std::size_t rounds = (orgs.size() + kHealthOrgsAtOnce - 1) / kHealthOrgsAtOnce;
    for (std::size_t round = 1; round <= rounds; ++round) {
      // With ten targets each, the totals to wait for are 2560, 5120 and 7680, and then 10000,
      // where the cap allows for the smaller last round.
      ASSERT_TRUE(begun.WaitFor(std::min<std::size_t>(round * kHealthOrgsAtOnce * 10, 10000), 60s)) << round;
      rig.clock.Advance(c.round);
    }
    ASSERT_TRUE(rig.stores.WaitFor(1000, 60s));
    const auto took = rig.clock.Now() - kHealthT0;
    // Four rounds take 12 s for silent services, 48 s for hanging ones, and 80 s with the 20 s
    // limit, which is past the 60 s period.
    EXPECT_EQ(took, static_cast<int>(rounds) * c.round);
    {
      std::lock_guard lock(rig.mu);
      std::size_t as_expected = 0;
      for (const auto& [org, h] : rig.stored) {
        // A cleared organisation counts as an empty map, so it would leave the total short of 1000
        // * 10.
        for (const auto& [app, r] : h.value_or(core::OrgHealth{})) {
          if (r.Reachable == !c.hanging && r.Reason == (c.hanging ? "timeout" : "")) ++as_expected;
        }
      }
      EXPECT_EQ(as_expected, 10000u);
    }
    // checkHealth asks for the entry stacks once a pass, so this count is the number of passes
    // begun.
    EXPECT_EQ(rig.agent.refCalls.Load(), 1u);
    ASSERT_TRUE(rig.clock.WaitArmedTimers(1, 10s));
    // Stops one second short of the expected tick to show that no pass starts early. After the 80
    // s pass this is 120 - 80 - 1 = 39 s, which also crosses no skipped tick that would start one.
    rig.clock.Advance(kHealthT0 + c.next_pass - rig.clock.Now() - 1s);
    EXPECT_EQ(rig.agent.refCalls.Load(), 1u);
    rig.clock.Advance(1s);
    ASSERT_TRUE(rig.agent.refCalls.WaitFor(2, 10s));
    std::size_t warnings = 0;
    for (const auto& line : rig.logs->Lines()) {
      if (line.find("longer than the period") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, c.warned ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kestramar::server
