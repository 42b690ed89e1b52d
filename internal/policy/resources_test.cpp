#include "internal/policy/resources.h"

#include <gtest/gtest.h>

#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::J;
using testing::JList;
using testing::kNow;
using testing::Load;
using testing::MapOf;
using testing::T;

constexpr std::string_view kResources = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1", "email": "ann@acme.test", "lastLogin": "2026-03-01T11:00:00Z"}],
  "networks": {"n1": "hq"},
  "devices": [
    {"id": "laptop", "owner": "u1", "addrs": ["100.64.0.1"], "posture": {"diskEncryption": false}},
    {"id": "wg", "owner": "u1", "addrs": ["100.64.0.9"], "wireguard": "phone"},
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["fd7a::2"]},
    {"id": "gw", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.3"], "caps": ["jump"]},
    {"id": "ex", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.4"],
     "flags": ["exit"], "caps": ["exit"]}
  ],
  "routes": [{"device": "gw", "cidr": "10.0.0.0/16", "approved": false, "virtual": "100.97.0.0/16"},
             {"device": "gw", "cidr": "10.0.0.0/24", "virtual": "100.96.0.0/24"}],
  "apps": [
    {"id": "web", "name": "web", "description": "Web", "icon": "globe", "hostDevice": "srv",
     "ports": ["tcp/80:http", "udp/53"]},
    {"id": "db", "name": "db", "gateway": "gw", "host": "10.0.0.10", "ports": ["tcp/5432"]},
    {"id": "sub", "name": "sub", "kind": "subnet", "gateway": "gw", "cidr": "10.0.0.128/25"},
    {"id": "inet", "name": "inet", "kind": "internet", "gateway": "ex", "failure": "block"},
    {"id": "dom", "name": "dom", "kind": "internet", "gateway": "ex", "failure": "block",
     "patterns": ["*.video.test"], "blocks": ["100.100.0.0/24"]},
    {"id": "b-twin", "name": "twin", "hostDevice": "srv"},
    {"id": "a-twin", "name": "twin", "hostDevice": "srv"}
  ],
  "domains": [{"id": "d1", "fqdn": "web.acme.internal", "app": "web"},
              {"id": "d2", "fqdn": "www.acme.test", "external": true, "verified": true, "app": "web"},
              {"id": "d3", "fqdn": "web.acme.test", "external": true, "app": "web"},
              {"id": "d4", "fqdn": "web.acme.internal", "app": "web"}],
  "deviceChecks": {"c-disk": {"name": "disk", "diskEncryption": true}},
  "rules": [%RULES%]
})";

std::shared_ptr<OrgState> ResourcesWithRules(std::string_view rules) {
  std::string text(kResources);
  text.replace(text.find("%RULES%"), 7, rules);
  return Load(text);
}

// "id:state[:check][:internet]" per resource of the device's list.
std::string States(const controlproto::Netmap& nm) {
  std::string out;
  for (const auto& r : nm.resources) {
    if (!out.empty()) out += " ";
    out += r.id + ":" + r.state;
    if (!r.deviceCheck.empty()) out += ":" + r.deviceCheck;
    if (!r.internet.empty()) out += ":" + r.internet;
  }
  return out;
}

