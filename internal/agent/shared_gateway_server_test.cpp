// A shared gateway against the real control server on a real database,
// enrolled with its node token: its relay admission ("/relay/admit") and
// its hosted stacks ("/stack" and their map streams). The back-offs are
// timed against scripted servers in relay_test.cpp and stacks_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/real_server_fixture.h"
#include "internal/dataplane/keys.h"
#include "internal/control/peer_testing.h"
#include "internal/control/routes_testing.h"
#include "internal/control/server.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/temp_dir.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;

class SharedGatewayRealServerTest : public RealServerFixture {
 protected:
  // The gateway's agent on the test's state directory, logged in with its
  // node token unless it is already enrolled there.
  Agent& Gateway(const std::string& token) {
    NewNode(GatewayConfig());
    Access::UseRelay(*agent_, relays_);
    if (!token.empty()) {
      LoginWithNodeToken(token);
    } else {
      EXPECT_TRUE(agent_->Start());
    }
    return *agent_;
  }

  // The node keys of the approved, unblocked devices.
  std::vector<controlproto::NodeKey> UsableKeys() {
    std::vector<controlproto::NodeKey> keys;
    for (const std::string& text :
         db::testing::Rows(db_->Writer(),
                           "SELECT node_key FROM devices WHERE node_key IS NOT NULL AND approved = 1 AND blocked = 0",
                           {})) {
      auto k = controlproto::NodeKey::Parse(text);
      if (k) keys.push_back(*k);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // Every hosted stack's status row is "running".
  bool AllRunning(std::size_t n) {
    auto rows = Access::StackStatus(*agent_);
    return rows.size() == n && std::all_of(rows.begin(), rows.end(), [](auto& r) { return r.State == "running"; });
  }
  // The stack's own device row: its id and stored node key.
  std::pair<std::string, std::string> StackRow(const std::string& org) {
    auto rows = db::testing::Rows(db_->Writer(),
                                  "SELECT id || '|' || coalesce(node_key, '') FROM devices "
                                  "WHERE kind = 'gateway_stack' AND org_id = ?1",
                                  {org});
    if (rows.size() != 1) return {};
    const auto bar = rows[0].find('|');
    return {rows[0].substr(0, bar), rows[0].substr(bar + 1)};
  }

  testing::FakeRelay relays_;
};

TEST_F(SharedGatewayRealServerTest, TheStreamAdmitsTheSeededKeysAndFollowsTheRelayRole) {
  const auto made = MakeGateway({.name = "Edge", .relay = true, .exit = false});
  // Two usable devices and a blocked one, with keys that parse (the
  // fixture's own stored keys do not, so they are never admitted).
  auto key = [] { return controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes()); };
  for (int i = 0; i < 3; ++i) {
    const std::string id = Device(org_);
    Exec("UPDATE devices SET node_key = ?1, blocked = ?2 WHERE id = ?3", {key().String(), i == 2 ? 1 : 0, id});
  }
  const auto seeded = UsableKeys();
  ASSERT_EQ(seeded.size(), 2u);

  // The gateway's map names its relay service, which starts the relay and
  // its admission stream.
  Gateway(made.Token);
  ASSERT_TRUE(relays_.WaitRunning(1));
  EXPECT_EQ(relays_.Starts().at(0).HostName, "gw.example.test");
  // The first update: every usable key of the organisation, the blocked
  // one left out.
  ASSERT_TRUE(relays_.WaitAllowed(1));
  EXPECT_EQ(relays_.Allowed()[0], seeded);

  // A keep-alive changes nothing; then every device blocked: an update
  // with no keys admits none.
  clock_.Advance(srv_->KeepAlive);
  Exec("UPDATE devices SET blocked = 1");
  srv_->admit.refresh();
  ASSERT_TRUE(relays_.WaitAllowed(2));
  EXPECT_TRUE(relays_.Allowed()[1].empty());

  // The relay role switched off: the server ends the stream and the next
  // map has no relay service, so the relay stops with its admission task.
  // Switched on again, a new relay gets the keys again (the device keys
  // unblocked first).
  Exec("UPDATE shared_gateways SET relay_enabled = 0 WHERE id = ?1", {made.Gateway.Gateway.ID});
  srv_->admit.refresh();
  srv_->enqueue(org_, control::changeAll);
  ASSERT_TRUE(relays_.WaitRunning(0));
  Exec("UPDATE devices SET blocked = 0");
  Exec("UPDATE devices SET blocked = 1 WHERE node_key = ?1", {seeded[0].String()});
  Exec("UPDATE shared_gateways SET relay_enabled = 1 WHERE id = ?1", {made.Gateway.Gateway.ID});
  srv_->admit.refresh();
  srv_->enqueue(org_, control::changeAll);
  ASSERT_TRUE(relays_.WaitRunning(1));
  ASSERT_TRUE(relays_.WaitAllowed(3));
  const auto last = relays_.Allowed().back();
  EXPECT_EQ(std::count(last.begin(), last.end(), seeded[0]), 0);
  EXPECT_EQ(std::count(last.begin(), last.end(), seeded[1]), 1);

  // Closing ends the admission task and the relay.
  agent_->Close();
  EXPECT_EQ(relays_.Running(), 0);
  agent_.reset();
  // Three updates with keys in all: the keep-alive admitted nothing.
  EXPECT_EQ(relays_.Allowed().size(), 3u);
}

// Every stack holds a map stream on the gateway's one control channel:
// more stacks than an ordinary channel's stream limit all run.
TEST_F(SharedGatewayRealServerTest, MoreStacksThanAnOrdinaryChannelCarriesAllRun) {
  const std::size_t n = control::kChannelStreams + 8;
  MakeExternalDomain(org_, "app.0.example.test");
  for (std::size_t i = 1; i < n; ++i)
    MakeExternalDomain(MakeOrg("org-" + std::to_string(i)).ID, "app." + std::to_string(i) + ".example.test");
  const auto made = MakeGateway({.name = "Edge", .relay = false, .entry = true, .exit = false});
  Agent& a = Gateway(made.Token);
  EXPECT_TRUE(changes_.WaitUntil([&] { return AllRunning(n); })) << a.LastError();
}

TEST_F(SharedGatewayRealServerTest, EntryStacksRegisterRunAndRenewAKeyInUse) {
  // Three organisations with verified entry domains; the gateway serves
  // entry for all of them.
  const std::vector<std::string> orgs = {org_, MakeOrg("beta").ID, MakeOrg("gamma").ID};
  for (const std::string& o : orgs) MakeExternalDomain(o, "app." + o + ".example.test");
  const auto made = MakeGateway({.name = "Edge", .relay = false, .entry = true, .exit = false});

  Agent* a = &Gateway(made.Token);
  ASSERT_TRUE(changes_.WaitUntil([&] { return AllRunning(3); })) << a->LastError();
  std::vector<std::string> refs;
  for (const std::string& o : orgs) refs.push_back(o);
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(a->StackRefs("entry"), refs);
  EXPECT_EQ(engine_.Starts(), 3);
  // Each stack registered its own node key: the server stores what the
  // node saved.
  auto keys = Access::StackKeys(*a);
  ASSERT_EQ(keys.size(), 3u);
  const std::string beta = orgs[1];
  const std::string saved = keys.at("entry:" + beta);
  const auto savedPublic = dataplane::NodeKeyOf(saved);
  ASSERT_TRUE(savedPublic) << savedPublic.error().message();
  auto [stackID, stored] = StackRow(beta);
  ASSERT_FALSE(stackID.empty());
  EXPECT_EQ(stored, savedPublic->String());

  // While the node is down, the saved key of beta's stack comes to belong
  // to another device. On the next start the server refuses it with
  // "node_key_in_use": the node drops it, makes a new one and runs on it.
  agent_->Close();
  agent_.reset();
  const std::string other = Device(beta);
  Exec("UPDATE devices SET node_key = ?1 WHERE id = ?2",
       {controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes()).String(), stackID});
  Exec("UPDATE devices SET node_key = ?1 WHERE id = ?2", {savedPublic->String(), other});
  a = &Gateway("");
  ASSERT_TRUE(changes_.WaitUntil([&] { return Access::StackKeys(*agent_).count("entry:" + beta) == 0; }));
  ASSERT_TRUE(counting_.WaitArmed(1s, 1));
  agentClock_.Advance(1s);
  ASSERT_TRUE(changes_.WaitUntil([&] { return AllRunning(3); })) << a->LastError();
  const std::string renewed = Access::StackKeys(*a).at("entry:" + beta);
  EXPECT_NE(renewed, saved);
  EXPECT_EQ(StackRow(beta).second, dataplane::NodeKeyOf(renewed)->String());
  EXPECT_NE(ReadAll(dir_.File("node") + "/state.json").find(renewed), std::string::npos);
}

}  // namespace
}  // namespace kestramar::agent
