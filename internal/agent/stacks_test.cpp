// Hosted stacks against a scripted server: the stack list followed, keys
// kept and renewed, the back-off in virtual time, the map stream's rules,
// shared and own exit tunnels through the fake tunnel, the restart that
// waits for the old task, and the server process's calls.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/scripted_control.h"
#include "internal/agent/stack_parts.h"
#include "internal/control/peer_testing.h"
#include "internal/control/server.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "internal/localapi/error.h"
#include "platform/base/asio_context.h"
#include "platform/http/runtime.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;

// The version defaults to "1", so an entry built again for a later sync counts as the same stack
// unless a test passes another version, which is what restarts it.
controlproto::HostedStack Stack(std::string kind, std::string ref, std::string name, std::string version = "1") {
  return {.kind = std::move(kind), .ref = std::move(ref), .name = std::move(name), .version = std::move(version)};
}

// The tests count on these values: one address and one peer show up in the status rows, and region
// 3 is what turns relay number 3 of a ping into the name "Frankfurt".
controlproto::Netmap StackMap() {
  controlproto::Netmap m;
  m.self.name = "stack";
  m.self.addresses = {*netip::Addr::Parse("100.64.0.5")};
  m.status.state = "active";
  controlproto::Node p;
  p.id = p.name = "peer";
  m.peers = std::vector<controlproto::Node>{p};
  controlproto::RelayRegion r;
  r.id = 3;
  r.name = "Frankfurt";
  m.relays.regions = {r};
  return m;
}

// A frame that carries a whole map. A response with only `seq` set, as the delta in
// TheMapStreamsRules, leaves `full` unset and needs an earlier map to build on.
controlproto::MapResponse Full(std::uint64_t seq) {
  controlproto::MapResponse f;
  f.seq = seq;
  f.full = StackMap();
  return f;
}

// Runs a real agent against the handler in Routes(). Tests put answers into the script maps under
// `mu_`, call Sync(), and wait with Until() while the handler records what it was sent and
// notifies `changes`. A ref or stack with no script gets a working default, so a test scripts only
// what should differ.
class StacksTest : public WithScriptedControl<AgentTest> {
 protected:
  struct Reply {
    int status = 200;
    std::string body;
  };
  // One map stream of a stack: its frames, then held open (until `until`
  // is signalled, when given) or ended; or a failure reply.
  struct Plan {
    std::vector<controlproto::MapResponse> frames;
    // With no `until`, a held stream sleeps for an hour or until the request's context ends.
    bool hold = true;
    std::shared_ptr<base::Wakeup> until;
    // When set, the frames are ignored and this reply goes out as plain JSON in place of a stream.
    std::optional<Reply> fail;
  };

  void SetUp() override { StartScripted(Routes(), "agent-stacks"); }
  // The agent goes first, because its open streams are parked in handlers that wait on the
  // request's context, and only then does the server stop.
  void TearDown() override {
    if (agent_) agent_->Close();
    agent_.reset();
    StopScripted();
  }

