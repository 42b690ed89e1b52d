/*
 * Checks which devices act as entry nodes, what their map section serves, when a compilation must
 * be repeated, and how long a user may use an entry domain. The tests share one JSON snapshot with
 * a placeholder for rules; WithRules fills it in and loads a fresh state for each case. Map tests
 * then compile that state and compare the entry section as short text or JSON, while the session
 * tests call the verdict functions directly. The expected results depend on the sign-in times in
 * the snapshot and on kNow, so changing either shifts several cases at once.
 */
#include "internal/policy/entry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using testing::J;
using testing::kNow;
using testing::Load;
using testing::MapOf;
using testing::T;

// An entry node "edge", nodes that are not entry nodes, a host "srv" for
// "web" and a gateway in front of "db". Cases add their rules.
constexpr std::string_view kEntry = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "u1", "email": "ann@acme.test", "lastLogin": "2026-03-01T11:30:00Z"},
            {"id": "u2", "email": "bob@acme.test", "lastLogin": "2026-03-01T10:30:00Z"},
            {"id": "u3", "email": "cat@acme.test", "active": false}],
  "teams": {"t-ops": "ops", "t-dev": "dev"},
  "roles": {"r-lead": "lead"},
  "memberships": [{"user": "u1", "team": "t-ops", "role": "r-lead"}, {"user": "u1", "team": "t-dev"},
                  {"user": "u2", "team": "t-dev"}, {"user": "u3", "team": "t-dev"}],
  "networks": {"n1": "hq"},
  "devices": [
    {"id": "edge", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.10"],
     "flags": ["entry"], "caps": ["entry"]},
    {"id": "no-node", "kind": "stationary_network", "flags": ["entry"], "caps": ["entry"]},
    {"id": "no-cap", "kind": "stationary_network", "flags": ["entry"]},
    {"id": "disabled", "kind": "stationary_network", "flags": ["entry"], "caps": ["entry"]},
    {"id": "stack", "kind": "gateway_stack", "addrs": ["100.64.9.9"], "flags": ["entry"], "caps": ["entry"]},
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["fd7a::2", "100.64.0.2"]},
    {"id": "v6srv", "kind": "stationary_network", "network": "n1", "addrs": ["fd7a::5"]},
    {"id": "gw", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.3"], "caps": ["jump"]}
  ],
  "orgNodes": {"edge": {"regionId": 900, "entryEnabled": true}, "no-cap": {"regionId": 901, "entryEnabled": true},
               "disabled": {"regionId": 902}},
  "routes": [{"device": "gw", "cidr": "10.0.0.0/24"}],
  "apps": [
    {"id": "web", "hostDevice": "srv",
     "ports": ["http=tcp/80:http", "tls=tcp/443:https", "raw=tcp/9000", "dns=udp/53:http"]},
    {"id": "db", "gateway": "gw", "host": "10.0.0.10", "ports": ["https=tcp/8443:https"]},
    {"id": "wiki", "gateway": "gw", "host": "wiki.internal", "ports": ["http=tcp/80:http"]},
    {"id": "v6", "hostDevice": "v6srv", "ports": ["http=tcp/80:http"]}
  ],
  "domains": [
    {"id": "d-web", "fqdn": "web.acme.test", "external": true, "verified": true, "app": "web", "port": "http",
     "publicPaths": ["/health"], "certName": "acme.test"},
    {"id": "d-tls", "fqdn": "secure.acme.test", "external": true, "verified": true, "app": "web", "port": "tls",
     "injectHeaders": true, "maxSessionAge": "1h", "certName": "acme.test"},
    {"id": "d-int", "fqdn": "intra.acme.test", "external": true, "verified": true, "internalOnly": true,
     "app": "web", "port": "http", "certName": "intra.acme.test"},
    {"id": "d-unv", "fqdn": "unverified.acme.test", "external": true, "app": "web", "port": "http"},
    {"id": "d-mesh", "fqdn": "web.acme.internal", "app": "web", "port": "http"},
    {"id": "d-raw", "fqdn": "raw.acme.test", "external": true, "verified": true, "app": "web", "port": "raw"},
    {"id": "d-udp", "fqdn": "udp.acme.test", "external": true, "verified": true, "app": "web", "port": "dns"},
    {"id": "d-noport", "fqdn": "noport.acme.test", "external": true, "verified": true, "app": "web"},
    {"id": "d-db", "fqdn": "db.acme.test", "external": true, "verified": true, "app": "db", "port": "https"},
    {"id": "d-wiki", "fqdn": "wiki.acme.test", "external": true, "verified": true, "app": "wiki", "port": "http"},
    {"id": "d-v6", "fqdn": "v6.acme.test", "external": true, "verified": true, "app": "v6", "port": "http"}
  ],
  "acmeEmail": "certs@acme.test",
  "entryStrict": true,
  "rules": [%RULES%]
})";

