/*
 * Checks which WireGuard devices a gateway hosts and which resources such devices reach, partly by
 * calling the predicates directly and partly by reading compiled maps. The JSON fixtures are
 * loaded into snapshots with Load, and MapOf then compiles the map of a single device at the fixed
 * time kNow. HostingFixture builds a text that tests can extend or edit before loading it, while
 * kReach is a constant shared by the tests on reach, availability and the tunnel. Most fixture
 * entries differ from a working one in one respect, so a wrong result points to the condition that
 * was missed.
 */
#include "internal/policy/wireguard.h"

#include <gtest/gtest.h>

#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::J;
using testing::kNow;
using testing::Load;
using testing::MapOf;

// Changes the first match only, so `from` has to be long enough to hit the intended entry. A
// missing text fails the test, but ASSERT_NE returns from this helper alone and the caller goes on
// with the text unchanged.
void Replace(std::string& text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// One entry of the fixture's "wireguard" object. The device id serves as key and also as the id
// inside "hosted", which is the one that DeviceIds prints from a compiled service.
std::string Hosted(const std::string& id, const std::string& gateway) {
  return "\"" + id + R"(": {"gateway": ")" + gateway + R"(", "hosted": {"id": ")" + id +
         R"(", "orgId": "o1", "name": ")" + id + R"(", "kind": "phone", "listenerKey": "L", "clientKey": "C",)" +
         R"( "addresses": [], "version": "v"}})";
}

// Device b is the plain hostable case with an active owner and c the one without an owner; the
// other records assigned to "gw" each fail for a reason of their own, and "missing" has a record
// but no device. `extra` lands after the closing brace of "wireguard", so it must begin with a
// comma.
std::string HostingFixture(std::string_view extra = "") {
  return R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1", "email": "ann@acme.test"}, {"id": "u2", "email": "bob@acme.test", "active": false}],
  "devices": [
    {"id": "gw", "kind": "stationary_network", "flags": ["wireguard"], "caps": ["wireguard"], "wireguardPort": 51999},
    {"id": "gw-empty", "kind": "stationary_network", "flags": ["wireguard"], "caps": ["wireguard"]},
    {"id": "gw-nocap", "kind": "stationary_network", "flags": ["wireguard"]},
    {"id": "b", "owner": "u1", "wireguard": "phone"},
    {"id": "a", "kind": "stationary_network", "wireguard": "network", "approved": false, "nodeKey": ""},
    {"id": "c", "kind": "stationary_network", "wireguard": "network", "nodeKey": ""},
    {"id": "inactive-owner", "owner": "u2", "wireguard": "phone"},
    {"id": "blocked", "owner": "u1", "wireguard": "phone", "blocked": true},
    {"id": "unapproved", "owner": "u1", "wireguard": "phone", "approved": false},
    {"id": "not-wg", "owner": "u1"}
  ],
  "wireguard": {)" +
         Hosted("b", "gw") + "," + Hosted("c", "gw") + "," + Hosted("inactive-owner", "gw") + "," +
         Hosted("blocked", "gw") + "," + Hosted("unapproved", "gw") + "," + Hosted("not-wg", "gw") + "," +
         Hosted("missing", "gw") + "," + Hosted("a", "gw-empty") + R"(}
  )" + std::string(extra) + "}";
}

// Keeps a missing service apart from an empty one: "absent" for the first, and the port with a
// bare colon, such as "51999:", for the second.
std::string DeviceIds(const std::optional<controlproto::WireGuardService>& svc) {
  if (!svc) return "absent";
  std::string out = std::to_string(svc->port) + ":";
  for (const auto& d : svc->devices) out += " " + d.id;
  return out;
}

TEST(WireGuardHosting, Service) {
  auto s = Load(HostingFixture());
  // Hostable without owner needs only approval, not a node key.
  EXPECT_EQ(DeviceIds(MapOf(*s, "gw").services.wireguard), "51999: b c");
  // This gateway sets no port, so the default 51820 appears. Its one record is for device a, which
  // is not approved, and the list is therefore empty rather than the service absent.
  EXPECT_EQ(J(*MapOf(*s, "gw-empty").services.wireguard), R"({"port":51820,"devices":[]})");
  EXPECT_EQ(DeviceIds(MapOf(*s, "gw-nocap").services.wireguard), "absent");

  auto off = Load(HostingFixture(R"(, "wireguardOff": true)"));
  // The switch of the organisation stops the hosting of devices but not the gateway's service
  // itself, so the port stays.
  EXPECT_EQ(DeviceIds(MapOf(*off, "gw").services.wireguard), "51999:");

  std::string text = HostingFixture();
  // The edited text turns off the organisation alone; device b, its owner and its record stay as
  // they are, so the two checks on b below differ in nothing else.
  Replace(text, R"("slug": "acme")", R"("slug": "acme", "active": false)");
  auto org_off = Load(text);
  EXPECT_FALSE(WireGuardHostable(*org_off, org_off->FindDevice("b")));
  EXPECT_TRUE(WireGuardHostable(*s, s->FindDevice("b")));
  EXPECT_FALSE(WireGuardHostable(*s, nullptr));
}

