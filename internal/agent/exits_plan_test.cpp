/*
 * Checks the pure plan functions on hand-built maps, with no engine, clock or network. Small
 * helpers build a map with three named peers, and a lambda stands for the liveness verdicts. The
 * main test runs a table in which a row gives the map, the preferences and the live exits, and
 * then the plan expected from them. The remaining tests cover what the table leaves out: picks,
 * display names, the list of used exits, the effective choice and the probe times.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/agent/agent.h"
#include "internal/agent/exits.h"

namespace kestramar::agent {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid prefix.
netip::Prefix P(std::string_view s) { return *netip::Prefix::Parse(s); }
// Keeps the order given, so an expected sorted list must be written in plan order.
std::vector<netip::Prefix> Ps(std::initializer_list<std::string_view> list) {
  std::vector<netip::Prefix> out;
  for (auto s : list) out.push_back(P(s));
  return out;
}

controlproto::Node Peer(std::string id, std::string name) {
  controlproto::Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  return n;
}

// Exits n1, n2, n3 named Paris, Berlin and Rome.
controlproto::Netmap BaseMap(controlproto::Exits exits) {
  controlproto::Netmap m;
  // Any other state would make the plan and the list of used exits empty.
  m.status.state = "active";
  m.peers = {Peer("n1", "Paris"), Peer("n2", "Berlin"), Peer("n3", "Rome")};
  m.exits = std::move(exits);
  return m;
}

// The failover is empty unless given, which suits the "block" and "direct" modes.
controlproto::ExitChoice Choice(std::string exit, std::string failure, std::string failover = "") {
  return {.exit = std::move(exit), .failure = std::move(failure), .failover = std::move(failover)};
}

controlproto::DomainRoute Route(std::string pattern, std::string exit, std::string failure,
                                std::vector<netip::Prefix> blocks, std::string failover = "") {
  // Braced initializers run in order, so the id is built from the pattern before the next line
  // moves it away.
  return {.id = "r-" + pattern,
          .pattern = std::move(pattern),
          .exit = std::move(exit),
          .failure = std::move(failure),
          .failover = std::move(failover),
          .blocks = std::move(blocks)};
}

// Shared by the cases in which all three peers may be used as exits.
const std::vector<std::string> kAll = {"n1", "n2", "n3"};

// Runs the table through planExits and compares the plan field by field, so a failure names the
// field that differs. The picks and the node list are left to the next test.
TEST(ExitPlan, Table) {
  using Routes = std::map<std::string, std::vector<netip::Prefix>>;
  // Written in sorted order, IPv4 first, as the plan's lists are compared element by element.
  const std::vector<netip::Prefix> kDefaults = Ps({"0.0.0.0/0", "::/0"});
  // One row of input and expected output. A field left out expects the plan's own default, so a
  // row without routes also checks that no routes are made.
  struct Case {
    const char* name;
    controlproto::Netmap map;
    localapi::Prefs prefs;
    // The ids the verdict function calls alive; an exit missing here is dead, which is how the
    // rows for dead exits are written.
    std::set<std::string> alive;
    // When set, the whole plan must equal a default one and the expected fields below are not
    // read.
    bool empty = false;  // the empty plan
    Routes routes;
    std::vector<netip::Prefix> blackhole;
    std::vector<netip::Prefix> direct;
    bool allTraffic = false;
    // The four texts expected in the status. A dead exit is still selected, with active empty or
    // naming the failover.
    std::string selected, active, failure, fallback;
    bool off = false;
  };
  // Has a live default exit, so the state alone is the reason for its empty plan.
  controlproto::Netmap inactive = BaseMap({.allowed = kAll, .default_ = Choice("n1", "block")});
  inactive.status.state = "key_expired";
  const Case cases[] = {
      {.name = "not active", .map = inactive, .alive = {"n1"}, .empty = true},
      {.name = "no exit and no route", .map = BaseMap({.default_ = Choice("n1", "block")}), .empty = true},
      {.name = "a preferred exit outside the allowed ones falls back to the default",
       .map = BaseMap({.allowed = {"n1"}, .default_ = Choice("n1", "block")}),
       .prefs = {.ExitNode = "n2"},
       .alive = {"n1", "n2"},
       .routes = {{"n1", kDefaults}},
       .allTraffic = true,
       .selected = "n1",
       .active = "n1",
       .failure = "block"},
      {.name = "a preferred exit outside the allowed ones and no default: no exit",
       .map = BaseMap({.allowed = {"n1"}}),
       .prefs = {.ExitNode = "n2"},
       .alive = {"n1", "n2"}},
      {.name = "a chosen exit without a default blocks when dead",
       .map = BaseMap({.allowed = kAll}),
       .prefs = {.ExitNode = "n2"},
       .blackhole = kDefaults,
       .allTraffic = true,
       .selected = "n2",
       .failure = "block",
       .fallback = "block"},
      {.name = "a required default wins over the off switch",
       .map = BaseMap({.allowed = kAll, .default_ = Choice("n1", "block"), .required = true}),
       .prefs = {.InternetOff = true},
       .alive = {"n1"},
       .routes = {{"n1", kDefaults}},
       .allTraffic = true,
       .selected = "n1",
       .active = "n1",
       .failure = "block"},
      {.name = "the off switch with a default that is not required",
       .map = BaseMap({.allowed = kAll, .default_ = Choice("n1", "block")}),
       .prefs = {.InternetOff = true},
       .alive = {"n1"},
       .off = true},
      {.name = "a chosen exit inherits the default's failover",
       .map = BaseMap({.allowed = kAll, .default_ = Choice("n1", "failover", "n3")}),
       .prefs = {.ExitNode = "n2"},
       .alive = {"n1", "n3"},
       .routes = {{"n3", kDefaults}},
       .allTraffic = true,
       .selected = "n2",
       .active = "n3",
       .failure = "failover"},
      {.name = "dead under direct",
       .map = BaseMap({.allowed = kAll, .default_ = Choice("n1", "direct")}),
       .selected = "n1",
       .failure = "direct",
       .fallback = "direct"},
      {.name = "dead under block",
       .map = BaseMap({.allowed = kAll, .default_ = Choice("n1", "block")}),
       .blackhole = kDefaults,
       .allTraffic = true,
       .selected = "n1",
       .failure = "block",
       .fallback = "block"},
      {.name = "an unknown failure mode blocks",
       .map = BaseMap({.allowed = kAll, .default_ = Choice("n1", "sideways")}),
       .blackhole = kDefaults,
       .allTraffic = true,
       .selected = "n1",
       .failure = "sideways",
       .fallback = "block"},
      {.name = "dead under failover with the failover alive",
       .map = BaseMap({.allowed = kAll, .default_ = Choice("n1", "failover", "n2")}),
       .alive = {"n2"},
       .routes = {{"n2", kDefaults}},
       .allTraffic = true,
       .selected = "n1",
       .active = "n2",
       .failure = "failover"},
      {.name = "dead under failover with the failover dead",
       .map = BaseMap({.allowed = kAll, .default_ = Choice("n1", "failover", "n2")}),
       .blackhole = kDefaults,
       .allTraffic = true,
       .selected = "n1",
       .failure = "failover",
       .fallback = "block"},
      {.name = "a dead domain route under direct is both direct and blackholed",
       .map = BaseMap({.domains = {Route("*.example.com", "n2", "direct", Ps({"100.80.0.0/16", "fd7a:1::/64"}))}}),
       .blackhole = Ps({"100.80.0.0/16", "fd7a:1::/64"}),
       .direct = Ps({"100.80.0.0/16", "fd7a:1::/64"})},
      {.name = "domain routes apply with the exit off",
       .map = BaseMap({.allowed = kAll,
                       .default_ = Choice("n1", "block"),
                       .domains = {Route("*.example.com", "n2", "block", Ps({"100.80.0.0/16"})),
                                   Route("shop.test", "n3", "block", Ps({"100.81.0.0/16"}))}}),
       .prefs = {.InternetOff = true},
       .alive = {"n1", "n2"},
       .routes = {{"n2", Ps({"100.80.0.0/16"})}},
       .blackhole = Ps({"100.81.0.0/16"}),
       .off = true},
      {.name = "lists sorted IPv4 first, then by length, then by address, without duplicates",
       .map = BaseMap({.allowed = kAll,
                       .default_ = Choice("n1", "block"),
                       .domains = {Route("a.test", "n1", "block", Ps({"fd00::/64", "10.2.0.0/16", "9.0.0.0/16"})),
                                   Route("b.test", "n1", "block", Ps({"10.0.0.0/8", "10.2.0.0/16"})),
                                   Route("c.test", "n2", "block", Ps({"fd00::/48", "10.9.0.0/16", "11.0.0.0/8"})),
                                   Route("d.test", "n2", "direct", Ps({"10.9.0.0/16"}))}}),
       .alive = {"n1"},
       .routes = {{"n1", Ps({"0.0.0.0/0", "10.0.0.0/8", "9.0.0.0/16", "10.2.0.0/16", "::/0", "fd00::/64"})}},
       .blackhole = Ps({"11.0.0.0/8", "10.9.0.0/16", "fd00::/48"}),
       .direct = Ps({"10.9.0.0/16"}),
       .allTraffic = true,
       .selected = "n1",
       .active = "n1",
       .failure = "block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's set answers by exact id, and an id outside the map can be listed without harm.
    exitPlan plan = planExits(&c.map, c.prefs, [&](const std::string& id) { return c.alive.contains(id); });
    // An empty plan has no status, so these rows must leave before the status is read.
    if (c.empty) {
      EXPECT_EQ(plan, exitPlan{});
      continue;
    }
    // Holds for the remaining rows, including those that route nothing, since it depends only on
    // the map having allowed exits or domain routes.
    EXPECT_TRUE(plan.hostDirect);
    EXPECT_EQ(plan.routes, c.routes);
    EXPECT_EQ(plan.blackhole, c.blackhole);
    EXPECT_EQ(plan.direct, c.direct);
    EXPECT_EQ(plan.allTraffic, c.allTraffic);
    // Ends the test when the status is missing, as the lines below dereference it.
    ASSERT_TRUE(plan.status);
    EXPECT_EQ(plan.status->Selected, c.selected);
    EXPECT_EQ(plan.status->Active, c.active);
    EXPECT_EQ(plan.status->Failure, c.failure);
    EXPECT_EQ(plan.status->Fallback, c.fallback);
    EXPECT_EQ(plan.status->Off, c.off);
    // Assigned is derived from the map rather than the row: it names the default even when the
    // user picked another exit or switched it off.
    EXPECT_EQ(plan.status->Assigned, c.map.exits.default_ ? c.map.exits.default_->exit : "");
    // Required without a default must show as false.
    EXPECT_EQ(plan.status->Required, c.map.exits.default_ && c.map.exits.required);
  }
  // No map gives the empty plan even when the verdict is alive for any id.
  EXPECT_EQ(planExits(nullptr, {}, [](const std::string&) { return true; }), exitPlan{});
}

// Covers the plan parts that the table does not compare, with no default and no preference, so
// that the domain routes alone fill the picks.
TEST(ExitPlan, PicksNodesAndDisplayNames) {
  // n4 is allowed but is no peer, so it has no name to show. The first two routes share a pattern
  // and must end up in one pick.
  controlproto::Netmap m = BaseMap({.allowed = {"n1", "n2", "n4"},
                                    .domains = {Route("*.example.com", "n2", "direct", Ps({"100.80.0.0/16"})),
                                                Route("*.example.com", "n1", "failover", Ps({"100.81.0.0/16"}), "n3"),
                                                Route("shop.test", "n1", "block", Ps({"100.82.0.0/16"}))}});
  // Only r1 may rename its exit. r2 is not granted and r3 is limited to a domain, so n2 keeps its
  // peer name Berlin.
  m.resources = {
      {.id = "r1", .name = "Office exit", .kind = "internet", .state = "granted", .exit = "n1"},
      {.id = "r2", .name = "Not granted", .kind = "internet", .state = "pending", .exit = "n2"},
      {.id = "r3", .name = "Per domain", .kind = "internet", .state = "granted", .domains = {"a.test"}, .exit = "n2"},
  };
  // n1 is dead, which sends the second route to its failover n3 and leaves shop.test blocked.
  exitPlan plan = planExits(&m, {}, [](const std::string& id) { return id == "n2" || id == "n3"; });
  // The first route adds "n2/," and the second "n3/,", in map order; a blocked route has nothing
  // before the slash.
  EXPECT_EQ(plan.picks, (std::map<std::string, std::string>{{"*.example.com", "n2/,n3/,"}, {"shop.test", "/block,"}}));
  ASSERT_TRUE(plan.status);
  // The nodes follow the order of the allowed list, not that of the names.
  EXPECT_EQ(plan.status->Nodes, (std::vector<localapi::ExitNode>{
                                    {"n1", "Office exit", false}, {"n2", "Berlin", true}, {"n4", "", false}}));
  // With nothing assigned or selected, the JSON holds the nodes alone.
  EXPECT_EQ(localapi::ToJSON(*plan.status),
            R"({"nodes":[{"id":"n1","name":"Office exit","alive":false},{"id":"n2","name":"Berlin","alive":true},)"
            R"({"id":"n4","name":"","alive":false}]})");
}

TEST(ExitPlan, UsedExitsAndTheEffectiveChoice) {
  // a.test names n1 as both exit and failover, so it must be listed once. n5 is neither allowed
  // nor a peer and is still listed, as a route uses it.
  controlproto::Netmap m = BaseMap({.allowed = kAll,
                                    .default_ = Choice("n3", "failover", "n2"),
                                    .domains = {Route("a.test", "n1", "failover", {}, "n1"),
                                                Route("b.test", "n5", "block", {})}});
  // The default brings n3 and n2, the routes n1 and n5.
  EXPECT_EQ(usedExits(&m, {}), (std::vector<std::string>{"n1", "n2", "n3", "n5"}));
  // The preference replaces n3 but inherits its failover n2.
  EXPECT_EQ(usedExits(&m, {.ExitNode = "n1"}), (std::vector<std::string>{"n1", "n2", "n5"}));
  // Switching off removes the default and its failover; the domain routes' exits stay.
  EXPECT_EQ(usedExits(&m, {.InternetOff = true}), (std::vector<std::string>{"n1", "n5"}));
  m.status.state = "blocked";
  EXPECT_TRUE(usedExits(&m, {}).empty());
  EXPECT_TRUE(usedExits(nullptr, {}).empty());

  // With no default, the choice rests on the preference alone and gets "block" as its failure
  // mode.
  const controlproto::Exits noDefault{.allowed = kAll};
  EXPECT_FALSE(effectiveChoice(noDefault, {}));
  EXPECT_EQ(effectiveChoice(noDefault, {.ExitNode = "n2"}), Choice("n2", "block"));
  EXPECT_EQ(effectiveChoice(noDefault, {.ExitNode = "N2"}), std::nullopt);  // ids match exactly
}

// Zero and negative settings take the default of 5s. The time-out follows the interval up to the
// 3s cap, so a probe cannot outlast its interval.
TEST(ExitPlan, ProbeTimes) {
  using namespace std::chrono_literals;
  EXPECT_EQ(exitProbeInterval(0s), 5s);
  EXPECT_EQ(exitProbeInterval(-1s), 5s);
  EXPECT_EQ(exitProbeInterval(2s), 2s);
  EXPECT_EQ(exitProbeTimeout(2s), 2s);
  EXPECT_EQ(exitProbeTimeout(5s), 3s);
}

}  // namespace
}  // namespace kestramar::agent
