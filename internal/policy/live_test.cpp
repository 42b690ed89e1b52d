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

}  // namespace
}  // namespace kestramar::policy
