#pragma once
// Tests of this package against the real control server on a real database,
// served over loopback TLS: an agent on a state directory of its own, on a
// loop of its own and a counting manual clock, with the fake engine.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/agent_fixture.h"
#include "internal/agent/testing.h"
#include "internal/control/peer_testing.h"
#include "internal/control/routes_testing.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/base/worker_pool.h"

namespace kestramar::agent {

class RealServerFixture : public control::testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(BeforeServe());
    ASSERT_NO_FATAL_FAILURE(tls_.Serve(rt_.io(), srv_->Handler(), "agent-real"));
    ca_ = ReadAll(tls_.CAFile());
  }
  void TearDown() override {
    if (agent_) agent_->Close();
    agent_.reset();
    tls_.Close();
    RoutesTest::TearDown();
  }
  // What a test sets on the server before it serves (its hooks, rows).
  virtual void BeforeServe() {}

  // A configuration for the node's state directory, loop, pool and clock.
  Config NodeConfig() {
    Config c;
    c.StateDir = dir_.File("node");
    c.Executor = loop_.io.get_executor();
    c.Pool = &agentPool_;
    c.Clock = &counting_;
    c.Posture = controlproto::Posture{};
    return c;
  }
  // A shared gateway's configuration: the entry proxy its map asks for
  // listens on loopback ports of its own (so stopping it has an accept task
  // to end), and its certificate issuer is a loopback port nobody listens
  // on: nothing leaves the machine.
  Config GatewayConfig() {
    Config c = NodeConfig();
    c.Hostname = "edge";
    c.EntryHTTPSAddr = "127.0.0.1:0";
    c.EntryHTTPAddr = "127.0.0.1:0";
    c.ACMEDirectory = "https://127.0.0.1:9/directory";
    return c;
  }
  // Logs agent_ in with a gateway's node token.
  void LoginWithNodeToken(const std::string& token) {
    LoginResult r = loop_.Run(agent_->Login(base::Context::Background(),
                                            {.Server = tls_.Base(), .ServerCA = ca_, .NodeToken = token}));
    EXPECT_TRUE(r.status) << r.status.error().message();
  }
  // The node made of `c`, on the fake engine, telling changes_ of every
  // change; it becomes agent_.
  Agent& NewNode(Config c) {
    auto a = Agent::New(std::move(c));
    EXPECT_TRUE(a) << a.error().message();
    if (!a) std::abort();
    agent_ = std::move(*a);
    testing::Access::UseEngine(*agent_, engine_);
    testing::Access::Hooks(*agent_).changed = [this] { changes_.Notify(); };
    return *agent_;
  }

  Changes changes_;
  control::LoopbackTLS tls_;
  std::string ca_;
  base::testutil::TempDir dir_{"km-agent-real-"};
  base::ManualClock agentClock_{base::FromUnixMillis(1'700'000'000'000)};
  CountingClock counting_{agentClock_};
  base::WorkerPool agentPool_{2};
  testing::FakeEngine engine_;
  std::unique_ptr<Agent> agent_;
  base::testutil::IoLoop loop_;
};

}  // namespace kestramar::agent
