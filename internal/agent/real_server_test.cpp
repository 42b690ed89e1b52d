// A node against the real control server on a real database, over TLS on
// loopback: enrolling with a pre-auth key, running with the server's map,
// and logging out.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/agent/agent_fixture.h"
#include "internal/agent/real_server_fixture.h"
#include "internal/agent/testing.h"
#include "internal/control/peer_testing.h"
#include "internal/control/routes_testing.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/temp_dir.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;

// Checks two ways of enrolling a node against a real control server: a pre-auth key that registers
// at once, and a user code that an owner approves or denies. Each test runs the login on loop_,
// then looks for its effects in the agent's state, the engine's map or the database. The map comes
// later than the login's reply, so the pre-auth test waits for its effects through changes_.
class RealServerAgentTest : public RealServerFixture {
 protected:
  Agent& NewNode() {
    Config c = NodeConfig();
    c.Hostname = "agent-node";
    // This NewNode hides the base's, so the call has to be qualified; unqualified, it would find
    // only the overload without arguments.
    return RealServerFixture::NewNode(std::move(c));
  }
};

TEST_F(RealServerAgentTest, APreAuthKeyEnrolsRunsWithTheMapAndLogsOut) {
  Agent& a = NewNode();
  LoginResult r = loop_.Run(a.Login(base::Context::Background(),
                                    {.Server = tls_.Base(), .ServerCA = ca_, .AuthKey = AuthKey()}));
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->State, "registered");
  ASSERT_TRUE(r.response->Device);
  ASSERT_TRUE(changes_.WaitUntil([&] { return a.State() == "running"; })) << a.State() << " " << a.LastError();
  auto m = testing::Access::Current(a);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->self.name, "agent-node");
  // A running state is not taken as proof that the engine already has the map, so this gets a wait
  // of its own.
  ASSERT_TRUE(changes_.WaitUntil([&] { return engine_.LastMap().has_value(); }));
  EXPECT_EQ(engine_.LastMap()->self.name, "agent-node");

  ASSERT_TRUE(loop_.Run(a.Logout(base::Context::Background())));
  EXPECT_EQ(a.State(), "needs_login");
  // Logging out keeps the device's row and gives its key an expiry; a deleted row would make the
  // count 0.
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND key_expiry IS NOT NULL",
                  {r.response->Device->id}),
            1);
}

TEST_F(RealServerAgentTest, AUserCodeApprovedRunsTheNodeAndADeniedOneEndsInNeedsLogin) {
  struct Case {
    bool approve;
    std::vector<std::string> states;  // any of them
  };
  const authn::Principal owner = Owner(org_, MakeUser(org_, "owner"));
  for (const Case& c : {Case{true, {"starting", "running"}}, Case{false, {"needs_login"}}}) {
    SCOPED_TRACE(c.approve ? "approved" : "denied");
    // The denied case must not start from the enrolment that the approved case saved, so the old
    // agent is closed first and its state directory removed after.
    if (agent_) agent_->Close();
    agent_.reset();
    std::filesystem::remove_all(dir_.File("node"));
    Agent& a = NewNode();
    LoginResult r =
        loop_.Run(a.Login(base::Context::Background(), {.Server = tls_.Base(), .ServerCA = ca_, .OrgSlug = "acme"}));
    ASSERT_TRUE(r.status) << r.status.error().message();
    ASSERT_TRUE(r.response);
    ASSERT_EQ(r.response->State, "needs_auth");
    ASSERT_FALSE(r.response->UserCode.empty());
    if (c.approve) {
      auto approved = svc_->ApproveRegistration(ctx_, owner, r.response->UserCode);
      ASSERT_TRUE(approved) << approved.error().message();
    } else {
      ASSERT_TRUE(svc_->DenyRegistration(ctx_, owner, r.response->UserCode));
    }
    ASSERT_TRUE(loop_.Run(a.WaitLogin(base::Context::Background())));
    // An approved node may still be starting or may already run when WaitLogin returns, so either
    // state passes.
    EXPECT_NE(std::find(c.states.begin(), c.states.end(), a.State()), c.states.end()) << a.State();
    EXPECT_EQ(testing::Access::State(a).enrolled(), c.approve);
    if (!c.approve) {
      EXPECT_FALSE(a.LastError().empty());
    }
  }
}

}  // namespace
}  // namespace kestramar::agent