  // One handler serves every path. It picks the answer and records the request under the lock,
  // then does all waiting and writing after the lock is released. A path it doesn't know gets the
  // 404 set up at the start.
  http::Handler Routes() {
    return [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      auto body = co_await r.ReadBody(1 << 20);
      const std::string text = body ? *body : std::string();
      Reply reply{.status = 404, .body = R"({"code":"not_found","message":"unscripted"})"};
      std::optional<Plan> plan;
      bool holdOwn = false;
      {
        // The block ends before the first wait below. Holding `mu_` across a suspension would
        // block the tests' own reads and could unlock it on another thread.
        std::lock_guard lk(mu_);
        if (r.Path() == "/register") {
          reply = {.body = R"({"state":"registered","sharedNode":{"id":"sn-1","name":"shared-1"}})"};
        } else if (r.Path() == "/stack") {
          controlproto::StackRequest req;
          EXPECT_TRUE(controlproto::FromJSON(text, req)) << text;
          registered_.push_back(req);
          auto& q = stackReplies_[req.ref];
          if (!q.empty()) {
            reply = q.front();
            // The last reply of a queue is never removed, so it answers every later call: with 409
            // and 503 queued, the first registration gets 409 and all further ones 503.
            if (q.size() > 1) q.pop_front();
          } else {
            controlproto::StackResponse resp{.id = "s-" + req.ref};
            // An exit configuration goes out only for refs listed in `exits_`; a shared or own
            // exit without one has to fail its start.
            if (auto it = exits_.find(req.ref); it != exits_.end()) resp.externalExit = it->second;
            reply = {.body = controlproto::ToJSON(resp)};
          }
        } else if (r.Path() == "/map") {
          controlproto::MapRequest req;
          EXPECT_TRUE(controlproto::FromJSON(text, req)) << text;
          // A request that names no stack is the node's own stream. It isn't recorded, so Maps()
          // holds stack streams alone.
          if (req.stack.empty()) {
            holdOwn = true;
          } else {
            maps_.push_back(req);
            // Plans are looked up by the stack's full key, such as "entry:o1", while registrations
            // above use the bare ref "o1". As there, the last plan stays for reconnects.
            auto& q = plans_[req.stack];
            if (!q.empty()) {
              plan = q.front();
              if (q.size() > 1) q.pop_front();
            } else {
              plan = Plan{.frames = {Full(1)}};
            }
          }
        } else if (r.Path() == "/report") {
          controlproto::Report rep;
          EXPECT_TRUE(controlproto::FromJSON(text, rep)) << text;
          reports_.push_back(rep);
          reply = {.status = 200, .body = "{}"};
        }
      }
      // Notified after the lock is released, since the waiting predicates take `mu_` themselves to
      // read the records.
      changes.Notify();
      if (holdOwn) {
        // The node's own stream stays open without frames.
        base::IgnoreFailure(co_await base::Sleep(r.Context(), 1h), "ends when the node goes");
        co_return;
      }
      if (plan && plan->fail) reply = *plan->fail;
      if (plan && !plan->fail) {
        auto writer = controlproto::NewStreamWriter([&w](std::string_view b) {
          w.Write(b);
          return base::Ok();
        });
        if (!writer) co_return;
        w.Header().Set("Content-Type", std::string(controlproto::kMapContentType));
        for (const auto& f : plan->frames) {
          if (!writer->Write(f)) co_return;
          // Each frame is flushed by itself, so that the agent gets it while the stream is still
          // held open.
          if (!co_await w.FlushAsync()) co_return;
        }
        if (plan->hold && plan->until) {
          base::IgnoreFailure(co_await plan->until->Wait(r.Context()), "ends when told or when the node goes");
        } else if (plan->hold) {
          base::IgnoreFailure(co_await base::Sleep(r.Context(), 1h), "ends when the node goes");
        }
        co_return;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(reply.status);
      w.Write(reply.body + "\n");
    };
  }

  // Builds and logs in a new agent. The fake tunnels and the hook are set before the login, so
  // they are in place before any stack can start.
  Agent& Node(Config c) {
    c.Logf = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    };
    agent_ = NewAgent(std::move(c));
    Access::UseTunnels(*agent_, tunnels);
    // Lets Until() wake for a delayed write of the state file, which makes no request the handler
    // could notice.
    Access::Hooks(*agent_).afterDelayedWrite = [this] { changes.Notify(); };
    LoginResult r = Run(agent_->Login(base::Context::Background(),
                                      {.Server = tls_.Base(), .ServerCA = ca_, .AuthKey = "key"}));
    EXPECT_TRUE(r.status) << r.status.error().message();
    return *agent_;
  }
  Agent& Node() { return Node(MakeConfig()); }
  // Hands the list straight to the agent. The node's own stream sends no frames here, so no map
  // from the server competes with it.
  void Sync(const std::vector<controlproto::HostedStack>& want) {
    Access::SyncStacks(*agent_, agent_->controlClient(), want);
  }
  std::vector<localapi::StackStatus> Rows() { return Access::StackStatus(*agent_); }
  // The count is compared as well, because all_of is true for an empty list and would pass before
  // the rows exist.
  bool AllRunning(std::size_t n) {
    auto rows = Rows();
    return rows.size() == n && std::all_of(rows.begin(), rows.end(), [](auto& r) { return r.State == "running"; });
  }
  // Gives "" both for a stack without an error and for a name with no row, so tests wait for a
  // text that isn't empty.
  std::string ErrorOf(const std::string& name) {
    for (const auto& r : Rows())
      if (r.Name == name) return r.Error;
    return "";
  }
  std::vector<controlproto::StackRequest> Registered() {
    std::lock_guard lk(mu_);
    return registered_;
  }
  std::vector<controlproto::MapRequest> Maps() {
    std::lock_guard lk(mu_);
    return maps_;
  }
  // Waits on `changes` until `pred` holds. The predicate may run many times, so it should only
  // read state.
  template <class P>
  bool Until(P pred) {
    return changes.WaitUntil(pred);
  }

