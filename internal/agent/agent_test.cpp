/*
 * Drives an agent through start, up, down and close against the fake engine, checking the state it
 * reports, the engines running and the state file on disk. Delayed saves fire only when a test
 * advances the fixture's manual clock; waits for other threads use real time with a limit or a
 * latch. To catch the agent in the middle of a step, a test installs hooks through Access that
 * block on a future or a wakeup until the test lets them go.
 */
#include "internal/agent/agent.h"

#include <condition_variable>
#include <future>
#include <latch>

#include "internal/agent/agent_fixture.h"
#include "internal/localapi/error.h"
#include "platform/base/wakeup.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;

// Edits the JSON as text, so it depends on the exact spelling with one space after the colon. Text
// that already has the wanted value, or spells the field differently, comes back unchanged.
std::string WithWantRunning(std::string text, bool want) {
  const std::string from = want ? "\"wantRunning\": false" : "\"wantRunning\": true";
  const std::string to = want ? "\"wantRunning\": true" : "\"wantRunning\": false";
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Counts events from other threads and lets the test wait for a count.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    // Notified under the lock: a waiter cannot return, and end the counter's life, before this
    // call is done.
    cv_.notify_all();
  }
  // Returns at once if the count was reached earlier, and false after 30 s instead of hanging. A
  // count above `n` passes too, so exact counts are checked with Get.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return n_ >= n; });
  }
  int Get() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Each row runs one operation on a new agent, checks the result, then closes the agent and checks
// that nothing is left running.
TEST_F(AgentTest, LifecycleTable) {
  enum class Op { kStart, kUp, kDown, kClose };
  struct Case {
    const char* name;
    const char* golden;  // empty: a fresh directory
    bool wantRunning;
    Op op;
    std::string state;  // after the operation
    int engines;        // running after it
    bool run;
  };
  // The saved flag decides what Start does: "enrolled start" stays stopped with 0 engines,
  // "wantRunning start" goes to starting with 1. Up and Down give the same result for either value
  // of the flag.
  const Case cases[] = {
      {"fresh start", "", false, Op::kStart, "needs_login", 0, false},
      {"fresh down", "", false, Op::kDown, "needs_login", 0, false},
      {"fresh close", "", false, Op::kClose, "needs_login", 0, false},
      {"enrolled start", "enrolled.json", false, Op::kStart, "stopped", 0, false},
      {"enrolled up", "enrolled.json", false, Op::kUp, "starting", 1, true},
      {"enrolled down", "enrolled.json", false, Op::kDown, "stopped", 0, false},
      {"enrolled close", "enrolled.json", false, Op::kClose, "stopped", 0, false},
      {"wantRunning start", "enrolled.json", true, Op::kStart, "starting", 1, true},
      {"wantRunning up", "enrolled.json", true, Op::kUp, "starting", 1, true},
      {"wantRunning down", "enrolled.json", true, Op::kDown, "stopped", 0, false},
      {"wantRunning close", "enrolled.json", true, Op::kClose, "stopped", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one temporary directory; without this a row would start from the state the
    // row before it saved.
    std::filesystem::remove_all(dir.File("node"));
    if (*c.golden) WriteState(WithWantRunning(Golden(c.golden), c.wantRunning));
    // The fake engine is shared by the rows as well, so its count is compared with the one from
    // before the row.
    const int before = engine.Running();
    auto a = NewAgent(MakeConfig());
    ASSERT_TRUE(a);
    switch (c.op) {
      case Op::kStart: ASSERT_TRUE(a->Start()); break;
      case Op::kUp: ASSERT_TRUE(a->Up()); break;
      case Op::kDown: ASSERT_TRUE(Run(a->Down())); break;
      case Op::kClose: a->Close(); break;
    }
    EXPECT_EQ(a->State(), c.state);
    EXPECT_EQ(engine.Running() - before, c.engines);
    EXPECT_EQ(Access::HasRun(*a), c.run);
    // Read for the fresh rows too, where the test wrote no file and the agent itself must have.
    auto st = DecodeState(ReadAll(StatePath()));
    ASSERT_TRUE(st);
    if (c.op == Op::kUp) {
      EXPECT_TRUE(st->WantRunning);
    }
    if (c.op == Op::kDown && *c.golden) {
      EXPECT_FALSE(st->WantRunning);
    }
    if (c.op != Op::kClose) a->Close();
    EXPECT_EQ(engine.Running(), before);
    EXPECT_FALSE(Access::HasRun(*a));
  }
}

TEST_F(AgentTest, StartAndUpOnARunningNodeKeepItsRunAndEngine) {
  WriteState(WithWantRunning(Golden("enrolled.json"), true));
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(a->Up());
  // Both counts are needed: an engine stopped and started again would still show 1 running, but 2
  // starts.
  EXPECT_EQ(engine.Starts(), 1);
  EXPECT_EQ(engine.Running(), 1);
  // The persisted map reached the engine before the server was asked.
  EXPECT_EQ(engine.NodeKeys(), std::vector<std::string>{Access::State(*a).NodeKey});
  a->Close();
  EXPECT_EQ(engine.Running(), 0);
}

TEST_F(AgentTest, UpOfANodeThatIsNotEnrolledFailsAndWritesNothing) {
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  const std::string before = ReadAll(StatePath());
  // New has already written a state file. With it removed, a write by Up would show as the file
  // coming back.
  ASSERT_EQ(::unlink(StatePath().c_str()), 0);
  base::Status up = a->Up();
  ASSERT_FALSE(up);
  const localapi::Error* e = localapi::AsError(up.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "needs_login");
  EXPECT_EQ(up.error().message(), "not logged in; run kestramar login");
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
  EXPECT_EQ(engine.Starts(), 0);
  a->Close();
  // Close writes the file again from memory, with the same Machine as before the removal.
  EXPECT_EQ(DecodeState(ReadAll(StatePath()))->Machine, DecodeState(before)->Machine);
}

TEST_F(AgentTest, ASharedNodeRunsTheControlTaskWithoutAnEngine) {
  WriteState(Golden("shared.json"));
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Start());
  EXPECT_EQ(a->State(), "starting");
  EXPECT_TRUE(Access::HasRun(*a));
  EXPECT_EQ(engine.Starts(), 0);
  a->Close();
  const auto calls = Access::Calls(*a);
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "exit probes"), calls.end());
}