TEST(ResourceStates, RulesMerge) {
  struct Case {
    const char* name;
    const char* rules;
    const char* laptop;
    const char* wg;
  };
  const Case cases[] = {
      {"granted beats pending",
       R"({"id": "r1", "subject": "user:u1", "app": "web", "needsApproval": true},
          {"id": "r2", "subject": "user:u1", "app": "web"})",
       "web:granted", "web:granted"},
      {"same state: the better mode replaces",
       R"({"id": "r1", "subject": "user:u1", "app": "inet", "internet": "optional"},
          {"id": "r2", "subject": "user:u1", "app": "inet", "internet": "required"},
          {"id": "r3", "subject": "user:u1", "app": "inet", "internet": "default"})",
       "inet:granted:required", "inet:unavailable"},
      {"external only and expired rules show nothing",
       R"({"id": "r1", "subject": "user:u1", "app": "web", "path": "external_only"},
          {"id": "r2", "subject": "user:u1", "app": "db", "validUntil": "2026-03-01T12:00:00Z"})",
       "", ""},
      {"ahead: scheduled, or pending while unapproved",
       R"({"id": "r1", "subject": "user:u1", "app": "web", "validFrom": "2026-03-02T00:00:00Z"},
          {"id": "r2", "subject": "user:u1", "app": "db", "validFrom": "2026-03-02T00:00:00Z",
           "needsApproval": true})",
       "db:pending web:scheduled", "db:pending web:scheduled"},
      {"blocked by a check, a missing check or the session age",
       R"({"id": "r1", "subject": "user:u1", "app": "web", "check": "c-disk"},
          {"id": "r2", "subject": "user:u1", "app": "db", "check": "gone"},
          {"id": "r3", "subject": "user:u1", "app": "sub", "maxSessionAge": "30m"})",
       "db:blocked sub:blocked web:blocked:disk", "db:blocked sub:blocked web:blocked:disk"},
      {"a WireGuard device that cannot reach the resource",
       R"({"id": "r1", "subject": "user:u1", "app": "dom", "needsApproval": true},
          {"id": "r2", "subject": "user:u1", "app": "inet", "validFrom": "2026-03-02T00:00:00Z"})",
       "dom:pending inet:scheduled", "dom:unavailable inet:unavailable"},
      {"sorted by name, then id",
       R"({"id": "r1", "subject": "user:u1", "app": "b-twin"}, {"id": "r2", "subject": "user:u1", "app": "a-twin"},
          {"id": "r3", "subject": "user:u1", "app": "web"}, {"id": "r4", "subject": "everyone", "app": "db"})",
       "a-twin:granted b-twin:granted web:granted", "a-twin:granted b-twin:granted web:granted"},
  };
  for (const Case& c : cases) {
    auto s = ResourcesWithRules(c.rules);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(States(MapOf(*s, "laptop")), c.laptop) << c.name;
    EXPECT_EQ(States(MapOf(*s, "wg")), c.wg) << c.name;
  }
}

TEST(ResourceStates, ShownRulesBoundTheNextChange) {
  // The first rule is shown and ends at 18:00; it waits for approval, so
  // only the resource states depend on its end.
  auto s = ResourcesWithRules(R"({"id": "r1", "subject": "user:u1", "app": "web", "needsApproval": true,
                         "validUntil": "2026-03-01T18:00:00Z"},
                        {"id": "r2", "subject": "user:u1", "app": "db", "validFrom": "2026-03-01T20:00:00Z"})");
  Compiled c = Compile(*s, kNow, nullptr);
  ASSERT_TRUE(c.next.has_value());
  EXPECT_EQ(*c.next, T("2026-03-01T18:00:00Z"));
  EXPECT_EQ(States(c.maps.at("laptop")), "db:scheduled web:pending");
  EXPECT_EQ(States(MapOf(*s, "laptop", T("2026-03-01T18:00:00Z"))), "db:scheduled");
}

TEST(ResourceStates, Reach) {
  auto s = ResourcesWithRules(R"({"id": "r1", "subject": "user:u1", "app": "web"},
                        {"id": "r2", "subject": "user:u1", "app": "db"},
                        {"id": "r3", "subject": "user:u1", "app": "sub"},
                        {"id": "r4", "subject": "user:u1", "app": "inet"},
                        {"id": "r5", "subject": "user:u1", "app": "dom", "internet": "required"})");
  EXPECT_EQ(JList(MapOf(*s, "laptop").resources),
            // The host device has no IPv4 address: no address.
            R"({"id":"db","name":"db","kind":"app","state":"granted","address":"10.0.0.10","virtual":"100.96.0.10",)"
            R"("ports":[{"proto":6,"first":5432,"last":5432,"mode":"raw"}]},)"
            R"({"id":"dom","name":"dom","kind":"internet","state":"granted","domains":["*.video.test"],"exit":"ex"},)"
            R"({"id":"inet","name":"inet","kind":"internet","state":"granted","exit":"ex","internet":"optional"},)"
            R"({"id":"sub","name":"sub","kind":"subnet","state":"granted","cidr":"10.0.0.128/25","virtual":"100.96.0.128/25"},)"
            R"({"id":"web","name":"web","kind":"app","description":"Web","icon":"globe","state":"granted",)"
            R"("ports":[{"proto":6,"first":80,"last":80,"mode":"http"},{"proto":17,"first":53,"last":53,"mode":"raw"}],)"
            R"("names":["web.acme.internal","www.acme.test"]})");
  // Internet resources are out of a WireGuard device's reach; until db has
  // an assigned address it is shown under the route's translated one.
  auto wg = MapOf(*s, "wg");
  EXPECT_EQ(States(wg), "db:granted dom:unavailable inet:unavailable sub:granted web:granted");
  EXPECT_EQ(wg.resources[0].virtual_, "100.96.0.10");
}

