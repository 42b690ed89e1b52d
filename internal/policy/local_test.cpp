/*
 * Checks which resources count as reached by name, which devices can serve them as local sites,
 * and which address a flow to them gets. The first tests load small JSON snapshots and call the
 * helpers directly, patching clones where a device's capabilities must differ. The last test loads
 * the same share from the side of each organisation and compares the compiled maps, so its two
 * fixtures have to agree on the addresses they give each other.
 */
#include <gtest/gtest.h>

#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::J;
using testing::JList;
using testing::kNow;
using testing::Load;
using testing::MapOf;

// Each resource differs in the one property a check turns on: a name, an IPv4, zoned or plain IPv6
// host, a host device, a gateway that does not exist, or a container. The gateway "gw" lists its
// IPv6 address first on purpose, so that picking the first address instead of the first IPv4 one
// would show.
constexpr std::string_view kSites = R"({
  "org": {"id": "o1", "slug": "acme"},
  "devices": [
    {"id": "gw", "kind": "stationary_network", "addrs": ["2001:db8::7", "100.64.0.7"],
     "caps": ["jump", "local_sites", "jump_names"]},
    {"id": "dock", "kind": "stationary_network", "caps": ["docker"]},
    {"id": "plain", "kind": "stationary_network", "addrs": ["100.64.0.8"], "caps": ["jump"]}
  ],
  "apps": [
    {"id": "byname", "gateway": "gw", "host": "db.internal"},
    {"id": "byip", "gateway": "gw", "host": "10.0.0.9"},
    {"id": "byzone", "gateway": "gw", "host": "fe80::1%eth0"},
    {"id": "byv6", "gateway": "gw", "host": "fd00::9"},
    {"id": "onhost", "hostDevice": "gw"},
    {"id": "onother", "hostDevice": "plain"},
    {"id": "subnet", "kind": "subnet", "gateway": "gw", "cidr": "10.0.0.0/24"},
    {"id": "nogw", "gateway": "missing", "host": "db.internal"},
    {"id": "box", "gateway": "dock", "host": "nginx", "container": true, "network": "front"},
    {"id": "boxgw", "gateway": "gw", "host": "nginx", "container": true}
  ]
})";

// hostname() looks at the resource alone, named() also at its gateway. "nogw" separates the two:
// its host is a name, but no device called "missing" exists, so only hostname() holds.
TEST(LocalSites, HostnameAndNamed) {
  auto s = Load(kSites);
  struct Case {
    const char* app;
    bool hostname, named;
  };
  const Case cases[] = {
      {"byname", true, true},   {"byip", false, false},   {"byzone", false, false},
      {"onhost", false, false}, {"subnet", false, false}, {"nogw", true, false},
      {"box", true, true},      {"boxgw", true, false},  // a container needs "docker"
  };
  for (const Case& c : cases) {
    const App* a = s->FindApp(c.app);
    ASSERT_NE(a, nullptr) << c.app;
    EXPECT_EQ(hostname(a), c.hostname) << c.app;
    EXPECT_EQ(named(*s, a), c.named) << c.app;
  }
  EXPECT_FALSE(hostname(nullptr));
  EXPECT_FALSE(named(*s, nullptr));
  // A container resource asks for "docker"; "jump_names" does not do.
  auto copy = s->Clone();
  // The patch replaces the whole capability list, so "dock" loses "docker" in the clone while the
  // snapshot `s` keeps it.
  copy->PatchDevice("dock", [](Device& d) { d.Capabilities = {"jump_names"}; });
  EXPECT_FALSE(named(*copy, copy->FindApp("box")));
}

