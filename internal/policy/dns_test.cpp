#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <stdexcept>
#include <set>

#include "internal/policy/dns.h"
#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::kNow;
using testing::Load;
using testing::MapOf;

// Nested zones; Ann's devices reach most resources, Bob's phone reaches only
// one public domain of "web". The collider reports 10.1.0.0/16 as a local
// network; "wg" is a hosted WireGuard phone.
constexpr std::string_view kDNS = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "ann"}, {"id": "bob"}],
  "teams": {"t1": "ops"},
  "memberships": [{"user": "ann", "team": "t1"}],
  "networks": {"n1": "office"},
  "devices": [
    {"id": "laptop", "name": "Laptop", "owner": "ann", "addrs": ["100.64.0.1", "fd7a::1"], "caps": ["idp_tunnel"]},
    {"id": "collider", "owner": "ann", "addrs": ["100.64.0.9"], "collisions": ["10.1.0.0/16"]},
    {"id": "wg", "owner": "ann", "addrs": ["100.64.0.10"], "wireguard": "phone"},
    {"id": "home", "kind": "stationary_network", "network": "n1", "wireguard": "network", "caps": ["idp_tunnel"]},
    {"id": "phone", "owner": "bob", "addrs": ["100.64.0.2"]},
    {"id": "pending", "owner": "ann", "approved": false},
    {"id": "blocked", "owner": "ann", "blocked": true},
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.3"]},
    {"id": "box", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.4"]},
    {"id": "gw", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.5"], "caps": ["jump"]},
    {"id": "gw-names", "kind": "stationary_network", "network": "n1", "caps": ["jump", "jump_names"]},
    {"id": "gw-plain", "kind": "stationary_network", "network": "n1", "caps": ["jump"]},
    {"id": "exit1", "kind": "stationary_network", "network": "n1", "flags": ["exit"], "caps": ["exit"]}
  ],
  "routes": [{"device": "gw", "cidr": "10.1.0.0/16", "virtual": "100.70.0.0/16"},
             {"device": "gw", "cidr": "10.3.0.0/16", "virtual": "100.72.0.0/24"},
             {"device": "gw-names", "cidr": "10.8.0.0/24"},
             {"device": "gw-plain", "cidr": "10.9.0.0/24"}],
  "apps": [
    {"id": "web", "hostDevice": "srv", "ports": ["http=tcp/80:http"]},
    {"id": "db", "gateway": "gw", "host": "10.1.2.3", "ports": ["pg=tcp/5432"]},
    {"id": "odd", "gateway": "gw", "host": "10.3.0.9", "ports": ["tcp/22"]},
    {"id": "named", "gateway": "gw-names", "host": "db.lan", "ports": ["tcp/5432"]},
    {"id": "alias", "gateway": "gw-plain", "host": "db.lan", "ports": ["tcp/5432"]},
    {"id": "sub", "kind": "subnet", "gateway": "gw", "cidr": "10.1.0.0/16"},
    {"id": "secret", "hostDevice": "srv", "ports": ["tcp/9000"]},
    {"id": "stream", "kind": "internet", "gateway": "exit1", "failure": "direct", "patterns": ["*.video.test"],
     "blocks": ["100.100.0.0/24"]}
  ],
  "domains": [
    {"id": "d-web", "fqdn": "web.acme.internal", "app": "web"},
    {"id": "d-wiki", "fqdn": "wiki.corp.internal", "app": "web"},
    {"id": "d-shop", "fqdn": "shop.example.com", "external": true, "verified": true, "app": "web", "port": "http"},
    {"id": "d-unver", "fqdn": "unverified.example.com", "external": true, "app": "web"},
    {"id": "d-db", "fqdn": "db.acme.internal", "app": "db"},
    {"id": "d-odd", "fqdn": "odd.acme.internal", "app": "odd"},
    {"id": "d-named", "fqdn": "named.acme.internal", "app": "named"},
    {"id": "d-alias", "fqdn": "alias.acme.internal", "app": "alias"},
    {"id": "d-sub", "fqdn": "sub.acme.internal", "app": "sub"},
    {"id": "d-hidden", "fqdn": "hidden.acme.internal", "app": "secret"},
    {"id": "d-public", "fqdn": "public.example.org", "external": true, "verified": true, "app": "secret"}
  ],
  "rules": [
    {"id": "r-web", "subject": "user:ann", "app": "web"},
    {"id": "r-db", "subject": "user:ann", "app": "db"},
    {"id": "r-odd", "subject": "user:ann", "app": "odd"},
    {"id": "r-named", "subject": "user:ann", "app": "named"},
    {"id": "r-alias", "subject": "user:ann", "app": "alias"},
    {"id": "r-sub", "subject": "user:ann", "app": "sub"},
    {"id": "r-stream", "subject": "user:ann", "app": "stream"},
    {"id": "r-shop", "subject": "user:bob", "app": "web", "path": "domains", "domains": ["d-shop"]}
  ],
  "appAddrs": {"named": "100.96.0.9", "db": "100.96.0.3"},
  "zones": ["corp.internal", "eu.corp.internal"],
  "tunnelHost": "ctrl.acme.test",
  "dnsRules": {"ann": [{"pattern": "example.net"}, {"pattern": "ok.example.net", "allow": true},
                       {"pattern": "*.tracker.test"}]},
  "subscriptions": [{"list": "ads", "scope": "org"}, {"list": "allow", "scope": "team", "team": "t1"},
                    {"list": "kids", "scope": "user", "user": "bob"}]
})";