// The base text must contain the placeholder: without it find gives npos and replace throws
// std::out_of_range. Several rules are passed as one comma-separated string, and an empty string
// leaves a valid empty array.
std::shared_ptr<OrgState> WithRules(std::string_view rules, std::string_view base = kEntry) {
  std::string text(base);
  text.replace(text.find("%RULES%"), 7, rules);
  return Load(text);
}

// "fqdn>target[ tls][ paths]" per domain of the node's entry section.
std::string Served(const controlproto::Netmap& nm) {
  // "absent" means the map has no entry section at all, while an empty string means a section that
  // serves no domain. The "no rules" case expects the latter.
  if (!nm.services.entry) return "absent";
  std::string out;
  for (const auto& d : nm.services.entry->domains) {
    // The separator goes before each domain but the first, so the expected texts carry no trailing
    // space.
    if (!out.empty()) out += " ";
    out += d.fqdn + ">" + d.target.ToString();
    if (d.tls) out += " tls";
    if (!d.publicPaths.empty()) out += " " + fmt::format("{}", fmt::join(d.publicPaths, ","));
  }
  return out;
}

// Each rejected device breaks one condition: "no-node" has the flag and the capability but no node
// record, "no-cap" lacks the capability, and "disabled" has a node without entryEnabled. "stack"
// has no node record either, yet passes because of its kind. The devices without the "entry" flag
// fail as well.
TEST(Entry, ActiveNodes) {
  auto s = WithRules("");
  std::string active;
  for (DevIdx i = 0; i < s->DeviceCount(); ++i)
    if (EntryActive(*s, s->DeviceAt(i), kNow)) active += s->DeviceAt(i).ID + " ";
  // Ids are joined in device index order, each followed by a space, which explains the one at the
  // end.
  EXPECT_EQ(active, "edge stack ");
}

TEST(Entry, PublishedDomains) {
  struct Case {
    const char* name;
    const char* rules;
    const char* want;
  };
  // "secure" comes before "web" because the section is sorted by FQDN. Both targets are the IPv4
  // address of "srv", although its IPv6 address is listed first. The other domains of "web" stay
  // out: "d-int", "d-unv" and "d-mesh" are not published, while "d-raw", "d-udp" and "d-noport"
  // have no TCP port in a web mode.
  const char* kBoth = "secure.acme.test>100.64.0.2:443 tls web.acme.test>100.64.0.2:80 /health";
  const Case cases[] = {
      {"no rules", "", ""},
      {"path any", R"({"id": "r1", "subject": "user:u1", "app": "web"})", kBoth},
      {"external only", R"({"id": "r1", "subject": "team:t-dev", "app": "web", "path": "external_only"})", kBoth},
      {"internal only", R"({"id": "r1", "subject": "user:u1", "app": "web", "path": "internal_only"})", ""},
      {"listed domains",
       R"({"id": "r1", "subject": "user:u1", "app": "web", "path": "domains", "domains": ["d-web", "d-raw"]})",
       "web.acme.test>100.64.0.2:80 /health"},
      {"ports without the web port", R"({"id": "r1", "subject": "user:u1", "app": "web", "ports": ["raw"]})", ""},
      {"ports with the web port", R"({"id": "r1", "subject": "user:u1", "app": "web", "ports": ["tls", "raw"]})",
       "secure.acme.test>100.64.0.2:443 tls"},
      {"unapproved", R"({"id": "r1", "subject": "user:u1", "app": "web", "needsApproval": true})", ""},
      {"ahead", R"({"id": "r1", "subject": "user:u1", "app": "web", "validFrom": "2026-03-01T13:00:00Z"})", ""},
      {"everyone makes the domain public",
       R"({"id": "r1", "subject": "everyone", "app": "web", "path": "external_only"})",
       "secure.acme.test>100.64.0.2:443 tls / web.acme.test>100.64.0.2:80 /"},
      {"everyone for listed domains",
       R"({"id": "r1", "subject": "user:u1", "app": "web"},
          {"id": "r2", "subject": "everyone", "app": "web", "path": "domains", "domains": ["d-tls"]})",
       "secure.acme.test>100.64.0.2:443 tls / web.acme.test>100.64.0.2:80 /health"},
      {"everyone, but not yet",
       R"({"id": "r1", "subject": "user:u1", "app": "web"},
          {"id": "r2", "subject": "everyone", "app": "web", "validFrom": "2026-03-01T13:00:00Z"})",
       kBoth},
      {"behind a gateway, by name, or on a host without IPv4",
       R"({"id": "r1", "subject": "user:u1", "app": "db"}, {"id": "r2", "subject": "user:u1", "app": "wiki"},
          {"id": "r3", "subject": "user:u1", "app": "v6"})",
       "db.acme.test>10.0.0.10:8443 tls v6.acme.test>[fd7a::5]:80"},
  };
  for (const Case& c : cases) {
    auto s = WithRules(c.rules);
    // A snapshot that fails to load ends the test here instead of being dereferenced below.
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(Served(MapOf(*s, "edge")), c.want) << c.name;
  }
}