  testing::FakeTunnel tunnels;
  // Guards the members from here down to `plans_`, which the handler and the test body both use.
  std::mutex mu_;
  std::vector<controlproto::StackRequest> registered_;
  std::vector<controlproto::MapRequest> maps_;
  std::vector<controlproto::Report> reports_;
  // Keyed by the bare ref, as is `exits_`; `plans_` is keyed by kind and ref, "entry:o1".
  std::map<std::string, std::deque<Reply>> stackReplies_;
  std::map<std::string, controlproto::ExternalExitConfig> exits_;
  std::map<std::string, std::deque<Plan>> plans_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
  // Declared last and so destroyed first, before the logs, mutexes and tunnels that its callbacks
  // refer to.
  std::unique_ptr<Agent> agent_;
};

TEST_F(StacksTest, TheStacksFollowTheMapsList) {
  Agent& a = Node();
  // Given in the order c, a, b, so the sorted rows checked below can't simply be the input order.
  std::vector<controlproto::HostedStack> want = {Stack("entry", "o3", "c"), Stack("entry", "o1", "a"),
                                                 Stack("entry", "o2", "b")};
  Sync(want);
  ASSERT_TRUE(Until([&] { return AllRunning(3); }));
  const auto rows = Rows();
  EXPECT_EQ(rows[0].Name, "a");
  EXPECT_EQ(rows[2].Name, "c");
  EXPECT_EQ(a.Status().Stacks, rows) << "the status lists them";
  EXPECT_EQ(rows[0].Peers, 1);
  EXPECT_EQ(rows[0].Addresses, std::vector<netip::Addr>{*netip::Addr::Parse("100.64.0.5")});
  EXPECT_EQ(a.StackRefs("entry"), (std::vector<std::string>{"o1", "o2", "o3"}));
  EXPECT_TRUE(a.StackRefs("shared_vpn").empty());
  ASSERT_EQ(engine.Starts(), 3);
  for (const dataplane::Options& o : engine.Options()) {
    EXPECT_TRUE(o.Netstack);
    EXPECT_TRUE(o.Forward);
    EXPECT_TRUE(o.ExitResolve);
    EXPECT_FALSE(o.Hosted);  // a shared node holds no device enrolment
  }
  // Each stream names its stack and carries only the stack's own host
  // information.
  for (const auto& m : Maps()) {
    EXPECT_TRUE(m.stack.starts_with("entry:o"));
    EXPECT_EQ(m.hostinfo.os, "linux");
    EXPECT_FALSE(m.hostinfo.agentVersion.empty());
    EXPECT_TRUE(m.hostinfo.capabilities.empty());
  }
  const auto keys = Access::StackKeys(a);
  ASSERT_EQ(keys.size(), 3u);
  // The virtual clock hasn't been moved yet, so the new keys reach the file without waiting for a
  // delayed write.
  EXPECT_NE(ReadAll(StatePath()).find("\"stackKeys\""), std::string::npos);

  // A new name alone changes nothing; a new version restarts the stack
  // with its node key.
  want[0].name = "c2";
  want[1].version = "2";
  Sync(want);
  // AllRunning(3) already holds before the sync takes effect; the two counts going from 3 to 4
  // show that the restart has happened.
  ASSERT_TRUE(Until([&] { return Registered().size() == 4 && engine.Starts() == 4 && AllRunning(3); }));
  const auto reg = Registered();
  EXPECT_EQ(reg[3].ref, "o1");
  const auto first = std::find_if(reg.begin(), reg.end(), [](auto& r) { return r.ref == "o1"; });
  EXPECT_EQ(reg[3].nodeKey, first->nodeKey);
  EXPECT_EQ(Access::StackKeys(a), keys);
  // Four starts but three running: the engine of the old version was stopped.
  EXPECT_EQ(engine.Running(), 3);

  // A map not "active": every stack stops, the keys are forgotten and the
  // file follows 2 s later.
  Sync({});
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Access::StackKeys(a).empty());
  // Rows and keys are gone as soon as Sync() returns, but the engines stop in their own tasks and
  // have to be waited for.
  ASSERT_TRUE(Until([&] { return engine.Running() == 0; }));
  EXPECT_TRUE(a.StackRefs("entry").empty());
  // The timer must be armed before the clock moves; an advance made earlier would not count
  // towards it and the write would never come due.
  ASSERT_TRUE(counting.WaitArmed(2s, 1));
  clock.Advance(2s);
  ASSERT_TRUE(Until([&] { return ReadAll(StatePath()).find("stackKeys") == std::string::npos; }));
}