constexpr std::string_view kReach = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1", "email": "ann@acme.test"}, {"id": "u2", "email": "bob@acme.test"},
            {"id": "u3", "email": "cat@acme.test"}],
  "networks": {"n1": "a", "n2": "b", "n3": "c", "n4": "d"},
  "devices": [
    {"id": "phone1", "owner": "u1", "wireguard": "phone"},
    {"id": "phone2", "owner": "u1", "wireguard": "phone", "caps": ["idp_tunnel"]},
    {"id": "blocked-laptop", "owner": "u1", "blocked": true},
    {"id": "phone3", "owner": "u2", "wireguard": "phone"},
    {"id": "laptop", "owner": "u2"},
    {"id": "phone4", "owner": "u3", "wireguard": "phone", "blocked": true},
    {"id": "router", "kind": "stationary_network", "network": "n4", "wireguard": "network", "caps": ["idp_tunnel"]},
    {"id": "srv", "kind": "stationary_network", "network": "n1"},
    {"id": "gw1", "kind": "stationary_network", "network": "n1", "caps": ["jump", "jump_names", "docker"]},
    {"id": "rtr1", "kind": "stationary_network", "network": "n1", "caps": ["jump"]},
    {"id": "gw2", "kind": "stationary_network", "network": "n2", "caps": ["jump"]},
    {"id": "gw3", "kind": "stationary_network", "network": "n3", "caps": ["jump"]},
    {"id": "gw4", "kind": "stationary_network", "network": "n4", "caps": ["jump"]}
  ],
  "routes": [
    {"device": "gw1", "cidr": "192.168.0.0/22", "virtual": "100.96.0.0/22"},
    {"device": "gw1", "cidr": "10.0.0.0/8"},
    {"device": "rtr1", "cidr": "192.168.4.0/24", "virtual": "100.97.4.0/24"},
    {"device": "gw2", "cidr": "192.168.2.0/25", "virtual": "100.98.2.0/25"},
    {"device": "gw2", "cidr": "10.0.0.0/8"},
    {"device": "gw3", "cidr": "192.168.3.0/24"},
    {"device": "gw4", "cidr": "192.168.5.0/24", "virtual": "100.99.5.0/24", "approved": false}
  ],
  "apps": [
    {"id": "inet", "kind": "internet", "gateway": "gw1"},
    {"id": "hosted", "hostDevice": "srv"},
    {"id": "assigned", "gateway": "gw1", "host": "10.0.0.5", "ports": ["tcp/80"]},
    {"id": "unassigned", "gateway": "gw1", "host": "10.0.0.6", "ports": ["tcp/80"]},
    {"id": "v6", "gateway": "gw1", "host": "fd00::5", "ports": ["tcp/80"]},
    {"id": "named", "gateway": "gw1", "host": "wiki.internal"},
    {"id": "unnamed", "gateway": "gw2", "host": "wiki.internal"},
    {"id": "box", "gateway": "gw1", "host": "grafana", "container": true},
    {"id": "box-nodocker", "gateway": "gw2", "host": "grafana", "container": true},
    {"id": "sub1", "kind": "subnet", "gateway": "gw1", "cidr": "192.168.1.0/24"},
    {"id": "sub2", "kind": "subnet", "gateway": "gw2", "cidr": "192.168.2.0/24"},
    {"id": "sub3", "kind": "subnet", "gateway": "gw3", "cidr": "192.168.3.0/24"},
    {"id": "sub4", "kind": "subnet", "gateway": "gw1", "cidr": "192.168.4.0/24"},
    {"id": "sub5", "kind": "subnet", "gateway": "gw4", "cidr": "192.168.5.0/24"}
  ],
  "appAddrs": {"assigned": "100.90.0.5", "named": "100.90.0.6", "box": "100.90.0.7"},
  "rules": [{"id": "r1", "subject": "user:u1", "app": "assigned"},
            {"id": "r2", "subject": "user:u1", "app": "unassigned"},
            {"id": "r3", "subject": "user:u1", "app": "sub4"},
            {"id": "r4", "subject": "user:u1", "app": "v6"}]
})";

