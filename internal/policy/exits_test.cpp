#include "internal/policy/exits.h"

#include <gtest/gtest.h>

#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::J;
using testing::kNow;
using testing::Load;
using testing::MapOf;

TEST(ExitNames, NormalizeAndMatch) {
  EXPECT_EQ(NormalizeName("WWW.Example.COM."), "www.example.com");
  EXPECT_EQ(NormalizeName("a.b.."), "a.b.");  // one dot only
  EXPECT_EQ(NormalizeName("ÄÖÜ.Straße.ΣΑΣ.Д"), "äöü.straße.σασ.д");
  EXPECT_EQ(NormalizeName("\xff\xc3X"), "\xff\xc3x");  // bytes that are not UTF-8 stay

  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "A.B.Example.com.", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "badexample.com", false},
      {"example.com", "EXAMPLE.com.", true},
      {"example.com", "a.example.com", false},
      {"*", "x", false},  // too short for a wildcard: an exact name
      {"*", "*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.name), c.want) << c.pattern << " " << c.name;

  EXPECT_EQ(PatternSpecificity("*.a.b.c"), 3);
  EXPECT_EQ(PatternSpecificity("a.b.c"), 1003);
  EXPECT_EQ(PatternSpecificity("*."), 1);
  EXPECT_EQ(PatternSpecificity("*.com"), 1);

  std::vector<controlproto::DomainRoute> routes(2);
  routes[0].id = "first";
  routes[0].pattern = "api.example.com";
  routes[1].id = "second";
  routes[1].pattern = "*.example.com";
  EXPECT_EQ(RouteFor(routes, "API.example.com.")->id, "first");
  EXPECT_EQ(RouteFor(routes, "eu.api.example.com")->id, "second");
  EXPECT_EQ(RouteFor(routes, "example.com"), nullptr);
}

TEST(ExitNames, InternetNetsCoverExactlyThePublicSpace) {
  const std::vector<Prefix>& all = internetNets(true);
  EXPECT_EQ(testing::Prefixes(all), "0.0.0.0/0 ::/0");

  const std::vector<Prefix>& pub = internetNets(false);
  const char* excluded[] = {"0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",
                            "169.254.0.0/16", "172.16.0.0/12",  "192.168.0.0/16", "224.0.0.0/3",
                            "::/8",           "fc00::/7",       "fe80::/10",      "ff00::/8"};
  auto inside = [&](const Addr& a) {
    int n = 0;
    for (const Prefix& p : pub) n += p.Contains(a) ? 1 : 0;
    return n;
  };
  // Every edge of every excluded range is outside, its neighbours inside
  // (unless they fall into another excluded range), and nothing is covered
  // twice.
  for (const char* text : excluded) {
    Prefix p = *Prefix::Parse(text);
    EXPECT_EQ(inside(p.First()), 0) << text;
    EXPECT_EQ(inside(p.Last()), 0) << text;
    for (Addr n : {p.First().Prev(), p.Last().Next()}) {
      if (!n.IsValid()) continue;
      bool other = false;
      for (const char* t2 : excluded) other = other || Prefix::Parse(t2)->Contains(n);
      EXPECT_EQ(inside(n), other ? 0 : 1) << text << " next to " << n;
    }
  }
  EXPECT_EQ(inside(*Addr::Parse("203.0.113.7")), 1);
  EXPECT_EQ(inside(*Addr::Parse("2001:db8::1")), 1);
  // Minimal: no two neighbours in the list could be merged into one prefix,
  // and the list is in address order.
  for (std::size_t i = 1; i < pub.size(); ++i) {
    EXPECT_TRUE(pub[i - 1].addr() < pub[i].addr());
    const Prefix& a = pub[i - 1];
    const Prefix& b = pub[i];
    if (a.Is4() == b.Is4() && a.bits() == b.bits() && a.bits() > 0) {
      Prefix parent = Prefix::Make(a.addr(), a.bits() - 1)->Masked();
      EXPECT_FALSE(parent.Contains(b.addr()) && parent.addr() == a.addr()) << a << " " << b;
    }
  }
}

