// The relay a node hosts: started, replaced and stopped with the map's relay
// service through the fake relay, served when embedded, and its admission
// stream against a scripted server in virtual time.

#include <gtest/gtest.h>

#include <deque>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/scripted_control.h"
#include "internal/control/peer_testing.h"
#include "internal/control/server.h"
#include "internal/controlproto/stream.h"
#include "platform/base/asio_context.h"
#include "platform/http/runtime.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;

// Drives the relay code by handing it relay services directly, without waiting for a map.
// RelayTest mostly uses a fake relay that records its starts and admitted sets, and passes no
// client, so no admission task runs. AdmitTest adds a scripted server and a logged-in agent whose
// client opens the admission stream. Its back-off runs on a virtual clock, so a test waits until a
// sleep is armed, advances the clock by that much, then waits for the next request.
controlproto::RelayService Svc(std::int64_t stun = 3478) {
  return {.regionId = 7, .hostName = "relay.example.test", .relayPort = 443, .stunPort = stun};
}

class RelayTest : public AgentTest {
 protected:
  // A non-empty pin makes the relay an embedded one. The fake has to be in place before the first
  // SyncRelay, which would otherwise start the data plane's relay.
  std::unique_ptr<Agent> NewRelayAgent(std::string pin = "") {
    Config c = MakeConfig();
    c.RelayCertSHA256 = std::move(pin);
    c.Logf = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    };
    auto a = NewAgent(std::move(c));
    Access::UseRelay(*a, relays);
    return a;
  }
  bool Logged(std::string_view line) {
    std::lock_guard lock(logMu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  testing::FakeRelay relays;
  std::mutex logMu;
  std::vector<std::string> logs;
};

// Without the fake: the data plane's relay on loopback ports, serving TLS
// with the pin the node reports.
TEST_F(RelayTest, DataplaneRelayServesAndReportsItsPin) {
  Config c = MakeConfig();
  // Port 0 lets the system pick free ports, so the test does not collide with a service on the
  // fixed ones.
  c.RelayListenAddr = "127.0.0.1:0";
  c.RelaySTUNAddr = "127.0.0.1:0";
  auto a = NewAgent(std::move(c));
  Access::SyncRelay(*a, nullptr, Svc());
  EXPECT_EQ(a->LastError(), "");
  const std::string pin = Access::Hostinfo(*a).relayCert;
  // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
  ASSERT_EQ(pin.size(), 64u);
  EXPECT_TRUE(std::filesystem::exists(dir.File("node") + "/relay/relay-node.key"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("node") + "/relay/relay.crt"));
  Access::SyncRelay(*a, nullptr, std::nullopt);
  EXPECT_EQ(Access::Hostinfo(*a).relayCert, "");
  // The relay was stopped in between, so an equal pin has to come from what the first start left
  // in the directory.
  Access::SyncRelay(*a, nullptr, Svc());
  EXPECT_EQ(Access::Hostinfo(*a).relayCert, pin) << "the same directory, the same pin";
}

TEST_F(RelayTest, FollowsTheMapsRelayService) {
  auto a = NewRelayAgent();
  Access::SyncRelay(*a, nullptr, Svc());
  ASSERT_EQ(relays.Starts().size(), 1u);
  const relayOptions first = relays.Starts()[0];
  EXPECT_EQ(first.Dir, dir.File("node") + "/relay");
  EXPECT_EQ(first.HostName, "relay.example.test");
  EXPECT_EQ(first.RelayAddr, ":443");
  EXPECT_EQ(first.STUNAddr, ":3478");
  EXPECT_EQ(first.CertSHA256, "");
  EXPECT_TRUE(Logged("relay: serving region 7 as relay.example.test (relay :443, STUN 127.0.0.1:3478)"));
  const std::string pin1 = Access::Hostinfo(*a).relayCert;
  EXPECT_EQ(pin1.size(), 64u);

  // The same service again: nothing. Only the STUN port changed: a new relay
  // at once, and the host information carries its pin.
  Access::SyncRelay(*a, nullptr, Svc());
  EXPECT_EQ(relays.Starts().size(), 1u);
  Access::SyncRelay(*a, nullptr, Svc(3479));
  ASSERT_EQ(relays.Starts().size(), 2u);
  EXPECT_EQ(relays.Starts()[1].STUNAddr, ":3479");
  EXPECT_EQ(relays.Running(), 1);
  EXPECT_TRUE(Access::ReportPending(*a));
  const std::string pin2 = Access::Hostinfo(*a).relayCert;
  EXPECT_NE(pin2, pin1);
  EXPECT_FALSE(pin2.empty());

  Access::SyncRelay(*a, nullptr, std::nullopt);
  EXPECT_EQ(relays.Running(), 0);
  EXPECT_EQ(Access::Hostinfo(*a).relayCert, "");

  // A start that fails is shown; the next map tries again.
  relays.SetStartFailure("stun listen :3478: address already in use");
  Access::SyncRelay(*a, nullptr, Svc());
  EXPECT_EQ(a->LastError(), "relay: stun listen :3478: address already in use");
  EXPECT_EQ(relays.Running(), 0);
  relays.SetStartFailure(std::nullopt);
  // The failed start left no relay behind, so the same service is enough to trigger another
  // attempt.
  Access::SyncRelay(*a, nullptr, Svc());
  EXPECT_EQ(relays.Running(), 1);
  a->Close();
  EXPECT_EQ(relays.Running(), 0);
}

TEST_F(RelayTest, AnEmbeddedRelayIsServedUntilItStops) {
  const std::string pin(64, 'a');
  auto a = NewRelayAgent(pin);
  auto serve = [&](std::string path, http::Recorder& w) {
    http::Request r("GET", path);
    return Run(a->ServeRelay(w, r));
  };
  http::Recorder none;
  // No relay has been started yet, so there is no handler and ServeRelay declines the request.
  EXPECT_FALSE(serve("/relay", none));
  Access::SyncRelay(*a, nullptr, Svc());
  EXPECT_EQ(relays.Starts()[0].CertSHA256, pin);
  EXPECT_TRUE(Logged("relay: serving region 7 as relay.example.test (relay embedded, STUN 127.0.0.1:3478)"));
  EXPECT_EQ(Access::Hostinfo(*a).relayCert, pin);
  http::Recorder w;
  EXPECT_TRUE(serve("/relay", w));
  EXPECT_EQ(w.body(), "fake relay /relay");
  Access::StopRelay(*a);
  http::Recorder after;
  EXPECT_FALSE(serve("/relay", after));
  a->Close();
}

// A scripted "/relay/admit": each stream sends its updates and ends; with
// none left, the request fails.
class AdmitTest : public WithScriptedControl<RelayTest> {
 protected:
  void SetUp() override { StartScripted(Routes(), "agent-admit"); }
  // The agent goes first, because it must be closed before the server it talks to ends.
  void TearDown() override {
    if (agent_) agent_->Close();
    agent_.reset();
    StopScripted();
  }
  // Answers "/register" with a fixed enrolment, "/relay/admit" from the next script or with 503,
  // and other paths with 404. The node thus gets no map here, and the relay service comes only
  // from the test's SyncRelay.
  http::Handler Routes() {
    return [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      base::IgnoreFailure(co_await r.ReadBody(1 << 20), "the body is not read");
      std::optional<std::vector<controlproto::AdmitUpdate>> plan;
      {
        // The lock covers only the choice of the reply. It must not be held over the awaits below,
        // where the coroutine may resume on another thread.
        std::lock_guard lk(mu_);
        if (r.Path() == "/register") {
          w.Header().Set("Content-Type", "application/json");
          w.Write(R"({"state":"registered","sharedNode":{"id":"sn-1","name":"shared-1"}})" "\n");
          co_return;
        }
        if (r.Path() == "/relay/admit") {
          ++admits_;
          if (!streams_.empty()) {
            plan = streams_.front();
            streams_.pop_front();
          }
        }
      }
      // Comes after the count is raised and the lock released, so a woken test can take mu_ and
      // sees the new number.
      changes.Notify();
      if (!plan) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(r.Path() == "/relay/admit" ? 503 : 404);
        w.Write(R"({"code":"unavailable","message":"try later"})" "\n");
        co_return;
      }
      auto writer = controlproto::NewStreamWriter([&w](std::string_view b) {
        w.Write(b);
        return base::Ok();
      });
      if (!writer) co_return;
      w.Header().Set("Content-Type", std::string(controlproto::kMapContentType));
      for (const auto& u : *plan) {
        if (!writer->Write(u)) co_return;
        // Flushing after each write sends every update on its own instead of leaving it buffered
        // until the stream ends.
        if (!co_await w.FlushAsync()) co_return;
      }
    };
  }
  Agent& Node() {
    agent_ = NewRelayAgent();
    LoginResult r = Run(agent_->Login(base::Context::Background(),
                                      {.Server = tls_.Base(), .ServerCA = ca_, .AuthKey = "key"}));
    EXPECT_TRUE(r.status) << r.status.error().message();
    return *agent_;
  }
  int Admits() {
    std::lock_guard lk(mu_);
    return admits_;
  }

  std::mutex mu_;
  std::deque<std::vector<controlproto::AdmitUpdate>> streams_;
  int admits_ = 0;
  std::unique_ptr<Agent> agent_;
};