TEST_F(StacksTest, FailedSessionsBackOffAndARefusedKeyIsRenewed) {
  {
    std::lock_guard lk(mu_);
    stackReplies_["o1"] = {{.status = 409, .body = R"({"code":"node_key_in_use","message":"node key in use"})"},
                           {.status = 503, .body = R"({"code":"unavailable","message":"try later"})"}};
  }
  Agent& a = Node();
  Sync({Stack("entry", "o1", "a")});
  ASSERT_TRUE(Until([&] { return Registered().size() == 1 && !ErrorOf("a").empty(); }));
  EXPECT_EQ(ErrorOf("a").rfind("register: ", 0), 0u) << ErrorOf("a");
  // The refused key is gone; the next session makes and saves a new one.
  std::size_t seen = 1;
  // Counts the timers seen for each length. 30 s comes twice in a row, and asking for the second
  // one keeps the wait from being met by the first.
  std::map<std::chrono::nanoseconds, std::size_t> armed;
  // The wait doubles from 1 s to 16 s and is then capped: 30 s follows where doubling would give
  // 32 s, and it stays there.
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    ASSERT_TRUE(counting.WaitArmed(wait, ++armed[wait])) << wait.count();
    clock.Advance(wait);
    ASSERT_TRUE(Until([&] { return Registered().size() == seen + 1; }));
    ++seen;
  }
  const auto reg = Registered();
  // The 409 made the agent drop its key, so the second registration brings another. The 503 is no
  // refusal of the key, so the third repeats the second's.
  EXPECT_NE(reg[0].nodeKey, reg[1].nodeKey);
  EXPECT_EQ(reg[1].nodeKey, reg[2].nodeKey);
  ASSERT_EQ(Access::StackKeys(a).count("entry:o1"), 1u);
  EXPECT_EQ(engine.Starts(), 0);

  // A session that held for 31 s: the next wait is 1 s again.
  auto until = std::make_shared<base::Wakeup>(rt_.io().get_executor());
  {
    std::lock_guard lk(mu_);
    // An empty queue means the default answer, so the next registration succeeds and the stream
    // then follows the plan below.
    stackReplies_["o1"].clear();
    plans_["entry:o1"] = {Plan{.frames = {Full(1)}, .until = until}};
  }
  // The third 30 s timer, armed after the last failed registration of the loop.
  ASSERT_TRUE(counting.WaitArmed(30s, ++armed[30s]));
  clock.Advance(30s);
  ASSERT_TRUE(Until([&] { return AllRunning(1); }));
  // Time passes while the stream is still open, and only then is the stream ended, so the session
  // counts as 31 s long.
  clock.Advance(31s);
  until->Notify();
  // The second 1 s timer of the test; without the reset the next wait would be 30 s once more.
  ASSERT_TRUE(counting.WaitArmed(1s, ++armed[1s]));
  ASSERT_TRUE(Until([&] { return !ErrorOf("a").empty(); }));
  EXPECT_EQ(engine.Starts(), 1);
}

TEST_F(StacksTest, TheMapStreamsRules) {
  const auto mappedAddr = *netip::Addr::Parse("100.80.0.1");
  controlproto::MapResponse names;
  // A keep-alive frame that brings exit names before any map, with a sequence number of 0.
  names.seq = 0;
  names.keepAlive = true;
  names.exitNames = {{.addr = mappedAddr, .name = "www.example.test"}};
  controlproto::MapResponse delta;
  // Frame 7 has no full map and nothing came before it, which the expected error reports as "7
  // after 0".
  delta.seq = 7;
  struct Case {
    std::string name;
    Plan plan;
    std::string error;  // "" when the stack runs
  };
  for (const Case& c : std::vector<Case>{
           {"a first delta", {.frames = {delta}, .hold = false}, "netmap frame 7 after 0"},
           {"no longer registered",
            {.fail = Reply{.status = 401, .body = R"({"code":"not_registered","message":"gone"})"}},
            "the stack is no longer registered"},
           {"keep-alive names, then the map", {.frames = {names, Full(1)}}, ""},
       }) {
    SCOPED_TRACE(c.name);
    // The agent of the previous case is closed before the plan changes, as its retries would
    // otherwise ask for the new case's stream.
    if (agent_) agent_->Close();
    agent_.reset();
    {
      std::lock_guard lk(mu_);
      plans_["entry:o1"] = {c.plan};
    }
    Agent& a = Node();
    Sync({Stack("entry", "o1", "a")});
    if (!c.error.empty()) {
      ASSERT_TRUE(Until([&] { return ErrorOf("a") == c.error; })) << ErrorOf("a");
      // A failed session leaves the row in place with its error, back at "starting" for the next
      // attempt.
      EXPECT_EQ(Rows()[0].State, "starting");
      continue;
    }
    ASSERT_TRUE(Until([&] { return AllRunning(1); }));
    std::string got;
    auto table = Access::StackNames(a, "entry:o1");
    ASSERT_TRUE(table);
    // Looked up after the full map has arrived, so the names from the earlier keep-alive frame
    // must have outlived it.
    EXPECT_TRUE(table->get(mappedAddr, clock.Now(), got));
    EXPECT_EQ(got, "www.example.test");
  }
}