// The table runs on the loaded snapshot, where "gw" has both capabilities a local site needs and
// "plain" lacks one. The cases after it need other capabilities and use a clone.
TEST(LocalSites, LocalSite) {
  auto s = Load(kSites);
  LocalUse sidecar_use;
  sidecar_use.sidecar = {"dom1"};
  LocalUse plain_use;
  plain_use.all = true;
  struct Case {
    const char* device;
    const char* app;
    // Held by reference, so the two uses above must outlive the table.
    const LocalUse& use;
    std::string want;  // JSON of the translation, empty for none
  };
  const Case cases[] = {
      {"gw", "onhost", sidecar_use, R"({"srcs":[],"virtual":"","real":"100.64.0.7/32"})"},
      {"gw", "onother", sidecar_use, ""},
      {"gw", "byip", sidecar_use, R"({"srcs":[],"virtual":"","real":"10.0.0.9/32"})"},
      {"gw", "byip", plain_use, ""},  // neither a container nor sidecar use
      {"gw", "byv6", sidecar_use, ""},
      {"gw", "byname", sidecar_use, R"({"srcs":[],"virtual":"","host":"db.internal"})"},
      {"plain", "byname", sidecar_use, ""},  // no "local_sites"
      {"gw", "subnet", sidecar_use, ""},
  };
  // No translation compares as an empty string, so a case fails both when a site is missing and
  // when an unexpected one appears.
  for (const Case& c : cases) {
    auto t = localSite(*s, s->FindDevice(c.device), s->FindApp(c.app), c.use);
    EXPECT_EQ(t ? J(*t) : "", c.want) << c.device << " " << c.app;
  }
  EXPECT_FALSE(localSite(*s, nullptr, s->FindApp("byip"), sidecar_use));

  // A named container on another gateway is no local site; a named resource
  // that is not a container is one, whoever the gateway is.
  auto copy = s->Clone();
  // Gives both devices the two required capabilities, so that the refusal of "box" on "plain"
  // below can come only from the gateway comparison.
  copy->PatchDevice("dock", [](Device& d) { d.Capabilities = {"docker", "jump", "local_sites"}; });
  copy->PatchDevice("plain", [](Device& d) { d.Capabilities = {"jump", "local_sites"}; });
  EXPECT_FALSE(localSite(*copy, copy->FindDevice("plain"), copy->FindApp("box"), plain_use));
  // plain_use has no sidecar, yet the container is accepted. The dock also has no address of its
  // own, which does not matter since the result carries the name, not an address.
  auto own = localSite(*copy, copy->FindDevice("dock"), copy->FindApp("box"), plain_use);
  ASSERT_TRUE(own);
  EXPECT_EQ(J(*own), R"({"srcs":[],"virtual":"","host":"nginx","container":true,"network":"front"})");
  EXPECT_TRUE(localSite(*copy, copy->FindDevice("plain"), copy->FindApp("byname"), sidecar_use));
}

// The flow is built by hand and changed step by step, so the order of the expectations matters:
// each one relies on the fields set before it.
TEST(LocalSites, NamedAddr) {
  auto s = Load(R"({
    "org": {"id": "o1"},
    "devices": [{"id": "gw", "kind": "stationary_network", "caps": ["jump_names"]}],
    "apps": [{"id": "byname", "gateway": "gw", "host": "db.internal"},
             {"id": "byip", "gateway": "gw", "host": "10.0.0.9"}],
    "appAddrs": {"byname": "100.96.0.1", "byip": "100.96.0.2"}})");
  Flow f;
  // Device 0 is "gw". The destination decides in which organisation namedAddr looks for the
  // gateway.
  f.dst = endOf(*s, *s, 0);
  f.app = s->FindApp("byname");
  EXPECT_EQ(namedAddr(*s, f), Addr::Parse("100.96.0.1").value());
  f.share = true;
  EXPECT_EQ(namedAddr(*s, f), std::nullopt);  // a share flow carries its own address
  f.virtual_ = *Addr::Parse("100.97.0.3");
  EXPECT_EQ(namedAddr(*s, f), f.virtual_);
  // "byip" has an entry in appAddrs and the flow still carries a virtual address, yet neither is
  // returned, because the resource is not reached by name.
  f.app = s->FindApp("byip");
  EXPECT_EQ(namedAddr(*s, f), std::nullopt);
  auto none = Needs(*s, kNow);
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(none.second.empty());
}

// Two organisations that share a resource behind o2's gateway with o1.
constexpr std::string_view kO1 = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1"}],
  "devices": [{"id": "laptop", "name": "laptop", "owner": "u1", "addrs": ["100.64.0.1", "fd7a::1"]},
              {"id": "tablet", "name": "tablet", "owner": "u1", "addrs": ["100.64.0.2"]}],
  "shares": [{"id": "s1", "source": "o2", "target": "o1", "app": "pdb", "subjects": ["user:u1"]}],
  "partners": [{"org": {"id": "o2", "slug": "beta"},
    "devices": [{"id": "pgw", "name": "gate", "kind": "stationary_network", "network": "pn",
                 "addrs": ["100.70.0.1"], "caps": ["jump"], "homeRelay": 901}],
    "routes": [{"device": "pgw", "cidr": "10.9.0.0/16"}],
    "apps": [{"id": "pdb", "gateway": "pgw", "host": "10.9.0.5", "ports": ["tcp/5432", "tcp/80"]}]}],
  "foreignAddrs": {"pgw": ["100.64.100.1"]},
  "addrsAbroad": {"o2": {"laptop": ["100.70.100.1"], "tablet": ["100.70.100.2"]}},
  "foreignAppAddrs": {"pdb": "100.96.0.5"}
})";