TEST(ResourceStates, WireGuardShowsTheAssignedAddress) {
  std::string text(kResources);
  text.replace(text.find("%RULES%"), 7, R"({"id": "r1", "subject": "user:u1", "app": "db"})");
  text.replace(text.find(R"("domains")"), 0, R"("appAddrs": {"db": "100.99.0.7"}, )");
  auto s = Load(text);
  EXPECT_EQ(MapOf(*s, "wg").resources.at(0).virtual_, "100.99.0.7");
  EXPECT_EQ(MapOf(*s, "laptop").resources.at(0).virtual_, "100.96.0.10");
}

constexpr std::string_view kAvailability = R"({
  "org": {"id": "o1", "slug": "acme"},
  "networks": {"n1": "hq", "n2": "lab"},
  "devices": [
    {"id": "gw-on", "kind": "stationary_network", "network": "n1", "caps": ["jump", "exit", "docker"],
     "flags": ["exit"], "online": true},
    {"id": "gw-off", "kind": "stationary_network", "network": "n2", "caps": ["jump", "exit"], "flags": ["exit"]},
    {"id": "router", "kind": "stationary_network", "network": "n2"},
    {"id": "gw-no-jump", "kind": "stationary_network", "network": "n1", "caps": ["docker"], "online": true},
    {"id": "host-off", "kind": "stationary_network", "network": "n1"},
    {"id": "host-blocked", "kind": "stationary_network", "network": "n1", "blocked": true, "online": true},
    {"id": "vpn", "kind": "external_exit"},
    {"id": "vpn-down", "kind": "external_exit", "online": true}
  ],
  "externalExits": {"vpn": {"gateway": "gw-on"}, "vpn-down": {"gateway": "gw-off"}},
  "routes": [{"device": "gw-on", "cidr": "10.1.0.0/16"}, {"device": "gw-off", "cidr": "10.2.0.0/16"},
             {"device": "router", "cidr": "10.3.0.0/16"}, {"device": "gw-no-jump", "cidr": "10.4.0.0/16"},
             {"device": "gw-on", "cidr": "10.9.0.0/16", "approved": false}],
  "apps": [
    {"id": "ok", "gateway": "gw-on", "host": "10.1.0.5"},
    {"id": "gw-offline", "gateway": "gw-off", "host": "10.2.0.5"},
    {"id": "routed-elsewhere", "gateway": "gw-off", "host": "10.3.0.5"},
    {"id": "unrouted", "gateway": "gw-on", "host": "10.9.0.5"},
    {"id": "subnet-unrouted", "kind": "subnet", "gateway": "gw-on", "cidr": "10.9.0.0/24"},
    {"id": "container", "gateway": "gw-off", "host": "grafana", "container": true},
    {"id": "online-without-jump", "gateway": "gw-no-jump", "host": "10.4.0.5"},
    {"id": "container-without-jump", "gateway": "gw-no-jump", "host": "loki", "container": true},
    {"id": "host-offline", "hostDevice": "host-off"},
    {"id": "host-inactive", "hostDevice": "host-blocked"},
    {"id": "exit-ok", "kind": "internet", "gateway": "gw-on"},
    {"id": "exit-offline", "kind": "internet", "gateway": "gw-off"},
    {"id": "exit-missing", "kind": "internet", "gateway": "nobody"},
    {"id": "exit-external", "kind": "internet", "gateway": "vpn"},
    {"id": "exit-external-down", "kind": "internet", "gateway": "vpn-down"}
  ]
})";

// A gateway that is online but does not carry the resource (it reports no
// "jump" capability) is not offline: the resource has no route.
TEST(Availability, Reasons) {
  auto s = Load(kAvailability);
  std::string got;
  for (const auto& [id, why] : Availability(*s, kNow)) got += id + "=" + why + " ";
  EXPECT_EQ(got,
            "container=gateway_offline container-without-jump=no_route exit-external-down=exit_unavailable "
            "exit-missing=exit_unavailable exit-offline=exit_unavailable gw-offline=gateway_offline "
            "host-inactive=host_offline host-offline=host_offline online-without-jump=no_route "
            "routed-elsewhere=gateway_offline subnet-unrouted=no_route unrouted=no_route ");
}

}  // namespace
}  // namespace kestramar::policy