TEST_F(StacksTest, SharedTunnelsAreCountedAndOwnTunnelsNamed) {
  const controlproto::ExternalExitConfig ovpn{.type = "openvpn", .config = "client\n"};
  {
    std::lock_guard lk(mu_);
    // "a/x" and "b/x" differ only before the slash. The tunnel is named by the part after it and
    // the version, "x@1", so both stacks use one.
    exits_["a/x"] = exits_["b/x"] = exits_["org-9"] = ovpn;
    exits_["bad"] = {.type = "ipsec", .config = ""};
  }
  Agent& a = Node();
  Sync({Stack("shared_vpn", "a/x", "a"), Stack("shared_vpn", "b/x", "b")});
  ASSERT_TRUE(Until([&] { return AllRunning(2); }));
  ASSERT_EQ(tunnels.Starts().size(), 1u);
  EXPECT_EQ(tunnels.Starts()[0].name, "x@1");
  EXPECT_EQ(tunnels.Starts()[0].dev, stackTunnelName("x@1"));
  EXPECT_EQ(tunnels.Starts()[0].dir, dir.File("node") + "/external-exits");
  EXPECT_EQ(Access::SharedTunnels(a), 1u);

  // The first share closed leaves the tunnel; the second closes it.
  Sync({Stack("shared_vpn", "b/x", "b")});
  // Waits until the closing stack's task has ended too; checking the count of closed tunnels any
  // earlier would prove nothing.
  ASSERT_TRUE(Until([&] { return engine.Running() == 1 && Access::StacksEnding(a) == 0; }));
  EXPECT_EQ(tunnels.Closed(), 0);
  Sync({});
  ASSERT_TRUE(Until([&] { return tunnels.Closed() == 1; }));
  EXPECT_EQ(Access::SharedTunnels(a), 0u);

  // Another version has a tunnel of its own; an own exit is named by its ref.
  Sync({Stack("shared_vpn", "a/x", "a", "1"), Stack("shared_vpn", "b/x", "b", "2"),
        Stack("external_exit", "org-9", "e")});
  ASSERT_TRUE(Until([&] { return AllRunning(3); }));
  std::set<std::string> names;
  // The list still holds the starts of the first part, so x@1 is in it twice and the set folds the
  // two into one.
  for (const auto& s : tunnels.Starts()) names.insert(s.name);
  EXPECT_EQ(names, (std::set<std::string>{"x@1", "x@2", "org-9"}));
  // Whichever tunnel started last, its device name has 11 characters, within the 15 that Linux
  // allows for an interface name.
  EXPECT_EQ(tunnels.Starts().back().dev.size(), 11u);

  // Without a tunnel configuration, or with an unknown type, the start fails.
  Sync({Stack("shared_vpn", "c/y", "c"), Stack("external_exit", "bad", "d")});
  ASSERT_TRUE(Until([&] { return !ErrorOf("c").empty() && !ErrorOf("d").empty(); }));
  EXPECT_EQ(ErrorOf("c"), "the server sent no tunnel configuration");
  EXPECT_EQ(ErrorOf("d"), "external tunnel: unknown tunnel type \"ipsec\"");
}