// Users, exits and internet resources; cases add their rules.
constexpr std::string_view kExits = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1", "email": "ann@acme.test"}, {"id": "u2", "email": "bob@acme.test"}],
  "teams": {"t1": "ops"},
  "roles": {"r1": "lead"},
  "memberships": [{"user": "u1", "team": "t1", "role": "r1"}, {"user": "u2", "team": "t1"}],
  "devices": [
    {"id": "laptop", "owner": "u1", "addrs": ["100.64.0.1", "fd7a::1"]},
    {"id": "phone", "owner": "u2", "addrs": ["100.64.0.2"]},
    {"id": "wg", "owner": "u1", "addrs": ["100.64.0.3"], "wireguard": "phone"},
    {"id": "ex1", "kind": "stationary_network", "addrs": ["100.64.1.1"], "flags": ["exit"], "caps": ["exit"]},
    {"id": "ex2", "kind": "stationary_network", "addrs": ["100.64.1.2"], "flags": ["exit"], "caps": ["exit"]},
    {"id": "exoff", "kind": "stationary_network", "flags": ["exit"], "caps": ["exit"], "approved": false},
    {"id": "noexit", "kind": "stationary_network", "flags": ["exit"]},
    {"id": "stack", "kind": "gateway_stack", "exitDown": true, "approved": false}
  ],
  "apps": [
    {"id": "i-a", "name": "alpha", "kind": "internet", "gateway": "ex1", "failure": "block"},
    {"id": "i-b", "name": "beta", "kind": "internet", "gateway": "ex2", "failure": "failover", "failover": "exoff"},
    {"id": "i-c", "name": "gamma", "kind": "internet", "gateway": "ex1", "failure": "failover", "failover": "ex2"},
    {"id": "i-off", "name": "off", "kind": "internet", "gateway": "exoff", "failure": "block"},
    {"id": "i-noexit", "name": "noexit", "kind": "internet", "gateway": "noexit", "failure": "block"},
    {"id": "i-down", "name": "down", "kind": "internet", "gateway": "stack", "failure": "direct"},
    {"id": "i-wild", "name": "wild", "kind": "internet", "gateway": "ex2", "failure": "direct",
     "patterns": ["*.example.com", "*.a.example.com"], "blocks": ["100.100.0.0/24", "fd00:100::/64"]},
    {"id": "i-api", "name": "api", "kind": "internet", "gateway": "ex1", "failure": "block",
     "patterns": ["api.example.com"], "blocks": ["100.100.1.0/24"]},
    {"id": "i-api2", "name": "api", "kind": "internet", "gateway": "ex1", "failure": "block",
     "patterns": ["*.example.com"]}
  ],
  "rules": [%RULES%]
})";

std::shared_ptr<OrgState> ExitsWithRules(std::string_view rules) {
  std::string text(kExits);
  text.replace(text.find("%RULES%"), 7, rules);
  return Load(text);
}