// Filter lists in memory: "ads" blocks two names, "allow" allows one of
// them, "kids" blocks one more.
class FakeFilters : public Filters {
 public:
  FilterVerdict Verdict(std::string_view list, std::string_view name) override {
    asked.emplace(list, name);
    static const std::map<std::string, std::set<std::string>> kBlocks = {
        {"ads", {"ads.test", "both.test"}}, {"kids", {"games.test"}}};
    FilterVerdict v;
    if (auto it = kBlocks.find(std::string(list)); it != kBlocks.end()) v.blocked = it->second.contains(std::string(name));
    v.allowed = list == "allow" && name == "both.test";
    return v;
  }
  std::set<std::pair<std::string, std::string>> asked;
};

std::string Text(const Verdict& v) {
  switch (v.kind) {
    case VerdictKind::Forward: return "fwd";
    case VerdictKind::NXDomain: return "nx";
    case VerdictKind::Blocked: return "blocked";
    case VerdictKind::ExitMapping: return "exit:" + v.exit;
    case VerdictKind::Answer:
      if (!v.alias.empty()) return "alias:" + v.alias;
      std::vector<std::string> a;
      for (const Addr& x : v.addrs) a.push_back(x.ToString());
      return fmt::format("answer:{}", fmt::join(a, ","));
  }
  return "?";
}

