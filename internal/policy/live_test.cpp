// CompileLive against full compilation where a live patch moves a route:
// the map whose route choice reads the patched device's online state is
// compiled whole, every other active map is updated from its previous one.
// (corpus_test.cpp checks the same bytes over every device of the corpus.)

#include <gtest/gtest.h>

#include "internal/policy/live.h"
#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::J;
using testing::kNow;
using testing::Load;

// gw1 and gw2 carry the same subnet at equal priority; the online one is
// preferred, then the lower id. gw2 is online, gw1 not: gw2 carries it.
constexpr std::string_view kTwoGateways = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1"}],
  "networks": {"n1": "office"},
  "devices": [
    {"id": "client", "owner": "u1", "addrs": ["100.64.0.1"]},
    {"id": "laptop", "owner": "u1", "addrs": ["100.64.0.2"]},
    {"id": "gw1", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.1"], "caps": ["jump"]},
    {"id": "gw2", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.2"], "caps": ["jump"],
     "online": true},
    {"id": "host", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.2.1"]}
  ],
  "routes": [{"device": "gw1", "cidr": "10.1.0.0/16", "priority": 5},
             {"device": "gw2", "cidr": "10.1.0.0/16", "priority": 5}],
  "apps": [{"id": "net", "kind": "subnet", "gateway": "gw1", "cidr": "10.1.0.0/16"},
           {"id": "svc", "hostDevice": "host", "ports": ["tcp/22"]}],
  "rules": [{"id": "r1", "subject": "device:client", "app": "net"},
            {"id": "r2", "subject": "user:u1", "app": "svc"}]
})";

TEST(CompileLive, MapsWhoseRouteChoiceReadsTheOnlineStateCompileWhole) {
  struct Case {
    const char* device;
    std::size_t whole;  // maps compiled whole among the active ones
    const char* client_route_via;
  };
  const Case cases[] = {
      {"gw1", 1, "gw1"},   // both online now: the lower id takes the subnet
      {"host", 0, "gw2"},  // a resource host: no route competes
      {"laptop", 0, "gw2"},
  };
  auto before = Load(kTwoGateways);
  ASSERT_NE(before, nullptr);
  const Compiled prev = Compile(*before, kNow, nullptr);
  std::vector<std::string> ids;
  for (const auto& [id, nm] : prev.maps) ids.push_back(id);
  const PreviousMap lookup = testing::PreviousIn(prev);
  for (const Case& c : cases) {
    auto after = before->Clone();
    after->PatchDevice(c.device, [&](Device& d) {
      d.Online = !d.Online;
      d.LastSeen = kNow;
    });
    const Compiled got = CompileLive(*before, *after, kNow, ids, prev.access, lookup);
    const Compiled want = Compile(*after, kNow, &ids);
    std::size_t active = 0;
    for (const auto& [id, nm] : want.maps) {
      active += nm.status.state == "active";
      EXPECT_EQ(J(got.maps.at(id)), J(nm)) << c.device << ": map of " << id;
    }
    EXPECT_EQ(got.updated, active - c.whole) << c.device;
    for (const auto& p : got.maps.at("client").peers) {
      EXPECT_EQ(!p.routes.empty(), p.id == c.client_route_via) << c.device << ": peer " << p.id;
    }
  }
}

// Peer records are shared between the maps of one snapshot and its clones;
// a patch made after maps were compiled shows in the clone's next maps and
// never in the maps of the snapshot it was cloned from.
TEST(CompileLive, PeerRecordsAreSharedUntilTheirDeviceIsPatched) {
  auto before = Load(kTwoGateways);
  ASSERT_NE(before, nullptr);
  const Compiled first = Compile(*before, kNow, nullptr);
  auto peer = [](const Compiled& c, const std::string& map, const std::string& id) {
    for (auto it = c.maps.at(map).peers.begin(); it != c.maps.at(map).peers.end(); ++it)
      if (it->id == id) return it.shared();
    return controlproto::sharedList<controlproto::Node>::pointer();
  };
  // The laptop is a peer of the host in both its and the client's flows.
  ASSERT_NE(peer(first, "host", "laptop"), nullptr);
  EXPECT_EQ(peer(first, "host", "client"), peer(Compile(*before, kNow, nullptr), "host", "client"));
  // A peer with routes gets a record of its own.
  ASSERT_NE(peer(first, "client", "gw2"), nullptr);
  EXPECT_FALSE(peer(first, "client", "gw2")->routes.empty());

  auto after = before->Clone();
  EXPECT_EQ(peer(Compile(*after, kNow, nullptr), "host", "laptop"), peer(first, "host", "laptop"));
  after->PatchDevice("laptop", [](Device& d) { d.Endpoints = {AddrPort(Addr::V4(203, 0, 113, 5), 41641)}; });
  const Compiled patched = Compile(*after, kNow, nullptr);
  ASSERT_EQ(peer(patched, "host", "laptop")->endpoints.size(), 1u);
  EXPECT_EQ(peer(patched, "host", "laptop")->endpoints[0].ToString(), "203.0.113.5:41641");
  EXPECT_TRUE(peer(Compile(*before, kNow, nullptr), "host", "laptop")->endpoints.empty());
  EXPECT_EQ(J(patched.maps.at("client")), J(Compile(*after, kNow, nullptr).maps.at("client")));
}

}  // namespace
}  // namespace kestramar::policy