TEST_F(AdmitTest, UpdatesAdmitKeysAndADroppedStreamBacksOff) {
  const auto k1 = controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes());
  const auto k2 = controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes());
  {
    std::lock_guard lk(mu_);
    // The third update names no keys, which is a real update to an empty set and not a keep-alive.
    streams_.push_back({{.seq = 1, .keys = {k1, k2}}, {.seq = 2, .keepAlive = true}, {.seq = 3}});
  }
  Agent& a = Node();
  Access::SyncRelay(a, a.controlClient(), Svc());
  // The first stream's updates: both keys, a keep-alive that changes
  // nothing, then none; then it ends and the waits grow to 30 s.
  ASSERT_TRUE(counting.WaitArmed(1s, 1));
  // Three updates give two sets, because the keep-alive never reaches the relay.
  EXPECT_EQ(relays.Allowed(), (std::vector<std::vector<controlproto::NodeKey>>{{k1, k2}, {}}));
  EXPECT_EQ(Access::RelayKeys(a), 0);
  // Starts at 1 for the request that got the scripted stream; each wait that passes adds one
  // failed request.
  int seen = 1;
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    // The second argument is how many sleeps of that length are expected so far. The 30 s wait
    // comes twice, at seen 6 and 7, so the last round expects 2.
    ASSERT_TRUE(counting.WaitArmed(wait, wait == 30s && seen == 7 ? 2 : 1)) << wait.count();
    clock.Advance(wait);
    ASSERT_TRUE(changes.WaitUntil([&] { return Admits() == seen + 1; }));
    ++seen;
  }
  // An update on the next stream: the wait is 1 s again.
  {
    std::lock_guard lk(mu_);
    // The handler counts a request and takes its script under the same lock. The eighth request is
    // already counted, so this stream can only go to the ninth.
    streams_.push_back({{.seq = 1, .keys = {k2}}});
  }
  ASSERT_TRUE(counting.WaitArmed(30s, 3));
  clock.Advance(30s);
  // This is the second sleep of 1 s in the whole test; without the reset it would have been
  // another one of 30 s.
  ASSERT_TRUE(counting.WaitArmed(1s, 2));
  EXPECT_EQ(relays.Allowed().back(), std::vector<controlproto::NodeKey>{k2});
  EXPECT_EQ(Access::RelayKeys(a), 1);
  {
    std::lock_guard lock(logMu);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.starts_with("relay admission stream: "); }));
  }
  // Closing during the wait ends the task.
  agent_->Close();
  EXPECT_EQ(relays.Running(), 0);
  agent_.reset();
}

}  // namespace
}  // namespace kestramar::agent
