/*
 * Each map test loads a small organisation from JSON, compiles the map of one device and compares
 * its peers, filter rules or jump service with the exact expected text. The shared base has a
 * client and two gateways in one network, and a test adds its own routes, apps and rules to it.
 * Where a capability, online state or client type matters, the snapshot is cloned and the clone
 * patched before compiling. Since the comparisons are literal, they pin the order of the output as
 * well as its content. The last test calls mergeRules directly with hand-built rules.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::J;
using testing::JList;
using testing::kNow;
using testing::Load;
using testing::MapOf;
using testing::Prefixes;

// The result points into nm. Passing a temporary map works only while the value is read within the
// same full expression, as the calls below do.
const controlproto::Node* PeerOf(const controlproto::Netmap& nm, std::string_view id) {
  for (const auto& p : nm.peers)
    if (p.id == id) return &p;
  return nullptr;
}

// Keeps the map's order and any repeats, so comparisons also check sorting.
std::vector<std::string> PeerIDs(const controlproto::Netmap& nm) {
  std::vector<std::string> out;
  for (const auto& p : nm.peers) out.push_back(p.id);
  return out;
}

// A client of user u1 and gateways of network n1 in front of resources.
constexpr std::string_view kGateways = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1"}],
  "networks": {"n1": "office"},
  "devices": [
    {"id": "client", "owner": "u1", "addrs": ["100.64.0.1", "fd7a::1"]},
    {"id": "gw1", "name": "b-gate", "kind": "stationary_network", "network": "n1",
     "addrs": ["100.64.1.1"], "caps": ["jump"], "online": true},
    {"id": "gw2", "name": "a-gate", "kind": "stationary_network", "network": "n1",
     "addrs": ["100.64.1.2"], "caps": ["jump"]},
    {"id": "host", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.2.1", "fd7a::2:1"]}
  ],
  %EXTRA%
})";

// The text goes in after a comma, so extra needs at least one JSON member and no trailing comma.
// The 7 is the length of the placeholder.
std::shared_ptr<OrgState> G(std::string_view extra) {
  std::string text(kGateways);
  text.replace(text.find("%EXTRA%"), 7, extra);
  return Load(text);
}

TEST(Filters, RulesOfOneSourceMerge) {
  auto s = G(R"(
    "routes": [{"device": "gw1", "cidr": "10.0.0.0/24"}],
    "apps": [{"id": "a", "gateway": "gw1", "host": "10.0.0.10", "ports": ["tcp/80", "tcp/443", "47/0"]},
             {"id": "b", "gateway": "gw1", "host": "10.0.0.11", "ports": ["tcp/443", "udp/53"]},
             {"id": "c", "gateway": "gw1", "host": "10.0.0.10", "ports": ["tcp/80", "tcp/0-65535"]}],
    "rules": [{"id": "r1", "subject": "user:u1", "app": "a"}, {"id": "r2", "subject": "user:u1", "app": "b"},
              {"id": "r3", "subject": "user:u1", "app": "c"}])");
  auto gw = MapOf(*s, "gw1");
  EXPECT_EQ(J(gw.filter),
            R"({"rules":[{"srcs":["100.64.0.1/32","fd7a::1/128"],"dsts":[)"
            R"({"net":"10.0.0.10/32","first":0,"last":65535},{"net":"10.0.0.10/32","first":80,"last":80},)"
            R"({"net":"10.0.0.10/32","first":443,"last":443},{"net":"10.0.0.11/32","first":443,"last":443}],"protos":[6]},)"
            R"({"srcs":["100.64.0.1/32","fd7a::1/128"],"dsts":[{"net":"10.0.0.11/32","first":53,"last":53}],"protos":[17]}]})");
  // The client receives no rules and reaches the gateway's matching route.
  auto client = MapOf(*s, "client");
  // Rules are made only at the destination end of a flow, and the client is purely a source here.
  EXPECT_EQ(J(client.filter), R"({"rules":[]})");
  ASSERT_NE(PeerOf(client, "gw1"), nullptr);
  EXPECT_EQ(Prefixes(PeerOf(client, "gw1")->routes), "10.0.0.0/24");
}

// Without flows both lists must still appear as empty arrays rather than be left out of the JSON.
TEST(Filters, NodeWithoutFlows) {
  auto s = G(R"("zones": [])");
  std::string json = J(MapOf(*s, "client"));
  EXPECT_NE(json.find(R"("peers":[])"), std::string::npos);
  EXPECT_NE(json.find(R"("filter":{"rules":[]})"), std::string::npos);
}

TEST(Filters, ResourceOnTheNodeItself) {
  auto s = G(R"("apps": [{"id": "svc", "hostDevice": "host", "ports": ["tcp/22", "tcp/5000-5001"]}],
                "rules": [{"id": "r", "subject": "user:u1", "app": "svc"}])");
  auto host = MapOf(*s, "host");
  // The rule is filled port by port and within each port by address; the final sort regroups it by
  // address, with IPv4 ahead of IPv6.
  EXPECT_EQ(JList(host.filter.rules[0].dsts),
            R"({"net":"100.64.2.1/32","first":22,"last":22},{"net":"100.64.2.1/32","first":5000,"last":5001},)"
            R"({"net":"fd7a::2:1/128","first":22,"last":22},{"net":"fd7a::2:1/128","first":5000,"last":5001})");
  // A resource on a device gives its user the peer but no routes.
  auto client = MapOf(*s, "client");
  EXPECT_EQ(PeerIDs(client), (std::vector<std::string>{"host"}));
  EXPECT_TRUE(client.peers[0].routes.empty());
  EXPECT_FALSE(host.services.jump.has_value());
}

// Both gateways offer the same /16, so the outcome rests on priority, then online state, then id,
// where gw1 compares below gw2. With priorities 10 and 5 the offline gw2 wins; at 5 each, gw1 wins
// by being online, or by its id when both are.
TEST(Filters, RouteChoice) {
  struct Case {
    const char* name;
    int prio1, prio2;
    bool online2;
    const char* winner;
  };
  // gw1 is online; gw2 (the lower id) is not, unless the case says so.
  const Case cases[] = {
      {"lower priority wins although offline", 10, 5, false, "gw2"},
      {"equal priority: online first", 5, 5, false, "gw1"},
      {"equal priority, both online: lower id", 5, 5, true, "gw1"},
  };
  // The doubled braces are literal ones for fmt. The gw2 route stands first in the text, which is
  // why prio2 is passed before prio1.
  for (const Case& c : cases) {
    auto s = G(fmt::format(R"(
      "routes": [{{"device": "gw2", "cidr": "10.1.0.0/16", "priority": {}}},
                 {{"device": "gw1", "cidr": "10.1.0.0/16", "priority": {}}}],
      "apps": [{{"id": "net", "kind": "subnet", "gateway": "gw1", "cidr": "10.1.0.0/16"}}],
      "rules": [{{"id": "r", "subject": "user:u1", "app": "net"}}])",
                           c.prio2, c.prio1));
    auto copy = s->Clone();
    copy->PatchDevice("gw2", [&](Device& d) { d.Online = c.online2; });
    auto client = MapOf(*copy, "client");
    // Losing the prefix does not remove a gateway: both stay peers, and only the routes differ.
    ASSERT_EQ(client.peers.size(), 2u) << c.name;
    const char* loser = std::string_view(c.winner) == "gw1" ? "gw2" : "gw1";
    EXPECT_EQ(Prefixes(PeerOf(client, c.winner)->routes), "10.1.0.0/16") << c.name;
    EXPECT_TRUE(PeerOf(client, loser)->routes.empty()) << c.name;
  }
}

TEST(Filters, SubnetUnderVirtualPrefix) {
  auto s = G(R"(
    "routes": [{"device": "gw1", "cidr": "192.168.1.0/24", "virtual": "100.96.1.0/24", "priority": 1},
               {"device": "gw2", "cidr": "192.168.0.0/16", "priority": 2}],
    "apps": [{"id": "lan", "kind": "subnet", "gateway": "gw1", "cidr": "192.168.1.0/24"}],
    "rules": [{"id": "r", "subject": "user:u1", "app": "lan"}])");
  auto client = MapOf(*s, "client");
  EXPECT_EQ(Prefixes(PeerOf(client, "gw1")->routes), "100.96.1.0/24 192.168.1.0/24");
  EXPECT_TRUE(PeerOf(client, "gw2")->routes.empty());

  // A hosted WireGuard client reaches only the virtual prefix.
  auto wg = s->Clone();
  wg->PatchDevice("client", [](Device& d) { d.WireGuard = "phone"; });
  auto phone = MapOf(*wg, "client");
  EXPECT_EQ(Prefixes(PeerOf(phone, "gw1")->routes), "100.96.1.0/24");
  // The peer is absent altogether, unlike above, where the losing gw2 stays with an empty route
  // list.
  EXPECT_EQ(PeerOf(phone, "gw2"), nullptr);  // its route has no virtual prefix

  // The gateway serves its routes with their virtual prefixes.
  auto gw = MapOf(*s, "gw1");
  ASSERT_TRUE(gw.services.jump.has_value());
  EXPECT_EQ(J(*gw.services.jump),
            R"({"routes":[{"cidr":"192.168.1.0/24","virtual":"100.96.1.0/24","masquerade":false}]})");
  // The filter names the real subnet, not the virtual one, and without listed ports the range is 0
  // to 65535.
  EXPECT_EQ(JList(gw.filter.rules[0].dsts), R"({"net":"192.168.1.0/24","first":0,"last":65535})");
}

TEST(Filters, HostsByAddressAndByName) {
  auto s = G(R"(
    "routes": [{"device": "gw1", "cidr": "10.0.0.0/24"}, {"device": "gw1", "cidr": "172.16.0.0/12"},
               {"device": "gw1", "cidr": "10.5.0.0/16", "approved": false}],
    "apps": [{"id": "ip", "gateway": "gw1", "host": "10.0.0.10", "ports": ["tcp/80"]},
             {"id": "name", "gateway": "gw1", "host": "db.internal", "ports": ["tcp/5432"]}],
    "rules": [{"id": "r1", "subject": "user:u1", "app": "ip"}])");
  EXPECT_EQ(Prefixes(PeerOf(MapOf(*s, "client"), "gw1")->routes), "10.0.0.0/24");

  auto byname = G(R"(
    "routes": [{"device": "gw1", "cidr": "10.0.0.0/24"}, {"device": "gw1", "cidr": "172.16.0.0/12"},
               {"device": "gw1", "cidr": "10.5.0.0/16", "approved": false}],
    "apps": [{"id": "name", "gateway": "gw1", "host": "db.internal", "ports": ["tcp/5432"]}],
    "rules": [{"id": "r1", "subject": "user:u1", "app": "name"}])");
  // Without "jump_names" the gateway resolves nothing itself: the client
  // gets every approved route, the gateway admits the name.
  EXPECT_EQ(Prefixes(PeerOf(MapOf(*byname, "client"), "gw1")->routes), "10.0.0.0/24 172.16.0.0/12");
  // The destination carries the name in place of a net, as there is no address to match on.
  EXPECT_EQ(JList(MapOf(*byname, "gw1").filter.rules[0].dsts),
            R"({"host":"db.internal","first":5432,"last":5432})");
}

// One resource with two labelled ports, each granted by its own rule, so that the duplicate
// handling of two flows to one resource can be seen.
constexpr std::string_view kNamed = R"(
    "routes": [{"device": "gw1", "cidr": "10.0.0.0/24"}],
    "apps": [{"id": "name", "gateway": "gw1", "host": "db.internal", "ports": ["pg=tcp/5432", "web=tcp/80"]}],
    "rules": [{"id": "r1", "subject": "user:u1", "app": "name", "ports": ["pg"]},
              {"id": "r2", "subject": "user:u1", "app": "name", "ports": ["web"]}])";

TEST(Filters, NamedResource) {
  auto base = G(kNamed);
  auto unallocated = base->Clone();
  unallocated->PatchDevice("gw1", [](Device& d) { d.Capabilities = {"jump", "jump_names"}; });
  // No virtual address yet: the flow adds nothing, not even the peer.
  EXPECT_TRUE(MapOf(*unallocated, "client").peers.empty());
  // The missing address is reported once although two rules lead to the resource. The last field
  // is false here and true for the local address in LocalSite.
  EXPECT_EQ(Needs(*unallocated, kNow).second, (std::vector<AppNeed>{{"o1", "o1", "name", false}}));

  // The addition starts with a comma because it continues the member list that kNamed leaves open.
  auto s = G(std::string(kNamed) + R"(, "appAddrs": {"name": "100.96.0.7"})");
  auto copy = s->Clone();
  copy->PatchDevice("gw1", [](Device& d) { d.Capabilities = {"jump", "jump_names"}; });
  EXPECT_EQ(Prefixes(PeerOf(MapOf(*copy, "client"), "gw1")->routes), "100.96.0.7/32");
  auto gw = MapOf(*copy, "gw1");
  // Both rules end up in one, and port 80 precedes 5432 although the resource lists them the other
  // way round.
  EXPECT_EQ(JList(gw.filter.rules[0].dsts),
            R"({"net":"100.96.0.7/32","first":80,"last":80},{"net":"100.96.0.7/32","first":5432,"last":5432})");
  // Two flows to one named resource give one translation.
  EXPECT_EQ(J(*gw.services.jump),
            R"({"routes":[{"cidr":"10.0.0.0/24","masquerade":false}],"translations":[)"
            R"({"srcs":["100.64.0.1/32"],"virtual":"100.96.0.7/32","host":"db.internal"}]})");
  EXPECT_TRUE(Needs(*copy, kNow).second.empty());
}

// The service needs the "jump" capability and at least one approved route or translation; the
// first two setups each lack one of these, and the third has both.
TEST(Filters, JumpServiceNeedsCapabilityAndContent) {
  auto s = G(R"("routes": [{"device": "gw2", "cidr": "10.0.0.0/24", "approved": false}])");
  EXPECT_FALSE(MapOf(*s, "gw2").services.jump.has_value());  // no approved route, no translation
  auto with_route = G(R"("routes": [{"device": "host", "cidr": "10.0.0.0/24"}])");
  EXPECT_FALSE(MapOf(*with_route, "host").services.jump.has_value());  // no "jump"
  auto jumper = G(R"("routes": [{"device": "gw2", "cidr": "10.0.0.0/24", "masquerade": true}])");
  EXPECT_EQ(J(*MapOf(*jumper, "gw2").services.jump),
            R"({"routes":[{"cidr":"10.0.0.0/24","masquerade":true}]})");
}

TEST(Filters, LocalSite) {
  auto s = G(R"(
    "apps": [{"id": "box", "gateway": "gw1", "host": "nginx", "container": true, "network": "web",
              "ports": ["tcp/80"]}],
    "rules": [{"id": "r", "subject": "device:gw1", "app": "box"}, {"id": "r2", "subject": "user:u1", "app": "box"}],
    "localAppAddrs": {"box": "100.96.9.1"},
    "appAddrs": {"box": "100.96.0.9"})");
  auto copy = s->Clone();
  copy->PatchDevice("gw1", [](Device& d) { d.Capabilities = {"jump", "docker", "local_sites"}; });
  auto gw = MapOf(*copy, "gw1");
  ASSERT_TRUE(gw.services.jump.has_value());
  EXPECT_EQ(JList(gw.services.jump->translations),
            R"({"srcs":["100.64.0.1/32"],"virtual":"100.96.0.9/32","host":"nginx","container":true,"network":"web"},)"
            R"({"srcs":["100.64.1.1/32"],"virtual":"100.96.9.1/32","host":"nginx","container":true,"network":"web","local":true})");
  // Without the local address it is asked for once.
  auto bare = G(R"(
    "apps": [{"id": "box", "gateway": "gw1", "host": "nginx", "container": true, "ports": ["tcp/80"]}],
    "rules": [{"id": "r", "subject": "device:gw1", "app": "box"}])")->Clone();
  bare->PatchDevice("gw1", [](Device& d) { d.Capabilities = {"jump", "docker", "local_sites"}; });
  // No address means no local translation, and as the gateway has no routes either, the whole
  // service is left out.
  EXPECT_FALSE(MapOf(*bare, "gw1").services.jump.has_value());
  EXPECT_EQ(Needs(*bare, kNow).second, (std::vector<AppNeed>{{"o1", "o1", "box", true}}));
}

TEST(Filters, PeersOrderAndPeersOf) {
  auto s = G(R"(
    "routes": [{"device": "gw1", "cidr": "10.0.0.0/24"}, {"device": "gw2", "cidr": "10.0.0.0/24"}],
    "apps": [{"id": "a", "gateway": "gw1", "host": "10.0.0.10", "ports": ["tcp/80"]},
             {"id": "b", "gateway": "gw1", "host": "10.0.0.11", "ports": ["tcp/80"]}],
    "rules": [{"id": "r1", "subject": "user:u1", "app": "a"}, {"id": "r2", "subject": "user:u1", "app": "b"}])");
  // Peers sort by name: gw2 is "a-gate", gw1 "b-gate".
  EXPECT_EQ(PeerIDs(MapOf(*s, "client")), (std::vector<std::string>{"gw2", "gw1"}));
  // This list has one entry per flow and is not reduced: two resources through two gateways give
  // four ids, while the map above holds each peer once.
  EXPECT_EQ(peersOf(*s, "client", kNow), (std::vector<std::string>{"gw1", "gw2", "gw1", "gw2"}));
  EXPECT_EQ(peersOf(*s, "gw1", kNow), (std::vector<std::string>{"client", "client"}));
  // Everything here belongs to one organisation, so no keys of foreign peers are expected.
  EXPECT_TRUE(ForeignPeerKeys(*s, kNow).empty());
}

TEST(Filters, MergeRules) {
  auto P = [](std::string_view t) { return *Prefix::Parse(t); };
  auto rule = [&](std::vector<Prefix> srcs, std::int64_t proto, std::vector<controlproto::PortRange> dsts) {
    controlproto::FilterRule r;
    r.srcs = std::move(srcs);
    r.protos = {proto};
    r.dsts = std::move(dsts);
    return r;
  };
  // Its net is left unset, which makes it sort ahead of the destinations that have an address.
  controlproto::PortRange hostname;
  hostname.host = "b.internal";
  hostname.first = hostname.last = 80;
  controlproto::PortRange a{P("10.0.0.1/32"), "", 80, 80}, all{P("10.0.0.1/32"), "", 0, 65535},
      wide{P("10.0.0.0/24"), "", 80, 80};
  auto merged = mergeRules({
      rule({P("100.64.0.2/32")}, 6, {a}),
      rule({P("100.64.0.1/32"), P("fd7a::1/128")}, 17, {a}),
      rule({P("100.64.0.1/32")}, 6, {a, all}),
      rule({P("100.64.0.1/32")}, 6, {wide, a, hostname}),
  });
  EXPECT_EQ(JList(merged),
            R"({"srcs":["100.64.0.1/32"],"dsts":[{"host":"b.internal","first":80,"last":80},)"
            R"({"net":"10.0.0.0/24","first":80,"last":80},{"net":"10.0.0.1/32","first":0,"last":65535},)"
            R"({"net":"10.0.0.1/32","first":80,"last":80}],"protos":[6]},)"
            R"({"srcs":["100.64.0.1/32","fd7a::1/128"],"dsts":[{"net":"10.0.0.1/32","first":80,"last":80}],"protos":[17]},)"
            R"({"srcs":["100.64.0.2/32"],"dsts":[{"net":"10.0.0.1/32","first":80,"last":80}],"protos":[6]})");
  // An empty input must pass through without touching the last output rule, which does not exist
  // yet.
  EXPECT_TRUE(mergeRules({}).empty());
}

}  // namespace
}  // namespace kestramar::policy
