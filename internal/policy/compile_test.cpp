#include <gtest/gtest.h>

#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::J;
using testing::kNow;
using testing::Load;
using testing::MapOf;
using testing::T;

constexpr std::string_view kFrame = R"({
  "org": {"id": "o1", "slug": "acme", "name": "Acme"},
  "users": [{"id": "u1", "email": "ann@acme.test", "name": "Ann"}],
  "teams": {"t1": "ops", "t2": "dev"},
  "networks": {"n1": "office"},
  "memberships": [{"user": "u1", "team": "t1"}, {"user": "u1", "team": "t2", "role": "r1"},
                  {"user": "u1", "team": "t1", "role": "r2"}],
  "devices": [
    {"id": "laptop", "owner": "u1", "network": "n1", "addrs": ["100.64.0.1"],
     "flags": ["exit"], "caps": ["tun"]},
    {"id": "server", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.2"],
     "flags": ["entry", "exit"], "caps": ["exit", "entry"]},
    {"id": "pending", "kind": "stationary_network", "approved": false},
    {"id": "relay1", "kind": "stationary_network", "flags": ["entry"], "caps": ["entry", "relay"],
     "relayCert": "aa"},
    {"id": "relay2", "kind": "stationary_network", "flags": ["entry"], "caps": ["entry"],
     "relayCert": "bb"},
    {"id": "relay3", "kind": "stationary_network", "flags": ["entry"], "caps": ["entry", "relay"]}
  ],
  "orgNodes": {
    "relay1": {"regionId": 901, "region": "fra", "hostname": "r1.acme.test", "relayPort": 443,
               "stunPort": 3478, "relayEnabled": true, "ipv4": "192.0.2.1"},
    "relay2": {"regionId": 902, "region": "ams", "hostname": "r2.acme.test", "relayEnabled": true},
    "relay3": {"regionId": 903, "region": "par", "hostname": "r3.acme.test", "relayEnabled": true}
  },
  "sharedRelays": [{"id": 2, "code": "b", "name": "B", "nodes": []},
                   {"id": 1, "code": "a", "name": "A", "nodes": []}],
  "shares": [{"id": "s1", "source": "o1", "target": "o3", "app": "x"}],
  "partners": [
    {"org": {"id": "o3", "slug": "third"},
     "devices": [{"id": "q1", "kind": "stationary_network", "flags": ["entry"],
                  "caps": ["entry", "relay"], "relayCert": "cc"}],
     "orgNodes": {"q1": {"regionId": 900, "region": "lon", "relayEnabled": true}}},
    {"org": {"id": "o2", "slug": "beta"},
     "sharedRelays": [{"id": 7, "code": "g", "name": "G", "nodes": []}],
     "devices": [{"id": "p1", "kind": "stationary_network", "flags": ["entry"],
                  "caps": ["entry", "relay"], "relayCert": "dd"}],
     "orgNodes": {"p1": {"regionId": 905, "region": "nyc", "relayEnabled": true}}}
  ]
})";

TEST(Compile, DeviceListSelectsMaps) {
  auto s = Load(kFrame);
  EXPECT_EQ(Compile(*s, kNow, nullptr).maps.size(), s->DeviceCount());
  std::vector<std::string> none;
  EXPECT_TRUE(Compile(*s, kNow, &none).maps.empty());
  std::vector<std::string> some{"server", "ghost", "server"};
  auto c = Compile(*s, kNow, &some);
  ASSERT_EQ(c.maps.size(), 1u);
  EXPECT_EQ(c.maps.begin()->first, "server");
}

TEST(Compile, NodeRecord) {
  auto s = Load(kFrame);
  auto laptop = MapOf(*s, "laptop");
  EXPECT_EQ(laptop.self.owner, "ann@acme.test");  // the owner wins over the network
  ASSERT_TRUE(laptop.self.user.has_value());
  EXPECT_EQ(J(*laptop.self.user), R"({"id":"u1","email":"ann@acme.test","name":"Ann"})");
  EXPECT_EQ(laptop.self.teams, (std::vector<std::string>{"dev", "ops"}));
  EXPECT_TRUE(laptop.self.flags.empty());  // "exit" is flagged but not reported

  auto server = MapOf(*s, "server");
  EXPECT_EQ(server.self.owner, "office");
  EXPECT_FALSE(server.self.user.has_value());
  EXPECT_EQ(server.self.flags, (std::vector<std::string>{"entry", "exit"}));
  EXPECT_EQ(server.status.state, "active");
  EXPECT_EQ(MapOf(*s, "pending").status.state, "pending_approval");
}