TEST(Exits, Section) {
  struct Case {
    const char* name;
    const char* rules;
    const char* want;  // the laptop's exits section
  };
  const Case cases[] = {
      {"no internet rules", "", "{}"},
      {"optional gives no default", R"({"id": "r1", "subject": "user:u1", "app": "i-a", "internet": "optional"})",
       R"({"allowed":["ex1"]})"},
      {"required beats a more specific default",
       R"({"id": "r1", "subject": "user:u1", "app": "i-a", "internet": "default"},
          {"id": "r2", "subject": "team:t1", "app": "i-b", "internet": "required"})",
       R"({"allowed":["ex1","ex2"],"default":{"exit":"ex2","failure":"block"},"required":true})"},
      {"a user rule beats a role rule",
       R"({"id": "r1", "subject": "role:r1", "app": "i-a", "internet": "default"},
          {"id": "r2", "subject": "user:u1", "app": "i-c", "internet": "default"})",
       R"({"allowed":["ex1"],"default":{"exit":"ex1","failure":"failover","failover":"ex2"}})"},
      {"equal rank: resource name",
       R"({"id": "r1", "subject": "team:t1", "app": "i-b", "internet": "default"},
          {"id": "r2", "subject": "team:t1", "app": "i-c", "internet": "default"},
          {"id": "r3", "subject": "team:t1", "app": "i-a", "internet": "default"})",
       R"({"allowed":["ex1","ex2"],"default":{"exit":"ex1","failure":"block"}})"},
      {"equal name: rule id",
       R"({"id": "r9", "subject": "team:t1", "app": "i-c", "internet": "default"},
          {"id": "r2", "subject": "team:t1", "app": "i-c", "internet": "default"})",
       R"({"allowed":["ex1"],"default":{"exit":"ex1","failure":"failover","failover":"ex2"}})"},
      {"unusable exit is left out",
       R"({"id": "r1", "subject": "user:u1", "app": "i-off", "internet": "required"},
          {"id": "r2", "subject": "user:u1", "app": "i-noexit", "internet": "required"})",
       "{}"},
      {"exit marked down stays",
       R"({"id": "r1", "subject": "user:u1", "app": "i-down", "internet": "default"})",
       R"({"allowed":["stack"],"default":{"exit":"stack","failure":"direct"}})"},
      {"domain routes, most specific first",
       R"({"id": "r1", "subject": "user:u1", "app": "i-wild"},
          {"id": "r2", "subject": "user:u1", "app": "i-api2"},
          {"id": "r3", "subject": "user:u1", "app": "i-api"},
          {"id": "r4", "subject": "team:t1", "app": "i-wild"})",
       R"({"domains":[)"
       R"({"id":"i-api","pattern":"api.example.com","exit":"ex1","failure":"block","blocks":["100.100.1.0/24"]},)"
       R"({"id":"i-wild","pattern":"*.a.example.com","exit":"ex2","failure":"direct","blocks":["100.100.0.0/24","fd00:100::/64"]},)"
       R"({"id":"i-api2","pattern":"*.example.com","exit":"ex1","failure":"block","blocks":[]},)"
       R"({"id":"i-wild","pattern":"*.example.com","exit":"ex2","failure":"direct","blocks":["100.100.0.0/24","fd00:100::/64"]}]})"},
      {"an expired or failing rule gives nothing",
       R"({"id": "r1", "subject": "user:u1", "app": "i-a", "validUntil": "2026-03-01T11:00:00Z"},
          {"id": "r2", "subject": "user:u1", "app": "i-c", "check": "missing"})",
       "{}"},
  };
  for (const Case& c : cases) {
    auto s = ExitsWithRules(c.rules);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(J(MapOf(*s, "laptop").exits), c.want) << c.name;
  }
}

TEST(Exits, FlowsOnlyToWorkingExits) {
  auto s = ExitsWithRules(R"({"id": "r1", "subject": "user:u1", "app": "i-down", "internet": "default"},
                        {"id": "r2", "subject": "user:u1", "app": "i-c"},
                        {"id": "r3", "subject": "device:ex1", "app": "i-a", "internet": "required"})");
  std::vector<std::string> peers;
  for (const auto& p : MapOf(*s, "laptop").peers) peers.push_back(p.id);
  // i-c brings ex1 and its failover ex2; the stack is marked down: no flow.
  EXPECT_EQ(peers, (std::vector<std::string>{"ex1", "ex2"}));
  // The exit itself gets nothing from the resource it serves, but still
  // lists it among its resources.
  auto ex1 = MapOf(*s, "ex1");
  EXPECT_EQ(J(ex1.exits), "{}");
  ASSERT_EQ(ex1.resources.size(), 1u);
  EXPECT_EQ(ex1.resources[0].internet, "required");
  // WireGuard devices never use exits.
  auto wg = ExitsWithRules(R"({"id": "r1", "subject": "user:u1", "app": "i-a", "internet": "required"})");
  EXPECT_EQ(J(MapOf(*wg, "wg").exits), "{}");
  EXPECT_TRUE(MapOf(*wg, "wg").peers.empty());
}