// A new version of an own exit starts its tunnel only once the old task has
// closed its tunnel of the same name.
TEST_F(StacksTest, ARestartedStackStartsAfterTheOldTaskEnded) {
  {
    std::lock_guard lk(mu_);
    exits_["org-9"] = {.type = "openvpn", .config = "client\n"};
  }
  Agent& a = Node();
  Sync({Stack("external_exit", "org-9", "e", "1")});
  ASSERT_TRUE(Until([&] { return AllRunning(1); }));
  // Closes now block until Release(), which keeps the old task in its last step while the new
  // version is already wanted.
  tunnels.HoldCloses();
  Sync({Stack("external_exit", "org-9", "e", "2")});
  ASSERT_TRUE(tunnels.WaitClosesBegun(1));
  // The new task registers while the old close still hangs, so it is the tunnel's start that waits
  // and not the registration.
  ASSERT_TRUE(Until([&] { return Registered().size() == 2; }));
  EXPECT_EQ(tunnels.Starts().size(), 1u);
  tunnels.Release();
  ASSERT_TRUE(Until([&] { return AllRunning(1) && tunnels.Starts().size() == 2; }));
  EXPECT_EQ(tunnels.Events(), (std::vector<std::string>{"start org-9", "close org-9", "start org-9"}));
  EXPECT_EQ(a.StackRefs("external_exit"), std::vector<std::string>{"org-9"});
}

TEST_F(StacksTest, TheServerProcesssCalls) {
  Agent& a = Node();
  auto code = [](const base::Failure& f) {
    const localapi::Error* e = localapi::AsError(f);
    return e ? e->Code : std::string("none");
  };
  const auto dst = *netip::AddrPort::Parse("100.64.0.9:443");
  // No stack has been synced yet, so the call fails in the agent with an error that carries a code
  // for the local API.
  auto dialed = Run(a.StackDial(base::Context::Background(), "entry:o1", dst));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message(), "the stack is not running");
  EXPECT_EQ(code(dialed.error()), "failed");

  engine.SetPing([](base::Context, netip::Addr ip) -> base::Task<base::Result<dataplane::PingResult>> {
    // The engine reports the relay by number alone; the name expected below has to come from
    // region 3 of the stack's map.
    co_return dataplane::PingResult{.Peer = "peer", .IP = ip, .Relay = 3, .Latency = 12ms};
  });
  Sync({Stack("entry", "o1", "a")});
  ASSERT_TRUE(Until([&] { return AllRunning(1); }));
  // The same dial with the stack running gets past the first check and fails for another reason.
  dialed = Run(a.StackDial(base::Context::Background(), "entry:o1", dst));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message(), "no route through the network");
  auto pinged = Run(a.StackPing(base::Context::Background(), "entry:o1", dst.addr()));
  ASSERT_TRUE(pinged) << pinged.error().message();
  EXPECT_EQ(pinged->Peer, "peer");
  EXPECT_EQ(pinged->Relay, 3);
  EXPECT_EQ(pinged->RelayName, "Frankfurt");
  EXPECT_EQ(pinged->Latency, 12ms);
}

// Linux lists each thread of a process as one entry in this directory, so counting the entries
// counts the threads.
std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Real engines: every stack's runs on the one runtime the agent keeps for
// them, so that a gateway of many organisations does not run a few threads
// for each; closing the stacks and then the agent leaves none behind.
TEST_F(StacksTest, StackEnginesShareOneRuntime) {
  Agent& a = Node();
  Access::UseRealEngines(a);
  Sync({Stack("entry", "o0", "s0")});
  ASSERT_TRUE(Until([&] { return AllRunning(1); })) << ErrorOf("s0");
  // Taken with one stack running, when the shared runtime already exists, so any growth afterwards
  // belongs to the added stacks.
  const std::size_t withOne = ThreadsOfThisProcess();

  std::vector<controlproto::HostedStack> want;
  // o0 is in the list again with the same version, so it keeps running and seven stacks are new.
  for (int i = 0; i < 8; ++i) want.push_back(Stack("entry", "o" + std::to_string(i), "s" + std::to_string(i)));
  Sync(want);
  ASSERT_TRUE(Until([&] { return AllRunning(8); })) << ErrorOf("s7");
  EXPECT_EQ(ThreadsOfThisProcess(), withOne) << "seven more stacks, no more threads";

  Sync({});
  agent_->Close();
  agent_.reset();
  // The shared runtime's two loop threads, two connection loops and its
  // worker have ended with the agent.
  constexpr std::size_t kRuntimeThreads = 5;
  // An upper bound, since threads other than the runtime's may end with the agent as well.
  EXPECT_LE(ThreadsOfThisProcess(), withOne - kRuntimeThreads) << "the stacks' runtime has ended";
}

}  // namespace
}  // namespace kestramar::agent