TEST_F(AgentTest, AFailedEngineStartLeavesTheStateAndTheNextUpTriesAgain) {
  WriteState(Golden("enrolled.json"));
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  engine.SetStartFailure("tun: operation not permitted");
  base::Status up = a->Up();
  ASSERT_FALSE(up);
  ASSERT_NE(localapi::AsError(up.error()), nullptr);
  EXPECT_EQ(localapi::AsError(up.error())->Code, "failed");
  EXPECT_EQ(up.error().message(), "tun: operation not permitted");
  EXPECT_EQ(a->State(), "stopped");
  EXPECT_EQ(a->LastError(), "tun: operation not permitted");
  EXPECT_FALSE(Access::HasRun(*a));
  EXPECT_FALSE(Access::HasEngine(*a));

  // Clears the failure, so the second Up shows that the first left nothing behind that blocks a
  // start.
  engine.SetStartFailure(std::nullopt);
  ASSERT_TRUE(a->Up());
  EXPECT_EQ(a->State(), "starting");
  EXPECT_EQ(engine.Running(), 1);
  a->Close();
}

TEST_F(AgentTest, StopEndsTheServicesInOrder) {
  WriteState(Golden("enrolled.json"));
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Up());
  Access::AddStack(*a, "entry:org_1");
  Access::AddSidecar(*a);
  ASSERT_TRUE(Run(a->Down()));
  auto calls = Access::Calls(*a);
  // What stop ended, from its first service on.
  // The stack's stop takes its entry routes away first.
  auto first = std::find(calls.begin(), calls.end(), "wireguard");
  // The step back to `first - 1` below needs an element before "wireguard".
  ASSERT_NE(first, calls.begin());
  // Drops the calls made before the stop but keeps the one just ahead of "wireguard", which has to
  // be the first "entry" of the expected list.
  calls.erase(calls.begin(), first - 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"entry", "wireguard", "entry", "sidecar", "dns", "engine"}));
  EXPECT_TRUE(Access::StackStatus(*a).empty());
  a->Close();
}

TEST_F(AgentTest, EngineOptions) {
  WriteState(Golden("enrolled.json"));
  {
    Config c = MakeConfig();
    c.Netstack = true;
    c.ListenPort = 41641;
    auto a = NewAgent(std::move(c));
    ASSERT_TRUE(a->Up());
    a->Close();
  }
  {
    Config c = MakeConfig();
    c.Logf = [](std::string_view) {};
    // Only a non-null pointer is wanted: it points at the test object, and the empty deleter keeps
    // the shared pointer from freeing it.
    c.Pipe = std::shared_ptr<dataplane::Pipe>(reinterpret_cast<dataplane::Pipe*>(this), [](dataplane::Pipe*) {});
    // Set together with the pipe to show that the pipe wins: the second engine is expected without
    // Netstack.
    c.Netstack = true;
    auto a = NewAgent(std::move(c));
    ASSERT_TRUE(a->Up());
    a->Close();
  }
  const auto opts = engine.Options();
  ASSERT_EQ(opts.size(), 2u);
  // No log function reaches the engine as none.
  EXPECT_FALSE(opts[0].Logf);
  EXPECT_TRUE(opts[0].Netstack);
  EXPECT_EQ(opts[0].ListenPort, 41641);
  EXPECT_TRUE(opts[0].Tunnel && opts[0].ExitResolve && opts[0].JumpResolve);
  EXPECT_FALSE(opts[0].Pipe);
  // A nested agent: the pipe, and nothing of the host's interface.
  EXPECT_TRUE(opts[1].Logf);
  EXPECT_FALSE(opts[1].Netstack);
  EXPECT_TRUE(opts[1].Pipe);
  EXPECT_FALSE(opts[1].Tunnel || opts[1].ExitResolve || opts[1].JumpResolve);
}