TEST(WireGuardHosting, ReachAndPath) {
  auto s = Load(kReach);
  struct Case {
    const char* app;
    bool reach;
    // A "-" means that the path is not checked, as for the internet resource.
    const char* path;  // through the resource's gateway: "ok", "ok <addr>", "no" or "need"
  };
  const Case cases[] = {
      {"inet", false, "-"},
      {"hosted", true, "ok"},
      {"assigned", true, "ok 100.90.0.5"},
      {"unassigned", true, "need"},
      {"v6", false, "no"},
      {"named", true, "ok"},
      {"unnamed", false, "no"},
      {"box", true, "ok"},
      {"box-nodocker", false, "no"},
      {"sub1", true, "ok"},
      {"sub2", false, "no"},   // the virtual route does not cover the /24
      {"sub3", false, "no"},   // no virtual prefix
      {"sub4", true, "no"},    // reached through another device of the site
      {"sub5", false, "no"},   // not approved
  };
  for (const Case& c : cases) {
    const App* app = s->FindApp(c.app);
    ASSERT_NE(app, nullptr) << c.app;
    EXPECT_EQ(wireGuardReach(*s, *app), c.reach) << c.app;
    if (std::string_view(c.path) == "-") continue;
    // A resource hosted on a device has no gateway to go through, so the device itself is the
    // target.
    const Device* t = s->FindDevice(app->HostDevice.empty() ? app->GatewayDevice : app->HostDevice);
    WireGuardPathResult p = wireGuardPath(*s, *app, *t);
    // `need` is tested before `ok` because a path that lacks its address has `ok` false as well
    // and would otherwise read "no".
    std::string got = p.need ? "need" : !p.ok ? "no" : p.addr.IsValid() ? "ok " + p.addr.ToString() : "ok";
    EXPECT_EQ(got, c.path) << c.app;
  }
  EXPECT_TRUE(wireGuardPath(*s, *s->FindApp("sub4"), *s->FindDevice("rtr1")).ok);

  EXPECT_EQ(wireGuardVirtual(*s, *s->FindApp("assigned")), Addr::Parse("100.90.0.5").value());
  // This one has the right form but no entry in "appAddrs". The next two do have entries there and
  // are still refused, since one is given by a host name and the other is a container.
  EXPECT_FALSE(wireGuardVirtual(*s, *s->FindApp("unassigned")));
  EXPECT_FALSE(wireGuardVirtual(*s, *s->FindApp("named")));
  EXPECT_FALSE(wireGuardVirtual(*s, *s->FindApp("box")));
  EXPECT_FALSE(wireGuardVirtual(*s, *s->FindApp("hosted")));

  // The phone reaches "assigned" through its address, "sub4" through the
  // router of the site, and "unassigned" only once it has an address.
  std::vector<std::string> peers;
  for (const auto& p : MapOf(*s, "phone1").peers) {
    std::string routes;
    for (const Prefix& r : p.routes) routes += " " + r.ToString();
    peers.push_back(p.id + routes);
  }
  // User u1 also has rules for "unassigned" and "v6", yet neither adds a route or a peer.
  EXPECT_EQ(peers, (std::vector<std::string>{"gw1 100.90.0.5/32", "rtr1 100.97.4.0/24"}));
  auto [needs, app_needs] = Needs(*s, kNow);
  // Only "unassigned" asks for an address: "assigned" has one, sub4 uses a virtual prefix, and an
  // IPv6 host gets no address this way.
  ASSERT_EQ(app_needs.size(), 1u);
  EXPECT_EQ(app_needs[0], (AppNeed{"o1", "o1", "unassigned", false}));
}

TEST(WireGuardHosting, UnavailableToUsersOfWireGuardOnly) {
  auto s = Load(kReach);
  // "unassigned" does not belong here, because wireGuardReach counts an IPv4 host before its
  // address exists. The ids stand in ascending order, and the comparison depends on it.
  const std::vector<std::string> unreachable{"box-nodocker", "inet", "sub2", "sub3", "sub5", "unnamed", "v6"};
  EXPECT_EQ(WireGuardUnavailable(*s, "u1", kNow), unreachable);  // the laptop is blocked
  EXPECT_TRUE(WireGuardUnavailable(*s, "u2", kNow).empty());     // also has a laptop
  EXPECT_TRUE(WireGuardUnavailable(*s, "u3", kNow).empty());     // no usable device
  // An unknown user has no devices, which must give the same empty list as having no usable one.
  EXPECT_TRUE(WireGuardUnavailable(*s, "nobody", kNow).empty());
}

TEST(WireGuardHosting, TunnelAndHosts) {
  auto s = Load(kReach);
  EXPECT_TRUE(IdPTunnel(*s->FindDevice("phone2")));
  EXPECT_FALSE(IdPTunnel(*s->FindDevice("phone1")));
  EXPECT_FALSE(IdPTunnel(*s->FindDevice("router")));  // a "network" device never

  auto before = Load(HostingFixture());
  // Moves b to another gateway and takes the gateway away from c; all other records stay.
  std::string moved = HostingFixture();
  Replace(moved, R"("b": {"gateway": "gw")", R"("b": {"gateway": "gw-empty")");
  Replace(moved, R"("c": {"gateway": "gw")", R"("c": {"gateway": "")");
  auto after = Load(moved);
  // The old gateway comes first. For c just the old one is left, since an empty gateway id is
  // skipped.
  EXPECT_EQ(wireGuardHosts("b", before.get(), after.get()), (std::vector<std::string>{"gw", "gw-empty"}));
  EXPECT_EQ(wireGuardHosts("c", before.get(), after.get()), (std::vector<std::string>{"gw"}));
  // Passing the same snapshot twice shows that equal ids are not merged.
  EXPECT_EQ(wireGuardHosts("a", before.get(), before.get()), (std::vector<std::string>{"gw-empty", "gw-empty"}));
  EXPECT_TRUE(wireGuardHosts("not-there", before.get(), nullptr).empty());
}

}  // namespace
}  // namespace kestramar::policy