TEST(DNS, Resolve) {
  auto s = Load(kDNS);
  FakeFilters filters;
  struct Case {
    const char* device;
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      // Devices that may not ask get NXDOMAIN for every name.
      {"pending", "example.com", "nx"},
      {"blocked", "example.com", "nx"},
      {"ghost", "example.com", "nx"},
      {"laptop", "example.com", "fwd"},
      // Internal domains, in any letter case and with a trailing dot.
      {"laptop", "web.acme.internal", "answer:100.64.0.3"},
      {"laptop", "Web.ACME.Internal.", "answer:100.64.0.3"},
      {"phone", "web.acme.internal", "nx"},  // its flow lists only the shop domain
      {"laptop", "hidden.acme.internal", "nx"},
      // Public domains: answered when authorised, else treated as outside.
      {"phone", "Shop.Example.COM.", "answer:100.64.0.3"},
      {"laptop", "shop.example.com", "answer:100.64.0.3"},
      {"laptop", "public.example.org", "fwd"},
      {"laptop", "unverified.example.com", "fwd"},
      // Zones: the apex, device names for the device itself and its peers.
      {"laptop", "corp.internal", "answer:"},
      {"laptop", "laptop.corp.internal", "answer:100.64.0.1,fd7a::1"},  // the device is named "Laptop"
      {"laptop", "srv.corp.internal", "answer:100.64.0.3"},
      {"phone", "laptop.corp.internal", "nx"},  // not a peer
      {"laptop", "box.corp.internal", "nx"},    // exists, but not a peer
      {"laptop", "a.b.corp.internal", "nx"},
      {"laptop", "corp.internal.example", "fwd"},
      {"box", "box.eu.corp.internal", "answer:100.64.0.4"},  // the inner zone decides
      {"laptop", "wiki.corp.internal", "answer:100.64.0.3"},
      // Records of resources behind gateways.
      {"laptop", "db.acme.internal", "answer:10.1.2.3"},
      {"collider", "db.acme.internal", "answer:100.70.2.3"},
      {"collider", "odd.acme.internal", "answer:10.3.0.9"},  // virtual prefix of another length
      {"wg", "db.acme.internal", "answer:100.96.0.3"},
      {"laptop", "named.acme.internal", "answer:100.96.0.9"},
      {"laptop", "alias.acme.internal", "alias:db.lan"},
      {"laptop", "sub.acme.internal", "answer:"},
      // Personal rules: an allow beats blocks whatever the order.
      {"laptop", "example.net", "blocked"},
      {"laptop", "www.example.net", "blocked"},
      {"laptop", "ok.example.net", "fwd"},
      {"laptop", "tracker.test", "fwd"},
      {"laptop", "a.tracker.test", "blocked"},
      // Lists: an allowing covering list beats every blocking one.
      {"laptop", "ads.test", "blocked"},
      {"laptop", "both.test", "fwd"},
      {"laptop", "games.test", "fwd"},
      {"phone", "games.test", "blocked"},
      {"phone", "both.test", "blocked"},
      {"srv", "ads.test", "blocked"},  // no owner: only "org" subscriptions
      // Exit mapping of domain routes.
      {"laptop", "cdn.video.test", "exit:stream"},
      {"laptop", "CDN.Video.Test.", "exit:stream"},
      {"laptop", "video.test", "fwd"},
      {"phone", "cdn.video.test", "fwd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(Resolve(*s, c.device, c.name, kNow, false, &filters)), c.want) << c.device << " " << c.name;
  }
  // Lists are asked with the normalised name.
  EXPECT_TRUE(filters.asked.contains({"ads", "ads.test"}));
  EXPECT_EQ(Text(Resolve(*s, "laptop", "cdn.video.test", kNow, true, &filters)), "fwd");
  // Without filters, lists block nothing; personal rules still apply.
  EXPECT_EQ(Text(Resolve(*s, "laptop", "ads.test", kNow, false, nullptr)), "fwd");
  EXPECT_EQ(Text(Resolve(*s, "laptop", "example.net", kNow, false, nullptr)), "blocked");

  // A named resource without an assigned address yet answers with none.
  std::string text(kDNS);
  text.replace(text.find(R"("named": "100.96.0.9", )"), 23, "");
  EXPECT_EQ(Text(Resolve(*Load(text), "laptop", "named.acme.internal", kNow, false, nullptr)), "answer:");
}

// Device names in a zone: compared without regard to case (Unicode too),
// the first visible device of a name answers, a name holding a dot never
// does, and a snapshot's names never change under a patch.
TEST(DNS, DeviceNamesInTheZone) {
  auto s = Load(R"({
    "org": {"id": "o1", "slug": "acme"},
    "users": [{"id": "ann"}],
    "devices": [
      {"id": "a1", "name": "Build", "owner": "ann", "addrs": ["100.64.0.11"], "approved": false},
      {"id": "a2", "name": "BUILD", "owner": "ann", "addrs": ["100.64.0.12"]},
      {"id": "a3", "name": "\u00c4rzte", "owner": "ann", "addrs": ["100.64.0.13"]},
      {"id": "a4", "name": "my.box", "owner": "ann", "addrs": ["100.64.0.14"]},
      {"id": "a5", "name": "", "owner": "ann", "addrs": ["100.64.0.15"]}
    ],
    "zones": ["corp.internal"]
  })");
  struct Case {
    const char* device;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"a2", "build.corp.internal", "answer:100.64.0.12"},  // a1 comes first but is pending
      {"a2", "Build.Corp.Internal.", "answer:100.64.0.12"},
      {"a3", "\xc3\xa4rzte.corp.internal", "answer:100.64.0.13"},
      {"a3", "\xc3\x84RZTE.corp.internal", "answer:100.64.0.13"},
      {"a4", "my.box.corp.internal", "nx"},
      {"a4", "box.corp.internal", "nx"},
      {"a5", ".corp.internal", "nx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(Resolve(*s, c.device, c.name, kNow, false, nullptr)), c.want) << c.device << " " << c.name;
  }
  auto copy = s->Clone();
  EXPECT_THROW(copy->PatchDevice("a2", [](Device& d) { d.Name = "other"; }), std::logic_error);
}