TEST_F(AgentTest, DelayedSavesInVirtualTime) {
  WriteState(Golden("enrolled.json"));
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  Counter writes;
  Access::Hooks(*a).afterDelayedWrite = [&] { writes.Add(); };
  // Five requests within 2 s: one write, 2 s after the first.
  for (int i = 0; i < 5; ++i) {
    Access::SaveSoon(*a);
    clock.Advance(300ms);
  }
  EXPECT_EQ(writes.Get(), 0);
  // The requests came at 0, 300, 600, 900 and 1200 ms and the clock stood at 1500; this moves it
  // to 2300, past the 2000 of the first request. Had each request restarted the delay, the write
  // would be due at 3200 and the wait below would fail.
  clock.Advance(800ms);
  ASSERT_TRUE(writes.WaitFor(1));
  clock.Advance(10s);
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  EXPECT_EQ(writes.Get(), 1);

  // Close with one pending: Close writes, the timer never does.
  Access::SaveSoon(*a);
  // Changed after the request, so Close has to write the state as it is now.
  Access::SetHostname(*a, "renamed");
  a->Close();
  EXPECT_EQ(DecodeState(ReadAll(StatePath()))->Hostname, "renamed");
  clock.Advance(3s);
  EXPECT_EQ(writes.Get(), 1);
}

TEST_F(AgentTest, ADelayedWriteNeverReplacesALaterSave) {
  WriteState(Golden("enrolled.json"));
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Up());  // saved with wantRunning set
  std::latch entered(1);
  std::promise<void> release;
  // The hook blocks the thread it runs on, which cannot be the test's: that one goes on to call
  // Down and then releases it.
  std::shared_future<void> released = release.get_future().share();
  Counter writes;
  Access::Hooks(*a).beforeDelayedWrite = [&, released] {
    entered.count_down();
    released.wait();
  };
  Access::Hooks(*a).afterDelayedWrite = [&] { writes.Add(); };
  Access::SaveSoon(*a);
  clock.Advance(2s);
  entered.wait();  // the delayed save holds its copy (wantRunning set)
  ASSERT_TRUE(Run(a->Down()));
  EXPECT_FALSE(DecodeState(ReadAll(StatePath()))->WantRunning);
  release.set_value();
  // The hook after the write is reached even though the older copy must not land, so the file can
  // be checked without a race.
  ASSERT_TRUE(writes.WaitFor(1));
  EXPECT_FALSE(DecodeState(ReadAll(StatePath()))->WantRunning);
  a->Close();
}

TEST_F(AgentTest, CloseWaitsForEveryTaskItStarted) {
  WriteState(Golden("enrolled.json"));
  Config c = MakeConfig();
  c.TrustStore = std::make_shared<testing::FakeTrustStore>();
  c.Posture.reset();  // measured, with a posture task
  auto a = NewAgent(std::move(c));
  ASSERT_TRUE(a);
  base::Wakeup caGo(loop.io.get_executor()), postureGo(loop.io.get_executor()), refreshGo(loop.io.get_executor());
  std::latch atEnd(3);
  // The wait uses a background context, so the cancellation by Close does not end it; only the
  // matching wakeup does.
  auto held = [&](base::Wakeup& go) {
    return [&]() -> base::Task<void> {
      atEnd.count_down();
      base::IgnoreFailure(co_await go.Wait(base::Context::Background()), "never ends");
    };
  };
  Access::Hooks(*a).caEnd = held(caGo);
  Access::Hooks(*a).postureEnd = held(postureGo);
  Access::Hooks(*a).refreshEnd = held(refreshGo);
  Access::Hooks(*a).systemLookup = [](base::Context, std::string) -> base::Task<std::vector<netip::Addr>> {
    std::vector<netip::Addr> out{*netip::Addr::Parse("192.0.2.11")};
    co_return out;
  };
  // A remembered host never refreshed: its first use starts a refresh.
  auto found = Run(Access::BootstrapAddrs(*a, base::Context::Background(), "ctl.example.test"));
  EXPECT_TRUE(found.remembered);

  // Close blocks until the tasks end, so it runs on its own thread while this one releases them.
  auto closing = std::async(std::launch::async, [&] { a->Close(); });
  atEnd.wait();  // the refresh and both tasks (cancelled by Close) are held
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
  caGo.Notify();
  postureGo.Notify();
  // Two of three are released; the refresh alone must still hold Close back.
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
  refreshGo.Notify();
  closing.get();
  a.reset();  // nothing of the agent is used any more (ASan)
}

}  // namespace
}  // namespace kestramar::agent
