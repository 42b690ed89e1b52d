// A mapped address of a domain route through an exit, resolved by the
// exit's agent through the real control server's "/exit/lookup".

#include <gtest/gtest.h>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/real_server_fixture.h"
#include "internal/agent/state.h"
#include "internal/control/db_writer.h"
#include "internal/control/peer_testing.h"
#include "internal/control/routes_testing.h"
#include "internal/dataplane/keys.h"
#include "internal/policy/fixture.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOrg = R"({
  "org": {"id": "o1", "slug": "shop", "name": "Shop"},
  "users": [{"id": "u-ann", "email": "ann@shop.test", "name": "Ann"}],
  "networks": {"n1": "hq"},
  "devices": [
    {"id": "ann-laptop", "owner": "u-ann", "addrs": ["100.64.0.7"]},
    {"id": "gw", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.2"],
     "flags": ["exit"], "caps": ["exit"]}
  ],
  "apps": [{"id": "a-net", "kind": "internet", "gateway": "gw", "failure": "block",
            "patterns": ["*.example.test"], "blocks": ["100.100.0.0/24", "fd00:100::/64"]}],
  "rules": [{"id": "r-net", "subject": "user:u-ann", "app": "a-net"}]
})";

std::string AQuery(const std::string& name) {
  dns::Message q;
  q.id = 7;
  q.rd = true;
  q.question.Add(dns::Question{.name = name, .type = dns::kTypeA, .klass = dns::kClassIN});
  std::vector<std::uint8_t> wire;
  EXPECT_TRUE(dns::Pack(q, wire));
  return std::string(wire.begin(), wire.end());
}

class ExitLookupRealServerTest : public RealServerFixture {
 protected:
  void BeforeServe() override {
    auto w = control::testing::WriteFixture(ctx_, store(), kOrg, {.now_ms = base::UnixMillis(clock_.Now())});
    ASSERT_TRUE(w) << w.error().message();
  }
};

TEST_F(ExitLookupRealServerTest, AMappedAddressResolvesToTheRoutesName) {
  // The exit's agent: enrolled as the fixture's "gw".
  persisted st;
  st.Server = tls_.Base();
  st.ServerCA = ca_;
  st.ServerKey = srv_->PublicKey();
  st.Machine = controlproto::NewMachinePrivate();
  const auto node = dataplane::NewNodeKey();
  st.NodeKey = node.privateText;
  st.Device = controlproto::DeviceInfo{.id = "gw", .name = "gw"};
  std::filesystem::create_directories(dir_.File("node"));
  WriteAll(dir_.File("node") + "/state.json", EncodeState(st));
  Exec("UPDATE devices SET machine_key = ?1, node_key = ?2 WHERE id = 'gw'",
       {st.Machine.Public().String(), dataplane::NodeKeyOf(node.privateText)->String()});

  // The laptop asks for a name under the route: the server hands out a
  // mapped address of the exit's blocks.
  control::testing::peer& laptop = Connect();
  Exec("UPDATE devices SET machine_key = ?1 WHERE id = 'ann-laptop'", {laptop.n->machine().Public().String()});
  laptop.n->node = policy::FixtureKey("ann-laptop");
  srv_->enqueue("o1", control::changeAll);
  ASSERT_TRUE(srv_->org("o1")->current(ctx_));
  auto r = Call(laptop, "/dns", AQuery("www.example.test."));
  ASSERT_EQ(r.status, 200) << r.body;
  dns::Message reply;
  ASSERT_TRUE(dns::Parse(std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()), reply));
  ASSERT_EQ(reply.answer.size(), 1u);
  const auto& ip = reply.answer[0].rdata.ip;
  const netip::Addr mapped = netip::Addr::V4({ip[0], ip[1], ip[2], ip[3]});
  ASSERT_TRUE(netip::Prefix::Parse("100.100.0.0/24")->Contains(mapped)) << mapped.ToString();

  Config c = NodeConfig();
  c.Resolver = [](base::Context, std::string name) -> base::Task<base::Result<std::vector<netip::Addr>>> {
    if (name != "www.example.test") co_return base::Fail("unexpected name " + name);
    co_return std::vector<netip::Addr>{netip::Addr::V4(192, 0, 2, 80)};
  };
  NewNode(std::move(c));
  auto got = loop_.Run(testing::Access::ExitResolveFor(*agent_, base::Context::Background(), mapped, ""));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, netip::Addr::V4(192, 0, 2, 80));
  std::string name;
  EXPECT_TRUE(testing::Access::Mapped(*agent_).get(mapped, agentClock_.Now(), name));
  EXPECT_EQ(name, "www.example.test");

  // A malformed address: the server's refusal comes back as it is.
  got = loop_.Run(testing::Access::ExitResolveFor(*agent_, base::Context::Background(), netip::Addr(), ""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid_request: invalid address");

  // With the server gone, the mapped address still resolves: its name comes
  // from the table the first lookup filled, not from another request.
  tls_.Close();
  got = loop_.Run(testing::Access::ExitResolveFor(*agent_, base::Context::Background(), mapped, ""));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, netip::Addr::V4(192, 0, 2, 80));
}

}  // namespace
}  // namespace kestramar::agent