TEST(Exits, ExitServiceAndRules) {
  // The laptop sends everything through ex1 and also a domain-limited
  // resource; the phone only the domain-limited one.
  auto s = ExitsWithRules(R"({"id": "r1", "subject": "user:u1", "app": "i-a"},
                        {"id": "r2", "subject": "team:t1", "app": "i-api"},
                        {"id": "r3", "subject": "user:u2", "app": "i-api"})");
  auto ex1 = MapOf(*s, "ex1");
  ASSERT_TRUE(ex1.services.exit.has_value());
  EXPECT_EQ(J(*ex1.services.exit), R"({"blocks":["100.100.1.0/24"]})");
  const auto& rules = ex1.filter.rules;
  ASSERT_EQ(rules.size(), 4u);
  // Laptop (TCP, UDP), then phone (TCP, UDP), in source order.
  EXPECT_EQ(testing::Prefixes(rules[0].srcs), "100.64.0.1/32 fd7a::1/128");
  EXPECT_EQ(rules[0].protos, (std::vector<std::int64_t>{6}));
  EXPECT_EQ(rules[1].protos, (std::vector<std::int64_t>{17}));
  EXPECT_EQ(rules[0].dsts.size(), internetNets(false).size() + 1);
  EXPECT_EQ(testing::Prefixes(rules[2].srcs), "100.64.0.2/32");
  EXPECT_EQ(J(rules[2]), R"({"srcs":["100.64.0.2/32"],"dsts":[{"net":"100.100.1.0/24","first":0,"last":65535}],"protos":[6]})");
  EXPECT_EQ(rules[3].protos, (std::vector<std::int64_t>{17}));

  // An exit that allows private ranges opens everything; a device that is
  // not an exit gets no service.
  std::string lan(kExits);
  const std::string from = R"("flags": ["exit"], "caps": ["exit"]},)";
  lan.replace(lan.find(from), from.size(), R"("flags": ["exit"], "caps": ["exit"], "exitAllowLan": true},)");
  lan.replace(lan.find("%RULES%"), 7, R"({"id": "r1", "subject": "user:u1", "app": "i-a"})");
  auto ls = Load(lan);
  auto ex = MapOf(*ls, "ex1");
  EXPECT_EQ(J(*ex.services.exit), R"({"allowLan":true})");
  EXPECT_EQ(testing::JList(ex.filter.rules[0].dsts),
            R"({"net":"0.0.0.0/0","first":0,"last":65535},{"net":"::/0","first":0,"last":65535})");
  EXPECT_FALSE(MapOf(*ls, "laptop").services.exit.has_value());
}

TEST(Exits, IsExit) {
  TableBuilder b;
  Device& gw = b.AddDevice("gw");
  gw.Capabilities = {"exit"};
  Device& x = b.AddDevice("x");
  x.Kind = DeviceKind::kExternalExit;
  x.Blocked = true;  // the exit device's own state does not matter
  Device& orphan = b.AddDevice("orphan");
  orphan.Kind = DeviceKind::kExternalExit;
  Device& flagged = b.AddDevice("flagged");
  flagged.Flags = {"exit"};
  flagged.Capabilities = {"exit"};
  b.rows().ExternalExits = {{"x", ExternalExit{"gw", "v1"}}};
  auto s = b.Build();
  EXPECT_TRUE(IsExit(*s, *s->FindDevice("x"), kNow));
  EXPECT_FALSE(IsExit(*s, *s->FindDevice("orphan"), kNow));
  EXPECT_TRUE(IsExit(*s, *s->FindDevice("flagged"), kNow));
  EXPECT_FALSE(IsExit(*s, *s->FindDevice("gw"), kNow));  // capability without the flag

  TableBuilder b2;
  Device& gw2 = b2.AddDevice("gw");
  gw2.Capabilities = {"exit"};
  gw2.Blocked = true;
  b2.AddDevice("x").Kind = DeviceKind::kExternalExit;
  b2.rows().ExternalExits = {{"x", ExternalExit{"gw", "v1"}}};
  auto s2 = b2.Build();
  EXPECT_FALSE(IsExit(*s2, *s2->FindDevice("x"), kNow));  // hosting gateway not usable
}

}  // namespace
}  // namespace kestramar::policy
