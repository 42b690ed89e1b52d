// Building the packet filter from network maps.

#include "internal/dataplane/filter_build.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/base/clock.h"
#include "platform/netip/literals_test.h"

namespace kestramar::dataplane {
namespace {

using controlproto::FilterRule;
using controlproto::PortRange;
using netip::Addr;
using netip::Prefix;
using Verdict = mesh::Filter::Verdict;

using netip::testutil::P;
using netip::testutil::A;

// Only the first byte varies, so keys differ for n from 0 to 255; the cast would make 256 the same
// key as 0. The tests use 7, 8 and 9 and depend on their being distinct, since a key listed twice
// would make the state's index smaller than its peer list.
mesh::Key MK(int n) {
  mesh::Key k{};
  k[0] = static_cast<std::uint8_t>(n);
  return k;
}

// A gateway 100.64.0.1 with peers 100.64.0.7 and 100.64.0.8, a jump route
// 10.0.0.0/24 seen as 10.99.0.0/24, and a translation of 10.98.0.0/24 to
// 10.5.0.0/24 for peer 7 only.
state GatewayState() {
  state s;
  s.addrs = {P("100.64.0.1/32")};
  auto holding = [](int n, const char* addr) {
    return std::make_shared<peer>(peer{.node = {.node_key = MK(n), .allowed = {P(addr)}}});
  };
  s.SetPeers({holding(7, "100.64.0.7/32"), holding(8, "100.64.0.8/32")});
  s.jump.emplace();
  s.jump->routes = {{.cidr = P("10.0.0.0/24"), .virtual_ = P("10.99.0.0/24")}};
  // The first entry produces a separate match, because its sources are narrower than a rule's. The
  // second has an empty source list, which buildFilter intersects to nothing and so skips; its
  // virtual prefix still goes into spec.local.
  s.jump->trans = {{.srcs = {P("100.64.0.7/32")}, .virtual_ = P("10.98.0.0/24"), .real = P("10.5.0.0/24")},
                   {.virtual_ = P("10.97.0.0/24"), .real = P("10.6.0.0/24")}};  // no sources
  return s;
}

controlproto::Netmap Rules(std::vector<FilterRule> rules) {
  controlproto::Netmap nm;
  for (auto& r : rules) nm.filter.rules.push_back(std::move(r));
  return nm;
}

// Keeps the order of matches, sources and destinations, so expected strings pin that order too. An
// empty spec gives an empty string. spec.local is not rendered, so what it changes has to be
// checked by running packets through an installed filter.
std::string Text(const mesh::FilterSpec& spec) {
  std::string out;
  for (const auto& m : spec.matches) {
    out += "[";
    for (auto p : m.protos) out += std::to_string(p) + ",";
    out += " from";
    for (const auto& s : m.srcs) out += " " + s.ToString();
    out += " to";
    for (const auto& d : m.dsts) out += fmt::format(" {}:{}-{}", d.net.ToString(), d.first, d.last);
    out += "]";
  }
  return out;
}

TEST(BuildFilter, RulesTable) {
  const state gw = GatewayState();
  state exit = GatewayState();
  exit.exit.emplace();
  const hostMap resolved{{"db.example", {A("10.0.0.7"), A("10.0.0.9")}}};
  const struct {
    const char* name;
    FilterRule rule;
    // Points at gw or exit above, which must outlive the loop over the cases.
    const state* s;
    hostMap hosts;
    std::string want;
  } cases[] = {
      {"sources are cut to what peers hold",
       {.srcs = {P("0.0.0.0/0")}, .dsts = {{.net = P("100.64.0.1/32"), .first = 22, .last = 22}}, .protos = {6}},
       &gw,
       {},
       "[6, from 100.64.0.7/32 100.64.0.8/32 to 100.64.0.1/32:22-22]"},
      {"no visible source: nothing",
       {.srcs = {P("192.168.0.0/16")}, .dsts = {{.net = P("100.64.0.1/32"), .first = 1, .last = 9}}},
       &gw,
       {},
       ""},
      {"no protocols: the default four",
       {.srcs = {P("100.64.0.7/32")}, .dsts = {{.net = P("100.64.0.1/32"), .first = 0, .last = 65535}}},
       &gw,
       {},
       "[6,17,1,58, from 100.64.0.7/32 to 100.64.0.1/32:0-65535]"},
      {"an unresolved name: nothing",
       {.srcs = {P("100.64.0.7/32")}, .dsts = {{.host = "db.example", .first = 5432, .last = 5432}}, .protos = {6}},
       &gw,
       {},
       ""},
      {"a resolved name: each address",
       {.srcs = {P("100.64.0.7/32")}, .dsts = {{.host = "db.example", .first = 5432, .last = 5432}}, .protos = {6}},
       &gw,
       resolved,
       "[6, from 100.64.0.7/32 to 10.0.0.7/32:5432-5432 10.99.0.7/32:5432-5432 10.0.0.9/32:5432-5432 "
       "10.99.0.9/32:5432-5432]"},
      {"a route's virtual address joins the match",
       {.srcs = {P("100.64.0.0/10")}, .dsts = {{.net = P("10.0.0.5/32"), .first = 443, .last = 443}}, .protos = {6}},
       &gw,
       {},
       "[6, from 100.64.0.7/32 100.64.0.8/32 to 10.0.0.5/32:443-443 10.99.0.5/32:443-443]"},
      {"a translation's is a match of its own with its sources",
       {.srcs = {P("100.64.0.0/10")}, .dsts = {{.net = P("10.5.0.0/24"), .first = 80, .last = 80}}, .protos = {6}},
       &gw,
       {},
       "[6, from 100.64.0.7/32 to 10.98.0.0/24:80-80][6, from 100.64.0.7/32 100.64.0.8/32 to 10.5.0.0/24:80-80]"},
      {"a translation without sources admits nobody",
       {.srcs = {P("100.64.0.0/10")}, .dsts = {{.net = P("10.6.0.0/24"), .first = 80, .last = 80}}, .protos = {6}},
       &gw,
       {},
       "[6, from 100.64.0.7/32 100.64.0.8/32 to 10.6.0.0/24:80-80]"},
      {"with an exit any destination",
       {.srcs = {P("100.64.0.8/32")}, .dsts = {{.net = P("0.0.0.0/0"), .first = 0, .last = 65535}}, .protos = {6}},
       &exit,
       {},
       "[6, from 100.64.0.8/32 to 0.0.0.0/0:0-65535]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(buildFilter(Rules({c.rule}), *c.s, c.hosts)), c.want) << c.name;
}

// Rules that differ only in their sources are one match with their
// sources together, their translation too; other ports stay apart.
TEST(BuildFilter, RulesOfOneKindCompileTogether) {
  const state gw = GatewayState();
  const auto nm = Rules({{.srcs = {P("100.64.0.7/32")}, .dsts = {{.net = P("10.5.0.0/24"), .first = 80, .last = 80}}, .protos = {6}},
                         {.srcs = {P("100.64.0.8/32")}, .dsts = {{.net = P("10.5.0.0/24"), .first = 81, .last = 81}}, .protos = {6}},
                         {.srcs = {P("100.64.0.8/32")}, .dsts = {{.net = P("10.5.0.0/24"), .first = 80, .last = 80}}, .protos = {6}}});
  EXPECT_EQ(Text(buildFilter(nm, gw, {})),
            "[6, from 100.64.0.7/32 to 10.98.0.0/24:80-80][6, from 100.64.0.7/32 100.64.0.8/32 to 10.5.0.0/24:80-80]"
            "[6, from 100.64.0.8/32 to 10.5.0.0/24:81-81]");
}

// Where the state's address tables hold its peers, a rule's single
// addresses are looked up there: the same sources as the cut of the set of
// every allowed prefix that a state without them takes.
TEST(BuildFilter, SourcesFromTheAddressTablesAsFromTheSet) {
  state plain = GatewayState();
  auto holding = [](int n, std::vector<Prefix> allowed) {
    return std::make_shared<peer>(peer{.node = {.node_key = MK(n), .allowed = std::move(allowed)}});
  };
  plain.SetPeers({holding(7, {P("100.64.0.7/32"), P("10.7.0.0/16")}), holding(8, {P("100.64.0.8/32"), P("fd7a::8/128")}),
                  holding(9, {P("100.64.0.9/32")})});
  state tabled = plain;
  auto byIP = std::make_shared<netip::PrefixTable<mesh::Key>>();
  auto byHost = std::make_shared<addrMap>();
  for (const auto& p : tabled.peerList)
    for (const auto& pre : p->node.allowed) {
      byIP->Insert(pre, p->node.node_key);
      if (pre.IsSingleIP()) (*byHost)[pre.addr()] = p->node.node_key;
    }
  tabled.byIP = byIP;
  tabled.byHost = byHost;
  // A nonzero value is what makes buildFilter consult the tables, together with an index as large
  // as the peer list; the three distinct keys satisfy the latter.
  tabled.prefixGen = 1;
  const auto nm = Rules({{.srcs = {P("100.64.0.7/32"), P("100.64.0.10/32"), P("10.7.1.1/32"), P("fd7a::8/128"),
                                   P("fd7a::9/128"), Prefix{}, P("100.64.0.8/31")},
                          .dsts = {{.net = P("100.64.0.1/32"), .first = 22, .last = 22}},
                          .protos = {6}},
                         {.srcs = {P("100.64.0.0/10")}, .dsts = {{.net = P("10.5.0.0/24"), .first = 80, .last = 80}}}});
  const std::string want = Text(buildFilter(nm, plain, {}));
  // The set's result is pinned to literal text first, so the comparison below cannot pass on two
  // equally wrong outputs.
  EXPECT_EQ(want,
            "[6, from 100.64.0.7/32 10.7.1.1/32 fd7a::8/128 100.64.0.8/31 to 100.64.0.1/32:22-22]"
            "[6,17,1,58, from 100.64.0.7/32 to 10.98.0.0/24:80-80]"
            "[6,17,1,58, from 100.64.0.7/32 100.64.0.8/31 to 10.5.0.0/24:80-80]");
  EXPECT_EQ(Text(buildFilter(nm, tabled, {})), want);
}

// The version is fixed at 4, so both addresses have to be IPv4. The last parameter lets a test
// send another protocol with the same addresses and ports.
mesh::PacketInfo Tcp(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport,
                     std::uint8_t flags, std::uint8_t proto = 6) {
  mesh::PacketInfo p;
  p.version = 4;
  p.proto = proto;
  p.src = A(src);
  p.dst = A(dst);
  p.src_port = sport;
  p.dst_port = dport;
  p.tcp_flags = flags;
  return p;
}
constexpr std::uint8_t kSyn = 0x02, kAck = 0x10;

TEST(BuildFilter, WhatTheInstalledFilterAdmits) {
  // The test never advances this clock, so the verdicts after the rebuild do not depend on elapsed
  // time.
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  const state gw = GatewayState();
  state exit = GatewayState();
  exit.exit.emplace();
  const auto web = Rules({{.srcs = {P("100.64.0.0/10")}, .dsts = {{.net = P("10.0.0.5/32"), .first = 443, .last = 443}}}});
  auto f = mesh::Filter::Make(buildFilter(web, gw, {}), nullptr, clock);
  // Accepted through the virtual address that the route added to the match. This packet also opens
  // the peer's flow that the rebuild at the end has to cut.
  EXPECT_EQ(f->Inbound(Tcp("100.64.0.7", 40000, "10.99.0.5", 443, kSyn)), Verdict::kAccept);
  EXPECT_EQ(f->Inbound(Tcp("100.64.0.7", 40000, "10.0.0.5", 80, kSyn)), Verdict::kDrop);
  EXPECT_EQ(f->Inbound(Tcp("100.64.0.7", 40000, "10.0.0.5", 443, 0, 47)), Verdict::kDrop);  // GRE: not a default
  // The virtual prefix is in spec.local, but no match names it, so being a local destination is
  // not enough to be admitted.
  EXPECT_EQ(f->Inbound(Tcp("100.64.0.7", 40000, "10.97.0.5", 443, kSyn)), Verdict::kDrop);

  // Without an exit only the node's own destinations are local; with one,
  // anything a rule names.
  const auto far = Rules({{.srcs = {P("100.64.0.8/32")}, .dsts = {{.net = P("8.8.8.0/24"), .first = 53, .last = 53}}}});
  EXPECT_EQ(mesh::Filter::Make(buildFilter(far, gw, {}), nullptr, clock)->Inbound(Tcp("100.64.0.8", 1, "8.8.8.8", 53, kSyn)),
            Verdict::kDrop);
  EXPECT_EQ(mesh::Filter::Make(buildFilter(far, exit, {}), nullptr, clock)->Inbound(Tcp("100.64.0.8", 1, "8.8.8.8", 53, kSyn)),
            Verdict::kAccept);

  // A rebuild keeps the connection state: a reply to a flow this node
  // opened still passes, while a flow a peer opened under a rule the new
  // map drops is cut at once.
  f->Outbound(Tcp("100.64.0.1", 50000, "100.64.0.8", 8080, kSyn));
  // Shows that the peer's flow still passes before the rebuild, so the drop of the identical
  // packet below comes from the new rules.
  EXPECT_EQ(f->Inbound(Tcp("100.64.0.7", 40000, "10.99.0.5", 443, kAck)), Verdict::kAccept);
  // With no rules there are no matches, so only a tracked flow can let a packet in. Passing the
  // running filter is what hands its flows over; the first Make was given nullptr and started with
  // none.
  auto next = mesh::Filter::Make(buildFilter(Rules({}), gw, {}), f.get(), clock);
  // Addresses and ports are those of the outbound packet, reversed.
  EXPECT_EQ(next->Inbound(Tcp("100.64.0.8", 8080, "100.64.0.1", 50000, kSyn | kAck)), Verdict::kAccept);
  EXPECT_EQ(next->Inbound(Tcp("100.64.0.7", 40000, "10.99.0.5", 443, kAck)), Verdict::kDrop);
}

TEST(BuildFilter, HostNamesOfRulesSortedOnce) {
  // The names arrive out of order, one of them in two rules, and the prefix destination has an
  // empty host that must not appear in the result.
  const auto nm = Rules({{.dsts = {{.host = "b.example"}, {.host = "a.example"}, {.net = P("10.0.0.0/8")}}},
                         {.dsts = {{.host = "b.example"}}}});
  EXPECT_EQ(filterHosts(nm), (std::vector<std::string>{"a.example", "b.example"}));
}

}  // namespace
}  // namespace kestramar::dataplane