TEST(DNS, MatchRuleAndTranslate) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},   {"example.com", "ads.example.com", true},
      {"example.com", "badexample.com", false}, {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", true}, {"*.example.com", "ADS.Example.com.", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchRule(c.pattern, c.name), c.want) << c.pattern << " " << c.name;

  auto a = [](const char* t) { return *Addr::Parse(t); };
  auto p = [](const char* t) { return *Prefix::Parse(t); };
  EXPECT_EQ(translateAddr(a("10.1.2.3"), p("10.1.0.0/16"), p("100.70.0.0/16")), a("100.70.2.3"));
  EXPECT_EQ(translateAddr(a("10.1.2.3"), p("10.1.0.0/20"), p("100.70.0.0/20")), a("100.70.2.3"));
  EXPECT_FALSE(translateAddr(a("10.1.2.3"), p("10.1.0.0/16"), p("100.70.0.0/24")).IsValid());
  EXPECT_FALSE(translateAddr(a("10.1.2.3"), p("10.1.0.0/16"), p("fd00::/16")).IsValid());
  EXPECT_FALSE(translateAddr(a("fd7a::1"), p("fd7a::/16"), p("100.70.0.0/16")).IsValid());
}

TEST(DNS, View) {
  auto s = Load(kDNS);
  auto laptop = MapOf(*s, "laptop");
  // No unverified or in-zone domain; the tunnel host for a device that
  // carries the identity-provider tunnel.
  EXPECT_EQ(laptop.dns.domains,
            (std::vector<std::string>{"alias.acme.internal", "ctrl.acme.test", "db.acme.internal",
                                      "named.acme.internal", "odd.acme.internal", "shop.example.com",
                                      "sub.acme.internal", "web.acme.internal"}));
  EXPECT_EQ(laptop.dns.zones, (std::vector<std::string>{"corp.internal", "eu.corp.internal"}));
  EXPECT_TRUE(laptop.dns.all);
  EXPECT_EQ(MapOf(*s, "phone").dns.domains, std::vector<std::string>{"shop.example.com"});
  // A network's WireGuard device never gets the tunnel host.
  EXPECT_TRUE(MapOf(*s, "home").dns.domains.empty());
  EXPECT_EQ(SubscribedLists(*s, *s->FindDevice("laptop")), (std::vector<std::string>{"ads", "allow"}));
  EXPECT_EQ(SubscribedLists(*s, *s->FindDevice("srv")), std::vector<std::string>{"ads"});

  // Without the organisation's list, a device without owner is not
  // filtered; owners with personal rules or lists of their own are.
  std::string text(kDNS);
  text.replace(text.find(R"({"list": "ads", "scope": "org"}, )"), 32, "");
  auto fewer = Load(text);
  EXPECT_FALSE(filtered(*fewer, *fewer->FindDevice("srv")));
  EXPECT_TRUE(filtered(*fewer, *fewer->FindDevice("laptop")));
  EXPECT_TRUE(filtered(*fewer, *fewer->FindDevice("phone")));  // Bob's own list
}

}  // namespace
}  // namespace kestramar::policy