TEST(Compile, RelayServiceAndRegions) {
  auto s = Load(kFrame);
  auto m = MapOf(*s, "laptop");
  std::vector<std::string> regions;
  for (const auto& r : m.relays.regions)
    regions.push_back(std::to_string(r.id) + ":" + r.code + (r.noHome ? ":nohome" : ""));
  // Instance regions, the org's own relay with a certificate, then partner
  // node regions renumbered by partner position in id order (o2, o3).
  EXPECT_EQ(regions, (std::vector<std::string>{"1:a", "2:b", "901:org-fra", "1005:beta-org-nyc:nohome",
                                               "1100:third-org-lon:nohome"}));
  EXPECT_EQ(J(m.relays.regions[2]),
            R"({"id":901,"code":"org-fra","name":"fra","nodes":[{"name":"relay1","hostName":"r1.acme.test",)"
            R"("ipv4":"192.0.2.1","relayPort":443,"stunPort":3478,"certSha256":"aa"}]})");

  EXPECT_TRUE(MapOf(*s, "relay1").services.relay.has_value());
  EXPECT_FALSE(MapOf(*s, "relay2").services.relay.has_value());  // no "relay" capability
  // Without a certificate: a relay service but no region.
  auto r3 = MapOf(*s, "relay3");
  ASSERT_TRUE(r3.services.relay.has_value());
  EXPECT_EQ(J(*r3.services.relay), R"({"regionId":903,"hostName":"r3.acme.test","relayPort":0,"stunPort":0})");
}

TEST(Compile, WebPKIRelayHasARegionWithoutAPin) {
  std::string text(kFrame);
  text.replace(text.find(R"("relayCert": "aa")"), 17, R"("relayCert": "webpki")");
  auto m = MapOf(*Load(text), "laptop");
  ASSERT_GE(m.relays.regions.size(), 3u);
  ASSERT_EQ(m.relays.regions[2].id, 901);
  ASSERT_EQ(m.relays.regions[2].nodes.size(), 1u);
  EXPECT_EQ(m.relays.regions[2].nodes[0].certSha256, "");
}

TEST(Compile, SuspendedOrgGivesReducedMaps) {
  std::string text(kFrame);
  text.replace(text.find(R"("name": "Acme"})"), 15, R"("name": "Acme", "active": false})");
  auto s = Load(text);
  auto maps = Compile(*s, kNow, nullptr).maps;
  // Every device still gets its (reduced) map: six devices of the org.
  ASSERT_EQ(maps.size(), 6u);
  for (const auto& [id, nm] : maps) {
    EXPECT_EQ(nm.status.state, "org_suspended") << id;
    std::string json = J(nm);
    EXPECT_NE(json.find(R"("peers":[])"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("filter":{"rules":[]},"services":{},"dns":{},"exits":{},"ca":{}})"),
              std::string::npos)
        << json;
  }
}

TEST(Compile, KeyExpiryDrivesStateAndNextChange) {
  TableBuilder b;
  b.AddDevice("d1").KeyExpiry = kNow;
  b.AddDevice("d2").KeyExpiry = kNow + std::chrono::seconds(1);
  auto s = b.Build();
  auto c = Compile(*s, kNow, nullptr);
  EXPECT_EQ(c.maps.at("d1").status.state, "key_expired");
  EXPECT_EQ(c.maps.at("d2").status.state, "active");
  ASSERT_TRUE(c.next.has_value());
  EXPECT_EQ(*c.next, kNow + std::chrono::seconds(1));

  // Inside the window the record and the maps are reused unchanged.
  auto again = Compile(*s, kNow + std::chrono::milliseconds(500), nullptr);
  EXPECT_EQ(again.next, c.next);
  EXPECT_EQ(J(again.maps.at("d2")), J(c.maps.at("d2")));
  auto later = Compile(*s, kNow + std::chrono::seconds(1), nullptr);
  EXPECT_EQ(later.maps.at("d2").status.state, "key_expired");
  EXPECT_FALSE(later.next.has_value());
}

}  // namespace
}  // namespace kestramar::policy
