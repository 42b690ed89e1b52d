// The members of the node's status that come from its services.

#include <gtest/gtest.h>

#include "internal/agent/agent_fixture.h"

namespace kestramar::agent {
namespace {

using testing::Access;

TEST_F(AgentTest, TheStatusShowsTheSSHServerWhileItRuns) {
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  // The engine comes straight from the fake's starter and is installed through Access, so no Up
  // takes place.
  auto started = engine.Starter(std::make_shared<testHooks>())("privkey:" + std::string(63, '1') + "2", {});
  ASSERT_TRUE(started);
  Access::SetEngine(*a, *started);
  auto m = std::make_shared<controlproto::Netmap>();
  m->status.state = "active";
  m->self.addresses = {*netip::Addr::Parse("100.64.0.1")};
  m->services.ssh = controlproto::SSHService{};
  EXPECT_FALSE(a->Status().SSH);
  Access::SyncServices(*a, m);
  EXPECT_TRUE(a->Status().SSH);
  EXPECT_NE(localapi::ToJSON(a->Status()).find(R"("ssh":true)"), std::string::npos);
  // Works on a copy because the agent may still hold the first map, which it took as shared and
  // const.
  auto without = std::make_shared<controlproto::Netmap>(*m);
  without->services.ssh.reset();
  // Dropping the service from the map has to stop the running server as well.
  Access::SyncServices(*a, without);
  EXPECT_FALSE(a->Status().SSH);
  a->Close();
}

}  // namespace
}  // namespace kestramar::agent