// The rule covers only the port "http", so "d-tls" drops out and a single domain is left to
// compare in full.
TEST(Entry, SectionFields) {
  auto s = WithRules(R"({"id": "r1", "subject": "user:u1", "app": "web", "ports": ["http"]})");
  auto edge = MapOf(*s, "edge");
  ASSERT_TRUE(edge.services.entry.has_value());
  // "intra.acme.test" appears although no visitor is let in there: certOnly asks for no rule.
  // dns01 joins the certificate name of the served domain with that of the cert-only one. The keys
  // for TLS and injected headers are missing from the text, as both are off for "d-web".
  EXPECT_EQ(J(*edge.services.entry),
            R"({"domains":[{"id":"d-web","fqdn":"web.acme.test","target":"100.64.0.2:80",)"
            R"("publicPaths":["/health"],"strict":true}],"certOnly":["intra.acme.test"],)"
            R"("dns01":["acme.test","intra.acme.test"],"acmeEmail":"certs@acme.test","namespace":"org:o1"})");
  auto stack = MapOf(*s, "stack");
  ASSERT_TRUE(stack.services.entry.has_value());
  // The organisation does set an address for certificates, so the empty value shows that a stack
  // leaves it out.
  EXPECT_EQ(stack.services.entry->acmeEmail, "");
  EXPECT_EQ(stack.services.entry->namespace_, "shared");
  // Not entry nodes: no section at all.
  EXPECT_FALSE(MapOf(*s, "no-cap").services.entry.has_value());
  EXPECT_FALSE(MapOf(*s, "srv").services.entry.has_value());
  // The only target of a domain serves no route for it; the flows of the
  // entry node lead to the host.
  std::vector<std::string> peers;
  for (const auto& p : edge.peers) peers.push_back(p.id);
  // "gw" is no peer because no rule opens an application behind it.
  EXPECT_EQ(peers, (std::vector<std::string>{"srv"}));
}

