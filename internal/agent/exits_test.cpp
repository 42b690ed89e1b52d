/*
 * Drives a real agent with a fake engine and a hand-moved clock, and checks what it does with its
 * exit plan. A test sets the effective map, applies the exits or starts the probes, then reads
 * back the engine's route calls, the pings, the log and the agent's view of liveness. The fixture
 * scripts ping results and byte counts, and moves time one probe tick at a time. Later tests go
 * through the public calls that choose an exit and report its status, and check which DNS replies
 * count as routed directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/dns.h"
#include "internal/localapi/error.h"
#include "platform/base/asio_context.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;

// Both parsers are dereferenced unchecked, so the text must be valid.
netip::Prefix ExitPrefix(std::string_view s) { return *netip::Prefix::Parse(s); }
netip::Addr ExitAddr(std::string_view s) { return *netip::Addr::Parse(s); }

// The online flag is the server's report. It decides whether an exit is alive while the agent has
// no liveness entry of its own.
controlproto::Node Exit(std::string id, std::string name, std::string addr, bool online) {
  controlproto::Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.addresses = {ExitAddr(addr)};
  n.online = online;
  return n;
}

// The result is const, so a test that needs a variation copies the map or builds a new one.
std::shared_ptr<const controlproto::Netmap> Map(controlproto::Exits exits, std::vector<controlproto::Node> peers) {
  auto m = std::make_shared<controlproto::Netmap>();
  m->status.state = "active";
  m->peers = std::move(peers);
  m->exits = std::move(exits);
  return m;
}

// Shared set-up for the exit tests. The log lines and the ping flag can be touched while the agent
// works, hence the lock and the atomic. The tick counter must stay in step with the timers the
// agent arms, so time is moved through Tick wherever it is followed by more ticks.
class ExitsTest : public AgentTest {
 protected:
  // An agent with an engine and no run: the test drives the exits itself.
  std::unique_ptr<Agent> NewExitAgent(std::chrono::nanoseconds interval = 5s) {
    Config c = MakeConfig();
    c.Netstack = true;  // no DNS listener
    c.ExitProbeInterval = interval;
    c.Logf = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    };
    auto a = NewAgent(std::move(c));
    auto e = engine.Starter(std::make_shared<testHooks>())("privkey:", {});
    Access::SetEngine(*a, *e);
    return a;
  }
  // Matches a whole line, not a part, and looks at everything logged since the last clear.
  bool Logged(std::string_view line) {
    std::lock_guard lock(logMu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  // Counts from the agent's start, so tests compare with a number taken earlier.
  int Recorded(Agent& a, std::string_view call) {
    auto calls = Access::Calls(a);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  // One probe tick: its timer armed, fired, and the next one armed.
  void Tick() {
    // The timer must be armed before the clock moves, or the advance would pass it by. With two
    // ticks done, this waits for the third timer.
    ASSERT_TRUE(counting.WaitArmed(interval, ticks + 1));
    clock.Advance(interval);
    // The next timer shows that the tick's work is done, so the caller can check its results at
    // once. A failed assertion here leaves only this function, not the test.
    ASSERT_TRUE(counting.WaitArmed(interval, ticks + 2));
    ++ticks;
  }
  void ScriptPings() {
    engine.SetPing([this](base::Context, netip::Addr addr) -> base::Task<base::Result<dataplane::PingResult>> {
      // Read at each ping, so a test can turn answers on and off without installing a new script.
      if (!pingOK) co_return base::Fail("ping timed out");
      co_return dataplane::PingResult{.Peer = "exit", .IP = addr};
    });
  }
  // The numbers are running totals, not amounts per tick: traffic shows as a rise since the last
  // check.
  void SetBytes(std::int64_t rx, std::int64_t tx) {
    engine.SetStatus({dataplane::PeerStatus{.ID = "n1", .Name = "paris", .RxBytes = rx, .TxBytes = tx}});
  }

  std::mutex logMu;
  std::vector<std::string> logs;
  // Must equal the interval given to NewExitAgent, as Tick waits for timers of exactly this
  // length.
  std::chrono::nanoseconds interval = 5s;
  // Completed ticks; it also serves as the test's clock for measuring gaps between pings.
  std::size_t ticks = 0;
  std::atomic<bool> pingOK{false};
};

// Follows one agent through a series of maps: routes set, one exit lost, an engine failure and its
// retry, and at last a map that is not active. No probes run, so the online flags decide which
// exits are alive.
TEST_F(ExitsTest, ApplyingThePlan) {
  auto a = NewExitAgent();
  // The mixed case is deliberate input: the cached name below is in lower case and must still be
  // found under this pattern.
  const controlproto::DomainRoute route{
      .id = "r1", .pattern = "*.Example.com", .exit = "n2", .failure = "block", .blocks = {ExitPrefix("100.80.0.0/16")}};
  auto up = Map({.allowed = {"n1", "n2"}, .default_ = controlproto::ExitChoice{"n1", "block", ""}, .domains = {route}},
                {Exit("n1", "paris", "100.64.0.1", true), Exit("n2", "berlin", "100.64.0.2", true)});
  // A baseline, so that calls recorded during set-up do not count.
  const int dnsBefore = Recorded(*a, "dns apply");
  Access::SetEffective(*a, up);
  Access::ApplyExits(*a);
  using Routes = testing::FakeEngine::ExitRoutes;
  // n1 carries the default routes and n2 only the route's block; nothing is blackholed.
  EXPECT_EQ(engine.ExitRouteCalls().back(),
            (Routes{{{"n1", {kDefaultRoute4, kDefaultRoute6}}, {"n2", {ExitPrefix("100.80.0.0/16")}}}, {}, true}));
  EXPECT_TRUE(Access::AllTraffic(*a));
  // allTraffic turned on: the DNS settings once, and not again while it stays.
  EXPECT_EQ(Recorded(*a, "dns apply"), dnsBefore + 1);

  // A cached answer under the pattern's suffix goes when its pick changes
  // and stays while it does not.
  dnsStub& stub = Access::DNS(*a);
  auto cache = [&] {
    dns::Message reply;
    reply.qr = true;
    reply.question.Add(dns::Question{.name = "www.example.com.", .type = dns::kTypeA, .klass = dns::kClassIN});
    // The current generation is read at the time of the store, after the apply that came before
    // it.
    stub.store(stub.generation(), "www.example.com.", dns::kTypeA, false, reply, source::srcServer, false);
  };
  cache();
  // The same map again: the picks are equal, so the cached answer must survive.
  Access::ApplyExits(*a);
  EXPECT_EQ(stub.cacheSize(), 1u);
  EXPECT_EQ(Recorded(*a, "dns apply"), dnsBefore + 1);
  // Only n2's online flag differs. The pick goes from "n2/," to "/block,", which must drop the
  // cached answer.
  auto n2down = Map(up->exits, {Exit("n1", "paris", "100.64.0.1", true), Exit("n2", "berlin", "100.64.0.2", false)});
  Access::SetEffective(*a, n2down);
  Access::ApplyExits(*a);
  EXPECT_EQ(stub.cacheSize(), 0u);
  // The block moves from n2 to the blackhole, while the default routes stay on n1.
  EXPECT_EQ(engine.ExitRouteCalls().back(),
            (Routes{{{"n1", {kDefaultRoute4, kDefaultRoute6}}}, {ExitPrefix("100.80.0.0/16")}, true}));

  // An engine failure is shown, and the next apply tries again.
  engine.SetExitRoutesFailure("device busy");
  // Two more calls are expected, the failing one and the retry, although the plan is the same both
  // times.
  const std::size_t calls = engine.ExitRouteCalls().size();
  Access::ApplyExits(*a);
  EXPECT_EQ(a->LastError(), "exit routes: device busy");
  EXPECT_TRUE(Logged("exit routes: device busy"));
  engine.SetExitRoutesFailure(std::nullopt);
  Access::ApplyExits(*a);
  EXPECT_EQ(engine.ExitRouteCalls().size(), calls + 2);

  // A map that is not active clears everything; allTraffic turned off.
  auto inactive = std::make_shared<controlproto::Netmap>(*up);
  inactive->status.state = "blocked";
  Access::SetEffective(*a, inactive);
  Access::ApplyExits(*a);
  EXPECT_EQ(engine.ExitRouteCalls().back(), Routes{});
  EXPECT_EQ(Access::Plan(*a), exitPlan{});
  // One call when all traffic went on and one when it went off; losing n2 in between caused none.
  EXPECT_EQ(Recorded(*a, "dns apply"), dnsBefore + 2);
  a->Close();
}

// Takes one exit through death and revival twice, first by pings alone and then by byte counts.
// Both deaths need three failures in a row, while one sign of life is enough to revive it.
TEST_F(ExitsTest, AnAliveExitDiesAtItsThirdFailedProbeAndTrafficOrOnePingRevivesIt) {
  auto a = NewExitAgent();
  ScriptPings();
  SetBytes(0, 0);
  // The exit starts alive by the server's flag, with no proof of its own yet.
  Access::SetEffective(*a, Map({.allowed = {"n1"}, .default_ = controlproto::ExitChoice{"n1", "block", ""}},
                               {Exit("n1", "paris", "100.64.0.1", true)}));
  Access::ApplyExits(*a);
  ASSERT_TRUE(Access::StartProbes(*a));
  // Not yet proven: pinged although the server says it is online.
  Tick();
  // Two failures are one short of kExitDeadAfter, so the exit must still be alive afterwards.
  Tick();
  EXPECT_EQ(engine.Pings(), (std::vector<netip::Addr>(2, ExitAddr("100.64.0.1"))));
  EXPECT_TRUE(Access::Live(*a)["n1"].alive);
  EXPECT_FALSE(Logged("exit n1 is down"));
  Tick();
  EXPECT_FALSE(Access::Live(*a)["n1"].alive);
  EXPECT_TRUE(Logged("exit n1 is down"));
  // Death alone changes the plan, with no new map: "block" puts both default routes in the
  // blackhole.
  EXPECT_EQ(Access::Plan(*a).blackhole, (std::vector<netip::Prefix>{kDefaultRoute4, kDefaultRoute6}));
  // The time-out is the smaller of the 5s interval and the 3s cap.
  EXPECT_EQ(counting.Armed(3s), 3u);  // each ping had the probe time-out

  pingOK = true;
  // The fourth ping is answered and undoes three failures at once.
  Tick();
  EXPECT_TRUE(Access::Live(*a)["n1"].alive);
  EXPECT_TRUE(Logged("exit n1 is up"));
  EXPECT_EQ(Access::Plan(*a).status->Active, "n1");

  // Proven and online: sent bytes make it probed, three failures kill it,
  // received bytes revive it without a ping.
  pingOK = false;
  for (int i = 1; i <= 3; ++i) {
    // Sent bytes rise by 100 a tick while received stay at 0, so each of the three ticks finds
    // traffic without an answer.
    SetBytes(0, 100 * i);
    Tick();
  }
  EXPECT_FALSE(Access::Live(*a)["n1"].alive);
  const std::size_t pinged = engine.Pings().size();
  // Three failures, the one success and three more failures.
  EXPECT_EQ(pinged, 7u);
  {
    std::lock_guard lock(logMu);
    // The first revival logged the same line, which would satisfy the check below.
    logs.clear();
  }
  // Received goes from 0 to 50 and sent stays at 300. Pings still fail, so only the traffic can
  // revive it.
  SetBytes(50, 300);
  Tick();
  EXPECT_TRUE(Access::Live(*a)["n1"].alive);
  EXPECT_TRUE(Logged("exit n1 is up"));
  SetBytes(80, 300);  // still receiving: never pinged
  Tick();
  Tick();  // nothing sent, nothing received: not pinged while online
  EXPECT_EQ(engine.Pings().size(), pinged);
  SetBytes(80, 400);  // sent without an answer: pinged
  Tick();
  // Sent rose from 300 to 400 with nothing received, which brings exactly one ping.
  EXPECT_EQ(engine.Pings().size(), pinged + 1);
  a->Close();
}

// Measures in ticks how often a dead exit is pinged, first while the server reports it offline,
// then online, and ends with the exit no longer in use.
TEST_F(ExitsTest, ADeadExitReportedOfflineIsPingedWithGrowingGaps) {
  auto a = NewExitAgent();
  ScriptPings();
  // n2 is allowed but neither the choice nor a failover, so the pings counted below go to n1.
  auto offline = Map({.allowed = {"n1", "n2"}, .default_ = controlproto::ExitChoice{"n1", "block", ""}},
                     {Exit("n1", "paris", "100.64.0.1", false), Exit("n2", "berlin", "100.64.0.2", true)});
  Access::SetEffective(*a, offline);
  ASSERT_TRUE(Access::StartProbes(*a));
  // Received bytes alone make the exit alive, against the server's offline flag.
  SetBytes(10, 0);
  Tick();  // alive and proven by its traffic
  ASSERT_TRUE(Access::Live(*a)["n1"].alive);
  EXPECT_TRUE(Logged("exit n1 is up"));
  for (int i = 0; i < 3; ++i) Tick();  // offline and silent: probed, and dead at the third
  ASSERT_FALSE(Access::Live(*a)["n1"].alive);
  // The gaps are counted from the tick at which the exit died.
  const std::size_t died = ticks;
  std::vector<std::size_t> pingedAt;
  // 43 is the tick of the sixth expected ping, far enough to see the longest gap twice.
  for (std::size_t pings = engine.Pings().size(); ticks < died + 43;) {
    Tick();
    // At most one ping is due in a tick, so a changed count marks this tick as one with a ping.
    if (engine.Pings().size() != pings) pingedAt.push_back(ticks - died);
    pings = engine.Pings().size();
  }
  // The gaps are 2, 3, 5, 9, 12 and 12 ticks, so 1, 2, 4, 8, 11 and 11 ticks are skipped. The skip
  // doubles until kExitMaxSkip holds it at 11.
  EXPECT_EQ(pingedAt, (std::vector<std::size_t>{2, 5, 10, 19, 31, 43}));

  // Reported online, it is pinged at every tick.
  auto online = Map(offline->exits, {Exit("n1", "paris", "100.64.0.1", true)});
  Access::SetEffective(*a, online);
  const std::size_t before = engine.Pings().size();
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(engine.Pings().size(), before + 3);

  // No longer used: its entry goes and the server's flag decides.
  auto other = Map({.allowed = {"n1", "n2"}, .default_ = controlproto::ExitChoice{"n2", "block", ""}},
                   {Exit("n1", "paris", "100.64.0.1", true)});
  Access::SetEffective(*a, other);
  engine.SetStatus({});
  Tick();
  EXPECT_FALSE(Access::Live(*a).contains("n1"));
  EXPECT_TRUE(Logged("exit n1 is up"));
  a->Close();
}

// Closes the agent while a ping hangs and checks that Close waits for it. The ping's function
// holds references to locals of this test, so it must not outlive Close.
TEST_F(ExitsTest, CloseDuringATicksPingsReturnsOnceTheyEnded) {
  auto a = NewExitAgent();
  std::promise<void> started;
  std::atomic<bool> ended{false};
  engine.SetPing([&](base::Context ctx, netip::Addr) -> base::Task<base::Result<dataplane::PingResult>> {
    // A promise can be set once, so the test may start just one ping.
    started.set_value();
    // The clock is not moved again, so the sleep ends through its cancelled context.
    base::IgnoreFailure(co_await base::Sleep(ctx, 1h), "ends with the run");
    ended = true;
    co_return base::Fail("ping: canceled");
  });
  Access::SetEffective(*a, Map({.allowed = {"n1"}, .default_ = controlproto::ExitChoice{"n1", "block", ""}},
                               {Exit("n1", "paris", "100.64.0.1", true)}));
  ASSERT_TRUE(Access::StartProbes(*a));
  // Tick does not fit here: it would wait for the following timer, and this test has to stop in
  // the middle of a tick.
  ASSERT_TRUE(counting.WaitArmed(interval, 1));
  clock.Advance(interval);
  // Bounded in real time, so a ping that does not start fails the test instead of hanging it.
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  a->Close();
  // Read right after Close with no further wait, so it holds only if Close returned after the ping
  // ended.
  EXPECT_TRUE(ended);
}

// Checks how SetInternet turns a name, an id or an empty text into preferences, and that the
// answer, the memory and the saved state agree.
TEST_F(ExitsTest, ChoosingAnExit) {
  struct Case {
    const char* name;
    bool withDefault;
    bool required;
    std::string ask;
    std::string code;  // of the failure; empty: success
    std::string message;
    // The full preferences expected afterwards; for a refused request they equal the starting
    // ones.
    localapi::Prefs prefs;  // after
  };
  const localapi::Prefs start{.ExitNode = "n1"};
  // Display names match in any case: "Rome" fits both n3 and n4, and the later one wins. "office"
  // finds n1 through its resource name. An empty text clears the exit, and sets the off switch
  // only where a default exists that would otherwise take over.
  const Case cases[] = {
      {"a display name in another case", true, false, "BERLIN", "", "", {.ExitNode = "n2"}},
      {"an id", true, false, "n2", "", "", {.ExitNode = "n2"}},
      {"a resource's name", true, false, "office", "", "", {.ExitNode = "n1"}},
      {"two matches: the later", true, false, "Rome", "", "", {.ExitNode = "n4"}},
      {"unknown", true, false, "Atlantis", "not_found", "no usable exit Atlantis; see kestramar internet list", start},
      {"empty with a required default", true, true, "", "bad_request",
       "your organization requires its internet exit; you can switch to another one but not turn it off", start},
      {"empty with a default", true, false, "", "", "", {.InternetOff = true}},
      {"empty without a default", false, false, "", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = NewExitAgent();
    controlproto::Exits exits{.allowed = {"n1", "n2", "n3", "n4"}, .required = c.required};
    if (c.withDefault) exits.default_ = controlproto::ExitChoice{"n1", "block", ""};
    // Copied out of the const map so that a resource can be added.
    auto m = std::make_shared<controlproto::Netmap>(*Map(exits, {Exit("n1", "paris", "100.64.0.1", true),
                                                                 Exit("n2", "berlin", "100.64.0.2", true),
                                                                 Exit("n3", "rome", "100.64.0.3", true),
                                                                 Exit("n4", "ROME", "100.64.0.4", true)}));
    m->resources = {{.id = "r1", .name = "Office", .kind = "internet", .state = "granted", .exit = "n1"}};
    Access::SetEffective(*a, m);
    Access::SetPrefs(*a, start);
    // Puts the starting preferences on disk, so a refused request can be checked against the file
    // as well.
    ASSERT_TRUE(Access::Save(*a));
    auto got = a->SetInternet(c.ask);
    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      // A failure must carry a local API error; the pointer is checked before it is read.
      const localapi::Error* e = localapi::AsError(got.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(*e, (localapi::Error{c.code, c.message}));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // Also holds for the empty requests, where both sides are empty.
      EXPECT_EQ(got->Selected, c.prefs.ExitNode);
      EXPECT_EQ(*got, a->Internet());
    }
    EXPECT_EQ(Access::State(*a).Prefs, c.prefs);
    auto saved = DecodeState(ReadAll(StatePath()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Prefs, c.prefs);
    a->Close();
    // The next case makes a new agent, which must not find this one's state.
    std::filesystem::remove_all(dir.File("node"));
  }
}

// Pins down the state after a failed save: the new exit stays in memory, but the engine is not
// told.
TEST_F(ExitsTest, AFailedSaveIsReturnedWithThePreferencesChangedAndNotApplied) {
  auto a = NewExitAgent();
  Access::SetEffective(*a, Map({.allowed = {"n1", "n2"}}, {Exit("n1", "paris", "100.64.0.1", true),
                                                           Exit("n2", "berlin", "100.64.0.2", true)}));
  // A directory that is not empty stands at the temporary path, which makes the save fail.
  std::filesystem::create_directories(StatePath() + ".tmp/blocker");
  // A direct save gives the expected message, so the test does not depend on the system's wording.
  const std::string want = Access::Save(*a).error().message();
  const std::size_t calls = engine.ExitRouteCalls().size();
  auto got = a->SetInternet("n2");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), want);
  // The failure is passed on as it is, not turned into a local API error.
  EXPECT_EQ(localapi::AsError(got.error()), nullptr);
  EXPECT_EQ(Access::State(*a).Prefs.ExitNode, "n2");
  // The count was taken after the map was set, so a call made by SetInternet would show.
  EXPECT_EQ(engine.ExitRouteCalls().size(), calls);
  std::filesystem::remove_all(StatePath() + ".tmp");
  a->Close();
}

// Without an engine or probes the status is still worked out on request, from the map and the
// server's online flags.
TEST_F(ExitsTest, TheStatusBeforeTheEngineRuns) {
  auto a = NewAgent(MakeConfig());
  // Before any map there is an empty list of nodes rather than an error.
  EXPECT_EQ(localapi::ToJSON(a->Internet()), R"({"nodes":[]})");
  Access::SetServer(*a, "https://ctl.test",
                    Map({.allowed = {"n1"}, .default_ = controlproto::ExitChoice{"n1", "direct", ""}},
                        {Exit("n1", "paris", "100.64.0.1", true)}));
  // n1 is alive, so "direct" shows as the failure mode and no fallback appears.
  EXPECT_EQ(localapi::ToJSON(a->Internet()),
            R"({"nodes":[{"id":"n1","name":"paris","alive":true}],"assigned":"n1","selected":"n1",)"
            R"("active":"n1","failure":"direct"})");
  a->Close();
}

// A reply counts as routed directly when it has an address inside the plan's direct blocks.
TEST_F(ExitsTest, RoutedDirect) {
  auto a = NewExitAgent();
  auto reply = [](std::initializer_list<dns::Record> records) {
    dns::Message m;
    for (const auto& r : records) m.answer.Add(r);
    return m;
  };
  const dns::Message inside = reply({dns::MakeA("a.example.com.", 60, {100, 80, 1, 2})});
  // The same reply is expected to be true further down, so the plan and not the reply makes the
  // difference.
  EXPECT_FALSE(Access::RoutedDirect(*a, inside));  // nothing routed directly yet

  Access::SetEffective(*a, Map({.domains = {{.id = "r1",
                                             .pattern = "*.example.com",
                                             .exit = "n2",
                                             .failure = "direct",
                                             .blocks = {ExitPrefix("100.80.0.0/16")}}}},
                               {Exit("n2", "berlin", "100.64.0.2", false)}));
  Access::ApplyExits(*a);
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 100, mapped[13] = 80, mapped[14] = 9, mapped[15] = 9;
  struct Case {
    const char* name;
    dns::Message reply;
    bool want;
  };
  const Case cases[] = {
      {"an A record inside", inside, true},
      {"an IPv4-mapped AAAA inside", reply({dns::MakeAAAA("a.example.com.", 60, mapped)}), true},
      {"an A record outside after a CNAME",
       reply({dns::MakeName("a.example.com.", dns::kTypeCNAME, 60, "b.example.net."),
              dns::MakeA("b.example.net.", 60, {100, 81, 1, 2})}),
       false},
      {"only a CNAME", reply({dns::MakeName("a.example.com.", dns::kTypeCNAME, 60, "b.example.net.")}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Access::RoutedDirect(*a, c.reply), c.want) << c.name;
  a->Close();
}

}  // namespace
}  // namespace kestramar::agent