constexpr std::string_view kO2 = R"({
  "org": {"id": "o2", "slug": "beta"},
  "devices": [{"id": "pgw", "name": "gate", "kind": "stationary_network", "network": "pn",
               "addrs": ["100.70.0.1"], "caps": ["jump"]}],
  "routes": [{"device": "pgw", "cidr": "10.9.0.0/16"}],
  "apps": [{"id": "pdb", "gateway": "pgw", "host": "10.9.0.5", "ports": ["tcp/5432", "tcp/80"]}],
  "shares": [{"id": "s1", "source": "o2", "target": "o1", "app": "pdb", "subjects": ["user:u1"]}],
  "partners": [{"org": {"id": "o1", "slug": "acme"},
    "users": [{"id": "u1"}],
    "devices": [{"id": "laptop", "owner": "u1", "addrs": ["100.64.0.1", "fd7a::1"]},
                {"id": "tablet", "owner": "u1", "addrs": ["100.64.0.2"]}]}],
  "foreignAddrs": {"laptop": ["100.70.100.1"], "tablet": ["100.70.100.2"]},
  "addrsAbroad": {"o1": {"pgw": ["100.64.100.1"]}},
  "appAddrsAbroad": {"o1": {"pdb": "100.96.0.5"}}
})";

TEST(Shares, BothSidesOfAGatewayShare) {
  auto o1 = Load(kO1);
  auto laptop = MapOf(*o1, "laptop");
  ASSERT_EQ(laptop.peers.size(), 1u);
  // The partner's gateway as o1 sees it: its o1 addresses, the partner's
  // slug, the laptop's own address in o2, the renumbered home relay.
  const auto& peer = laptop.peers[0];
  EXPECT_EQ(peer.org, "beta");
  EXPECT_EQ(testing::Prefixes(peer.routes), "100.96.0.5/32");
  EXPECT_EQ(peer.addresses, (std::vector<Addr>{*Addr::Parse("100.64.100.1")}));
  EXPECT_EQ(peer.selfMasq, (std::vector<Addr>{*Addr::Parse("100.70.100.1")}));
  EXPECT_EQ(peer.homeRelay, 1001);
  // Each o1 device has one flow to the partner's gateway.
  auto keys = ForeignPeerKeys(*o1, kNow);
  // Keys are listed once per flow and not merged, so the one gateway appears twice.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], FixtureKey("pgw"));
  EXPECT_EQ(keys[1], FixtureKey("pgw"));

  auto o2 = Load(kO2);
  auto gw = MapOf(*o2, "pgw");
  EXPECT_EQ(JList(gw.filter.rules),
            R"({"srcs":["100.70.100.1/32"],"dsts":[{"net":"10.9.0.5/32","first":80,"last":80},)"
            R"({"net":"10.9.0.5/32","first":5432,"last":5432}],"protos":[6]},)"
            R"({"srcs":["100.70.100.2/32"],"dsts":[{"net":"10.9.0.5/32","first":80,"last":80},)"
            R"({"net":"10.9.0.5/32","first":5432,"last":5432}],"protos":[6]})");
  ASSERT_TRUE(gw.services.jump.has_value());
  // Each source gets its own translation, both from the same virtual address to the same real one.
  EXPECT_EQ(JList(gw.services.jump->translations),
            R"({"srcs":["100.70.100.1/32"],"virtual":"100.96.0.5/32","real":"10.9.0.5/32"},)"
            R"({"srcs":["100.70.100.2/32"],"virtual":"100.96.0.5/32","real":"10.9.0.5/32"})");
  // Joins organisation and name because peers are ordered by organisation first, then name; the
  // comparison checks that order too.
  std::vector<std::string> peer_orgs;
  for (const auto& p : gw.peers) peer_orgs.push_back(p.org + "/" + p.name);
  EXPECT_EQ(peer_orgs, (std::vector<std::string>{"acme/laptop", "acme/tablet"}));
}

}  // namespace
}  // namespace kestramar::policy