TEST(Entry, NextChangeIncludesRulesForEveryone) {
  // The user's rule already grants the domain, so only the entry section
  // looks at the rule for everyone, which opens at 15:00 and ends at 16:00.
  auto s = WithRules(R"({"id": "r1", "subject": "user:u1", "app": "web", "created": "2026-01-01T00:00:00Z"},
                        {"id": "r2", "subject": "everyone", "app": "web", "path": "external_only",
                         "validFrom": "2026-03-01T15:00:00Z", "validUntil": "2026-03-01T16:00:00Z",
                         "created": "2026-01-02T00:00:00Z"})");
  const std::vector<std::string> edge{"edge"};
  // Only "edge" is compiled, so the moment found can come from the shared access record or from
  // the section of this one node.
  Compiled c = Compile(*s, kNow, &edge);
  ASSERT_TRUE(c.next.has_value());
  // Publishing already succeeds with r1, and r2 matters only to openToEveryone, which passes over
  // r1 and notes the start of r2.
  EXPECT_EQ(*c.next, T("2026-03-01T15:00:00Z"));
  // The shared access record is left as it was computed.
  EXPECT_FALSE(s->accessAt(kNow)->next.has_value());
  // Other devices' compilations do not carry the entry moment.
  const std::vector<std::string> srv{"srv"};
  // "srv" is no entry node, so compileEntry returns before it reads any rule for everyone.
  EXPECT_FALSE(Compile(*s, kNow, &srv).next.has_value());

  // At the exact start r2 already counts, so both domains become fully public, and the end of its
  // window becomes the next change.
  Compiled open = Compile(*s, T("2026-03-01T15:00:00Z"), &edge);
  EXPECT_EQ(Served(open.maps.at("edge")), "secure.acme.test>100.64.0.2:443 tls / web.acme.test>100.64.0.2:80 /");
  EXPECT_EQ(open.next, T("2026-03-01T16:00:00Z"));
  // At the exact end r2 no longer counts, and r1 has no window, so nothing is left to wait for.
  Compiled closed = Compile(*s, T("2026-03-01T16:00:00Z"), &edge);
  EXPECT_FALSE(closed.next.has_value());

  // A rule that only the entry side reads notes its start, and notes
  // nothing when the organisation has no entry nodes.
  auto ahead = WithRules(R"({"id": "r1", "subject": "user:u1", "app": "web", "path": "external_only",
                             "validFrom": "2026-03-01T15:00:00Z"})");
  // Here the moment comes from entryFlows itself: r1 is the only rule, its start is still ahead,
  // and ruleTimely notes that start while the domain is being checked.
  EXPECT_EQ(Compile(*ahead, kNow, nullptr).next, T("2026-03-01T15:00:00Z"));
  std::string no_nodes(kEntry);
  const std::string caps = R"("caps": ["entry"])";
  // The loop ends because the replacement does not contain the text searched for. Only capability
  // lists holding just "entry" are emptied; the "jump" of "gw" stays.
  for (auto at = no_nodes.find(caps); at != std::string::npos; at = no_nodes.find(caps))
    no_nodes.replace(at, caps.size(), R"("caps": [])");
  auto without = WithRules(R"({"id": "r1", "subject": "user:u1", "app": "web", "path": "external_only",
                               "validFrom": "2026-03-01T15:00:00Z"})",
                           no_nodes);
  Compiled w = Compile(*without, kNow, nullptr);
  // With no active entry node entryFlows returns before reading the rules, so the start at 15:00
  // is not noted.
  EXPECT_FALSE(w.next.has_value());
  EXPECT_TRUE(without->accessAt(kNow)->flows.empty());
}

