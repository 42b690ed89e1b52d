// The jump service's address arithmetic and lookups.

#include "internal/dataplane/jump.h"
#include "platform/netip/literals_test.h"

#include <gtest/gtest.h>

namespace kestramar::dataplane {
namespace {

using netip::Addr;
using netip::Prefix;

using netip::testutil::P;
using netip::testutil::A;
std::string AddrText(const std::optional<Addr>& a) { return a ? a->ToString() : "none"; }

TEST(JumpLookups, MapAddrTable) {
  const struct {
    const char *a, *from, *to, *want;
  } cases[] = {
      {"10.99.0.5", "10.99.0.0/24", "10.0.0.0/24", "10.0.0.5"},
      {"10.99.7.5", "10.99.0.0/16", "10.0.0.0/16", "10.0.7.5"},
      {"10.99.0.5", "10.99.0.0/24", "10.0.0.0/16", "none"},  // lengths differ
      {"fd00::5", "fd00::/120", "10.0.0.0/24", "none"},       // not IPv4
      {"10.99.0.5", "fd00::/24", "fd01::/24", "none"},
      {"10.99.0.5", "10.99.0.5/32", "192.168.1.1/32", "192.168.1.1"},
      {"10.99.0.5", "0.0.0.0/0", "0.0.0.0/0", "10.99.0.5"},
      {"10.99.0.133", "10.99.0.128/25", "10.0.0.0/25", "10.0.0.5"},  // bits inside a byte
      {"10.99.0.5", "10.99.0.0/24", "10.0.0.77/24", "10.0.0.5"},     // `to` masked
  };
  for (const auto& c : cases) EXPECT_EQ(AddrText(mapAddr(A(c.a), P(c.from), P(c.to))), c.want) << c.a << " " << c.from;
}

struct jump Service() {
  struct jump j;
  controlproto::Translation onlyPeer7{.srcs = {P("100.64.0.7/32")}, .virtual_ = P("10.99.0.0/24"), .real = P("10.5.0.0/24")};
  controlproto::Translation byName{.srcs = {P("100.64.0.0/10")}, .virtual_ = P("10.98.0.10/32"), .host = "db.internal"};
  controlproto::Translation noSources{.virtual_ = P("10.97.0.0/24"), .real = P("10.6.0.0/24")};
  controlproto::Translation wrongLength{.srcs = {P("0.0.0.0/0")}, .virtual_ = P("10.96.0.0/24"), .real = P("10.7.0.0/16")};
  j.trans = {onlyPeer7, byName, noSources, wrongLength};
  j.routes = {{.cidr = P("10.0.0.0/24"), .virtual_ = P("10.99.0.0/24")}, {.cidr = P("192.168.0.0/16")}};
  return j;
}

TEST(JumpLookups, TranslateNamedAndPickTable) {
  const struct jump j = Service();
  const struct {
    const char *src, *dst;
    bool found;
    const char* want;
  } translations[] = {
      {"100.64.0.7", "10.99.0.5", true, "10.5.0.5"},  // the source-restricted translation
      {"100.64.0.8", "10.99.0.5", true, "10.0.0.5"},  // skipped for the later route
      {"100.64.0.7", "10.98.0.10", false, "none"},    // named: not a prefix translation
      {"100.64.0.7", "10.97.0.5", false, "none"},     // no sources: matches nobody
      {"100.64.0.7", "10.96.0.5", true, "none"},      // a hit without a usable address
      {"100.64.0.7", "192.168.1.1", false, "none"},
  };
  for (const auto& c : translations) {
    const translation t = translate(&j, A(c.src), A(c.dst));
    EXPECT_EQ(t.found, c.found) << c.src << " -> " << c.dst;
    EXPECT_EQ(AddrText(t.addr), c.want) << c.src << " -> " << c.dst;
  }
  const auto* n = named(&j, A("100.64.0.8"), A("10.98.0.10"));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->host, "db.internal");
  EXPECT_EQ(named(&j, A("100.128.0.1"), A("10.98.0.10")), nullptr);  // outside its sources
  EXPECT_EQ(named(&j, A("100.64.0.8"), A("10.98.0.11")), nullptr);

  EXPECT_EQ(AddrText(pick(&j, {A("fd00::1"), A("::ffff:192.168.4.4"), A("10.0.0.9")})), "192.168.4.4");
  EXPECT_EQ(AddrText(pick(&j, {A("fd00::1"), A("172.16.0.1")})), "none");

  // No service finds nothing.
  EXPECT_FALSE(translate(nullptr, A("100.64.0.7"), A("10.99.0.5")).found);
  EXPECT_EQ(named(nullptr, A("100.64.0.7"), A("10.98.0.10")), nullptr);
  EXPECT_FALSE(pick(nullptr, {A("10.0.0.1")}));
  EXPECT_TRUE(virtualDsts(nullptr, P("10.0.0.5/32")).empty());
}

TEST(JumpLookups, VirtualCounterpartsOfRealDestinations) {
  const struct jump j = Service();
  auto v = virtualDsts(&j, P("10.0.0.5/32"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].prefix, P("10.99.0.5/32"));
  EXPECT_FALSE(v[0].srcs);  // a route's: every source

  v = virtualDsts(&j, P("10.5.0.0/25"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].prefix, P("10.99.0.0/25"));
  ASSERT_TRUE(v[0].srcs);
  EXPECT_EQ(*v[0].srcs, std::vector<Prefix>{P("100.64.0.7/32")});

  v = virtualDsts(&j, P("10.6.0.1/32"));  // a translation without sources
  ASSERT_EQ(v.size(), 1u);
  ASSERT_TRUE(v[0].srcs);
  EXPECT_TRUE(v[0].srcs->empty());

  EXPECT_TRUE(virtualDsts(&j, P("10.0.0.0/16")).empty());  // wider than the route
  EXPECT_TRUE(virtualDsts(&j, P("10.7.0.1/32")).empty());  // maps to no address
  EXPECT_TRUE(virtualDsts(&j, P("192.168.1.0/24")).empty());  // a route without a virtual prefix
}

}  // namespace
}  // namespace kestramar::dataplane
