/*
 * Compiles small JSON snapshots into access records and checks which connections come out at a
 * given moment. A base text with a marker is completed by each case and loaded as a snapshot, and
 * the flows of its record are turned into short lines that are compared as whole lists. Other
 * checks look at what the record holds besides flows: the next change, local use and the addresses
 * still needed. The last test covers the address and region arithmetic without a snapshot.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::kNow;
using testing::Load;

// Ends carry only a slot and an index, so ids are looked up through the snapshot that was
// compiled, which also finds devices of a partner. Domains appear only as a word, and host, entry,
// sidecar, health and server are left out, so a change in those does not alter the text. A plain
// flow reads "laptop>srv web tcp/80-80".
std::string FlowText(const OrgState& o, const Flow& f) {
  std::string s = deviceOf(o, f.src).ID + ">" + deviceOf(o, f.dst).ID;
  if (f.app) s += " " + f.app->ID;
  for (const AppPort& p : f.ports) s += fmt::format(" {}/{}-{}", p.Proto == 6 ? "tcp" : "udp", p.First, p.Last);
  if (f.share) s += " share";
  if (f.virtual_.IsValid()) s += " via " + f.virtual_.ToString();
  if (!f.domains.empty()) s += " domains";
  if (!f.sshUsers.empty()) s += " ssh:" + fmt::format("{}", fmt::join(f.sshUsers, ","));
  if (f.diag) s += " diag";
  return s;
}

// Keeps the order of the record, so the expected lists below also fix the order in which flows are
// added.
std::vector<std::string> Flows(const OrgState& s, TimePoint now = kNow) {
  std::vector<std::string> out;
  for (const Flow& f : s.accessAt(now)->flows) out.push_back(FlowText(s, f));
  return out;
}

// One organisation with a laptop, a server that hosts "web" and "shell",
// and a gateway in front of a subnet and of "db" at 10.0.0.10. Cases add
// their rules and other members in place of the marker.
constexpr std::string_view kBase = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1", "email": "ann@acme.test", "lastLogin": "2026-03-01T11:30:00Z"},
            {"id": "u2", "email": "bob@acme.test"}],
  "networks": {"n1": "office"},
  "devices": [
    {"id": "laptop", "owner": "u1", "addrs": ["100.64.0.1"]},
    {"id": "phone", "owner": "u2", "addrs": ["100.64.0.5"]},
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.2"], "caps": ["ssh"]},
    {"id": "gw", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.3"], "caps": ["jump"]},
    {"id": "nouser", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.4"]}
  ],
  "routes": [{"device": "gw", "cidr": "10.0.0.0/24"}],
  "apps": [
    {"id": "web", "hostDevice": "srv", "ports": ["http=tcp/80", "admin=tcp/8443:https", "ssh=tcp/22:ssh"]},
    {"id": "sub", "kind": "subnet", "gateway": "gw", "cidr": "10.0.0.0/24"},
    {"id": "db", "gateway": "gw", "host": "10.0.0.10", "ports": ["pg=tcp/5432"]}
  ],
  "domains": [{"id": "dom-admin", "fqdn": "admin.acme.test", "app": "web", "port": "admin"},
              {"id": "dom-all", "fqdn": "web.acme.test", "app": "web"},
              {"id": "dom-other", "fqdn": "db.acme.test", "app": "db"}],
  %EXTRA%
})";

// The marker is 7 characters long and follows a comma, so some member has to take its place. Empty
// text becomes an empty zones list to keep the JSON well formed.
std::shared_ptr<OrgState> With(std::string_view extra) {
  std::string text(kBase);
  text.replace(text.find("%EXTRA%"), 7, extra.empty() ? R"("zones": [])" : extra);
  return Load(text);
}

// Each row holds one rule and the complete list of flows it must yield; an empty list means that
// the rule grants no connection.
TEST(AccessFlows, Rules) {
  struct Case {
    const char* name;
    const char* rules;
    std::vector<std::string> want;
  };
  // The ssh port of "web" does not show up among its port ranges: it gives a flow of its own, and
  // only when the rule names sshUsers. Unknown port ids are dropped one by one, so "http, nope"
  // leaves tcp/80, while "nope" alone leaves no flow. With path "domains" the rule's ports and the
  // domains' ports must overlap: "http" and dom-admin, which points at port 8443, have nothing in
  // common.
  const Case cases[] = {
      {"missing resource", R"({"id": "r", "subject": "user:u1", "app": "gone"})", {}},
      {"host device", R"({"id": "r", "subject": "user:u1", "app": "web"})",
       {"laptop>srv web tcp/80-80 tcp/8443-8443"}},
      {"external only", R"({"id": "r", "subject": "user:u1", "app": "web", "path": "external_only"})", {}},
      {"unapproved", R"({"id": "r", "subject": "user:u1", "app": "web", "needsApproval": true})", {}},
      {"approved", R"({"id": "r", "subject": "user:u1", "app": "web", "ports": ["http"],
                      "needsApproval": true, "approved": true})",
       {"laptop>srv web tcp/80-80"}},
      {"ends now", R"({"id": "r", "subject": "user:u1", "app": "web", "validUntil": "2026-03-01T12:00:00Z"})", {}},
      {"everyone", R"({"id": "r", "subject": "everyone", "app": "web", "path": "domains", "domains": ["dom-all"]})", {}},
      {"subnet ignores port ids", R"({"id": "r", "subject": "user:u1", "app": "sub", "ports": ["x"]})",
       {"laptop>gw sub tcp/0-65535 udp/0-65535"}},
      {"unknown port ids", R"({"id": "r", "subject": "user:u1", "app": "web", "ports": ["http", "nope"]})",
       {"laptop>srv web tcp/80-80"}},
      {"no port of the resource", R"({"id": "r", "subject": "user:u1", "app": "web", "ports": ["nope"]})", {}},
      {"gateway resource", R"({"id": "r", "subject": "device:laptop", "app": "db"})",
       {"laptop>gw db tcp/5432-5432"}},
      {"ssh flow after port flow", R"({"id": "r", "subject": "user:u1", "app": "web", "sshUsers": ["root"]})",
       {"laptop>srv web tcp/80-80 tcp/8443-8443", "laptop>srv ssh:root"}},
      {"ssh only", R"({"id": "r", "subject": "user:u1", "app": "web", "ports": ["ssh"], "sshUsers": ["ops"]})",
       {"laptop>srv ssh:ops"}},
      {"ssh without users", R"({"id": "r", "subject": "user:u1", "app": "web", "ports": ["ssh"]})", {}},
      {"domain with a port", R"({"id": "r", "subject": "user:u1", "app": "web", "path": "domains",
                                "domains": ["dom-admin", "dom-other"], "sshUsers": ["root"]})",
       {"laptop>srv web domains"}},  // the sidecar takes over the domain's web port
      {"domain without a port", R"({"id": "r", "subject": "user:u1", "app": "web", "path": "domains",
                                   "domains": ["dom-all"]})",
       {"laptop>srv web tcp/80-80 tcp/8443-8443 domains"}},
      {"domains cover no port", R"({"id": "r", "subject": "user:u1", "app": "web", "path": "domains",
                                   "ports": ["http"], "domains": ["dom-admin"]})",
       {}},
      {"target itself is local use", R"({"id": "r", "subject": "device:srv", "app": "web"})", {}},
      {"session age held", R"({"id": "r", "subject": "user:u1", "app": "web", "ports": ["http"], "maxSessionAge": "1h"})",
       {"laptop>srv web tcp/80-80"}},
      {"session age, never signed in", R"({"id": "r", "subject": "user:u2", "app": "web", "maxSessionAge": "1h"})", {}},
      {"session age, no owner", R"({"id": "r", "subject": "device:nouser", "app": "web", "maxSessionAge": "1h"})", {}},
      {"failed device check", R"({"id": "r", "subject": "user:u1", "app": "web", "check": "c1"})", {}},
      {"missing device check", R"({"id": "r", "subject": "user:u1", "app": "web", "check": "c9"})", {}},
  };
  for (const Case& c : cases) {
    // The check c1 is defined for every case, so a rule that names c9 tests a missing definition
    // and one that names c1 tests a check the laptop does not pass.
    auto s = With(std::string(R"("deviceChecks": {"c1": {"diskEncryption": true}}, "rules": [)") + c.rules + "]");
    // Stops the test at a snapshot that did not load, since the next line dereferences it.
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(Flows(*s), c.want) << c.name;
  }
}

// Three rules give the record three different effects: one has yet to start, one is open for a
// limited time, and one has its own target as subject and so yields local use instead of a flow.
TEST(AccessFlows, NextChangeAndLocalUse) {
  auto s = With(R"("rules": [
    {"id": "later", "subject": "user:u1", "app": "web", "validFrom": "2026-03-01T15:00:00Z"},
    {"id": "age", "subject": "user:u1", "app": "db", "maxSessionAge": "1h"},
    {"id": "self", "subject": "device:srv", "app": "web", "path": "domains", "domains": ["dom-admin"]}])");
  auto acc = s->accessAt(kNow);
  EXPECT_EQ(Flows(*s), (std::vector<std::string>{"laptop>gw db tcp/5432-5432"}));
  // Two moments compete: the sign-in at 11:30 plus 1h gives 12:30, and the later rule starts at
  // 15:00. The record keeps the earliest one after now. The check for a value comes first because
  // the next line reads it.
  ASSERT_TRUE(acc->next.has_value());
  EXPECT_EQ(*acc->next, testing::T("2026-03-01T12:30:00Z"));  // the session-age window ends first
  // The server is the target of its own rule: local use with the rule's domains.
  auto srv = *s->DeviceIndex("srv");
  auto web = *s->apps().Index("web");
  // Local use is keyed by device and resource index, not by id. The count is asserted first
  // because at() throws on a missing key.
  ASSERT_EQ(acc->local.count(srv), 1u);
  const LocalUse& use = acc->local.at(srv).at(web);
  EXPECT_FALSE(use.all);
  EXPECT_EQ(use.domains, (std::vector<std::string>{"dom-admin"}));
}

// Compares pointers, not contents: an equal pointer means that the stored record was reused. All
// the results stay held until the end, so a new record cannot land on the address of an old one.
TEST(AccessFlows, MemoWindow) {
  auto s = With(R"("rules": [{"id": "r", "subject": "user:u1", "app": "web",
                              "validUntil": "2026-03-01T13:00:00Z"}])");
  auto first = s->accessAt(kNow);
  EXPECT_EQ(s->accessAt(kNow + std::chrono::minutes(59)), first);
  // A moment before the one the record was compiled for is outside its window, even though the
  // flows would be the same.
  auto earlier = s->accessAt(kNow - std::chrono::minutes(1));
  EXPECT_NE(earlier, first);
  // The end of the rule is exclusive: at exactly 13:00 the record is compiled again and the flow
  // is gone.
  auto after = s->accessAt(testing::T("2026-03-01T13:00:00Z"));
  EXPECT_NE(after, earlier);
  EXPECT_TRUE(after->flows.empty());
}

TEST(AccessFlows, DiagnosticsFlows) {
  auto s = With(R"("rules": [], "partners": [])");
  // No diagnostic stack: nothing.
  EXPECT_TRUE(Flows(*s).empty());
  auto d = With(R"("rules": [])");
  // The two patches set up the sender and the stack on a clone. The flows then run from gw to the
  // other devices, but not to gw itself or to the device that became the stack.
  auto copy = d->Clone();
  copy->PatchDevice("gw", [](Device& x) { x.Diagnostic = true; });
  copy->PatchDevice("nouser", [](Device& x) { x.Kind = DeviceKind::kGatewayStack; });
  EXPECT_EQ(Flows(*copy), (std::vector<std::string>{"gw>laptop diag", "gw>phone diag", "gw>srv diag"}));
}

// Both team members' devices match the rule and lack the same resource address, so no flow is
// made, and the two wishes must merge into a single need.
TEST(AccessFlows, WireGuardDeviceNeedsOneAddress) {
  auto s = With(R"("rules": [{"id": "r", "subject": "team:t1", "app": "db"}],
    "memberships": [{"user": "u1", "team": "t1"}, {"user": "u2", "team": "t1"}])");
  auto copy = s->Clone();
  for (const char* id : {"laptop", "phone"}) copy->PatchDevice(id, [](Device& d) { d.WireGuard = "phone"; });
  auto acc = copy->accessAt(kNow);
  EXPECT_TRUE(acc->flows.empty());
  ASSERT_EQ(acc->appNeed.size(), 1u);
  EXPECT_EQ(acc->appNeed[0], (AppNeed{"o1", "o1", "db", false}));
}

// A partner organisation "o2" shares its resources into "o1".
constexpr std::string_view kShared = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1"}],
  "teams": {"t1": "ops"},
  "memberships": [{"user": "u1", "team": "t1"}],
  "devices": [{"id": "laptop", "owner": "u1", "addrs": ["100.64.0.1"]},
              {"id": "tablet", "owner": "u1", "addrs": ["100.64.0.9"]}],
  "shares": [%SHARES%],
  "partners": [{"org": {"id": "o2", "slug": "beta"%ACTIVE%},
    "devices": [{"id": "pgw", "kind": "stationary_network", "network": "pn", "addrs": ["100.70.0.1"],
                 "caps": ["jump"]}],
    "routes": [{"device": "pgw", "cidr": "10.9.0.0/16"}],
    "apps": [{"id": "pdb", "gateway": "pgw", "host": "10.9.0.5", "ports": ["tcp/5432", "ssh=tcp/22:ssh"]},
             {"id": "p6", "gateway": "pgw", "host": "fd00::5", "ports": ["tcp/80"]},
             {"id": "psub", "kind": "subnet", "gateway": "pgw", "cidr": "10.9.1.0/24"}]}],
  "foreignAddrs": {"pgw": ["100.64.100.1"]},
  "addrsAbroad": {"o2": {"laptop": ["100.70.100.1"]}},
  "foreignAppAddrs": {"pdb": "100.96.0.5"}
})";

// Both markers are 8 characters long. The text for a suspended partner starts with a comma because
// it continues the partner's org object after its slug.
std::shared_ptr<OrgState> Shared(std::string_view shares, bool partner_active = true) {
  std::string text(kShared);
  text.replace(text.find("%SHARES%"), 8, shares);
  text.replace(text.find("%ACTIVE%"), 8, partner_active ? "" : R"(, "active": false)");
  return Load(text);
}

// Compares the missing device addresses along with the flows, so a share that is refused must not
// ask for an address either.
TEST(AccessFlows, Shares) {
  struct Case {
    const char* name;
    const char* share;
    bool partner_active;
    std::vector<std::string> want;
    std::vector<std::string> needs;  // owner/org/device
  };
  const char* base = R"("id": "s1", "source": "o2", "target": "o1", )";
  // In the first case the user matches both directly and through the team, yet the laptop gets one
  // flow. The laptop has an address in o2 and connects; the tablet has none and is reported as a
  // need instead. The ssh port of pdb is not shared, which is why a share of that port alone gives
  // no flow.
  const Case cases[] = {
      {"gateway resource", R"("app": "pdb", "subjects": ["user:u1", "team:t1"])", true,
       {"laptop>pgw pdb tcp/5432-5432 share via 100.96.0.5"},
       {"o2/o1/tablet"}},
      {"ends now", R"("app": "pdb", "subjects": ["user:u1"], "validUntil": "2026-03-01T12:00:00Z")", true, {}, {}},
      {"partner suspended", R"("app": "pdb", "subjects": ["user:u1"])", false, {}, {}},
      {"ipv6 host", R"("app": "p6", "subjects": ["user:u1"])", true, {}, {}},
      {"subnet without host address", R"("app": "psub", "subjects": ["user:u1"])", true, {}, {}},
      {"only ssh ports", R"("app": "pdb", "ports": ["ssh"], "subjects": ["user:u1"])", true, {}, {}},
  };
  for (const Case& c : cases) {
    auto s = Shared(std::string("{") + base + c.share + "}", c.partner_active);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(Flows(*s), c.want) << c.name;
    std::vector<std::string> needs;
    for (const AddrNeed& n : s->accessAt(kNow)->needs) needs.push_back(n.Owner + "/" + n.DeviceOrg + "/" + n.DeviceID);
    EXPECT_EQ(needs, c.needs) << c.name;
  }
}

// The laptop already has its address in o2 and is the only subject, so the missing resource
// address is the one thing that holds the flow back.
TEST(AccessFlows, ShareWithoutResourceAddressNeedsOne) {
  std::string text(kShared);
  text.replace(text.find("%SHARES%"), 8, R"({"id": "s1", "source": "o2", "target": "o1", "app": "pdb", "subjects": ["device:laptop"]})");
  text.replace(text.find("%ACTIVE%"), 8, "");
  // The 40 characters are the whole foreignAppAddrs member. An empty zones list replaces it
  // because the member before it ends with a comma.
  text.replace(text.find(R"("foreignAppAddrs": {"pdb": "100.96.0.5"})"), 40, R"("zones": [])");
  auto s = Load(text);
  auto acc = s->accessAt(kNow);
  EXPECT_TRUE(acc->flows.empty());
  EXPECT_EQ(acc->appNeed, (std::vector<AppNeed>{{"o1", "o2", "pdb", false}}));
}

// Translation keeps the host bits and swaps the network bits. An address comes back unchanged when
// the target is of the other family or is not a valid prefix.
TEST(AccessFlows, Translate) {
  auto A = [](std::string_view t) { return *Addr::Parse(t); };
  auto P = [](std::string_view t) { return *Prefix::Parse(t); };
  EXPECT_EQ(translate(A("10.1.2.3"), P("10.1.0.0/16"), P("100.96.0.0/16")), A("100.96.2.3"));
  EXPECT_EQ(translate(A("10.1.2.3"), P("10.1.0.0/16"), P("fd00::/16")), A("10.1.2.3"));
  EXPECT_EQ(translate(A("10.1.2.3"), P("10.1.0.0/16"), Prefix()), A("10.1.2.3"));
  // A /25 cuts through the last byte: the host part 77 is added to the target's 128, which gives
  // 205.
  EXPECT_EQ(translate(A("192.168.1.77"), P("192.168.1.0/25"), P("100.96.7.128/25")), A("100.96.7.205"));
  // A /112 keeps just the last 16 bits, so the 2 survives, while the 1 belongs to the network part
  // and is replaced.
  EXPECT_EQ(translate(A("fd00::1:2"), P("fd00::/112"), P("fd99::/112")), A("fd99::2"));
  EXPECT_EQ(remapRegion(900, 0), 1000);
  EXPECT_EQ(remapRegion(900, 1), 1100);
  EXPECT_EQ(remapRegion(2, -1), 2);
}

}  // namespace
}  // namespace kestramar::policy