// Sign-in was at 11:30 for u1 and at 10:30 for u2. The expected values hold only while kNow is at
// or after 12:00 and before 12:30: the 30m rule must have run out, and the 1h session on "d-tls"
// must still be open.
TEST(Entry, AccessUntil) {
  struct Case {
    const char* name;
    const char* rules;
    const char* user;
    const char* domain;
    const char* want;  // "denied", "unlimited" or the moment
  };
  // The latest-end case works in two steps. The second rule allows until the earlier of 11:30 plus
  // 8h, which is 19:30, and 16:00, so 16:00. The first rule ends at 14:00, and the later of the
  // two is returned. For "d-tls" the rule itself has no limit, but the domain's 1h caps the
  // session at 12:30. For u2 the same hour ended at 11:30, so access is denied.
  const Case cases[] = {
      {"only a rule with a device check",
       R"({"id": "r1", "subject": "user:u1", "app": "web", "check": "c"})", "u1", "d-web", "denied"},
      {"session-limited and unlimited rules",
       R"({"id": "r1", "subject": "user:u1", "app": "web", "maxSessionAge": "8h"},
          {"id": "r2", "subject": "team:t-dev", "app": "web"})",
       "u1", "d-web", "unlimited"},
      {"session-limited rule", R"({"id": "r1", "subject": "role:r-lead", "app": "web", "maxSessionAge": "8h"})",
       "u1", "d-web", "2026-03-01T19:30:00Z"},
      {"the latest end wins",
       R"({"id": "r1", "subject": "user:u1", "app": "web", "validUntil": "2026-03-01T14:00:00Z"},
          {"id": "r2", "subject": "user:u1", "app": "web", "maxSessionAge": "8h",
           "validUntil": "2026-03-01T16:00:00Z"})",
       "u1", "d-web", "2026-03-01T16:00:00Z"},
      {"the domain's session age caps", R"({"id": "r1", "subject": "user:u1", "app": "web"})", "u1", "d-tls",
       "2026-03-01T12:30:00Z"},
      {"signed in longer ago than the domain allows", R"({"id": "r1", "subject": "user:u2", "app": "web"})",
       "u2", "d-tls", "denied"},
      {"rule session age passed", R"({"id": "r1", "subject": "user:u1", "app": "web", "maxSessionAge": "30m"})",
       "u1", "d-web", "denied"},
      {"a rule for everyone admits nobody by name", R"({"id": "r1", "subject": "everyone", "app": "web"})", "u1",
       "d-web", "denied"},
      {"a device rule admits nobody", R"({"id": "r1", "subject": "device:srv", "app": "web"})", "u1", "d-web",
       "denied"},
      {"internal only path", R"({"id": "r1", "subject": "user:u1", "app": "web", "path": "internal_only"})", "u1",
       "d-web", "denied"},
      {"listed domains",
       R"({"id": "r1", "subject": "user:u1", "app": "web", "path": "domains", "domains": ["d-tls"]})", "u1",
       "d-web", "denied"},
      {"ports", R"({"id": "r1", "subject": "user:u1", "app": "web", "ports": ["http"]})", "u1", "d-web",
       "unlimited"},
      {"unapproved", R"({"id": "r1", "subject": "user:u1", "app": "web", "needsApproval": true})", "u1", "d-web",
       "denied"},
      {"inactive user", R"({"id": "r1", "subject": "team:t-dev", "app": "web"})", "u3", "d-web", "denied"},
      {"domain served inside only", R"({"id": "r1", "subject": "user:u1", "app": "web"})", "u1", "d-int", "denied"},
      {"domain without a web port", R"({"id": "r1", "subject": "user:u1", "app": "web"})", "u1", "d-raw", "denied"},
      {"missing domain", R"({"id": "r1", "subject": "user:u1", "app": "web"})", "u1", "d-gone", "denied"},
  };
  for (const Case& c : cases) {
    auto s = WithRules(c.rules);
    ASSERT_TRUE(s) << c.name;
    EntryAccess got = EntryAccessUntil(*s, c.user, c.domain, kNow);
    // `ok` has to be looked at first, because a denied result also carries the zero moment that
    // means "unlimited" for an allowed user.
    std::string text = !got.ok ? "denied"
                       : got.until == TimePoint{} ? "unlimited"
                                                  : controlproto::FormatTime(got.until);
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(Entry, GroupsAndDomainNames) {
  auto s = WithRules("");
  // The membership in "ops" with the role gives two names, "ops" and "ops/lead"; the one in "dev"
  // has no role and gives one. The result is sorted, not in membership order.
  EXPECT_EQ(Groups(*s, "u1"), (std::vector<std::string>{"dev", "ops", "ops/lead"}));
  // A user without memberships, even an unknown one, gets an empty list and no error.
  EXPECT_TRUE(Groups(*s, "nobody").empty());
  // Letter case and the trailing dot must not matter. The null check stops the test before the
  // next line reads the id.
  ASSERT_NE(DomainByName(*s, "WEB.Acme.test."), nullptr);
  EXPECT_EQ(DomainByName(*s, "WEB.Acme.test.")->ID, "d-web");
  // "acme.test" is a certificate name and the parent of several domains, but no domain has it as
  // FQDN. The lookup matches whole names only.
  EXPECT_EQ(DomainByName(*s, "acme.test"), nullptr);

  // The zero moment is smaller than any later one, so a plain minimum would return it; these two
  // checks make sure it counts as "none" on either side.
  EXPECT_EQ(earliest(TimePoint{}, kNow), kNow);
  EXPECT_EQ(earliest(kNow, TimePoint{}), kNow);
  EXPECT_EQ(earliest(kNow + std::chrono::hours(1), kNow), kNow);
}

}  // namespace
}  // namespace kestramar::policy
