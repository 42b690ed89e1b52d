// DNS settings as the mesh engine gets them, the host's nameservers and the
// OS DNS wrapper.

#include <gtest/gtest.h>

#include <fstream>

#include "internal/dataplane/apply.h"
#include "internal/dataplane/osdns.h"
#include "platform/netip/literals_test.h"

namespace kestramar::dataplane {
namespace {

using netip::Addr;
using netip::testutil::A;

TEST(DNSConfig, Table) {
  const netip::AddrPort v4(A("127.0.0.1"), 53), v6(A("fd00::53"), 5353);
  const struct {
    const char* name;
    DNSSettings set;
    bool netstack, allToStub;
    mesh::DnsConfig want;
  } cases[] = {
      {"zero value", {}, false, false, {}},
      {"no resolver drops the search domains", {.SearchDomains = {"corp.test"}}, false, false, {}},
      {"netstack", {.Resolver = v4, .All = true}, true, false, {}},
      {"all names", {.Resolver = v4, .All = true, .Routes = {"corp.test"}}, false, false, {.default_resolvers = {v4}}},
      {"pipe or VPN", {.Resolver = v6, .Routes = {"corp.test"}}, false, true, {.default_resolvers = {v6}}},
      {"routes and search domains, invalid ones skipped",
       {.Resolver = v4, .SearchDomains = {"Corp.Test", "bad..name"}, .Routes = {"corp.test.", "a b", "", "x.test"}},
       false, false,
       {.routes = {{"corp.test.", {v4}}, {"x.test.", {v4}}}, .search_domains = {"corp.test."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dnsConfig(c.set, c.netstack, c.allToStub), c.want);
  }
}

TEST(Nameservers, ResolvConfAndUsableTable) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Addr> want;
  } cases[] = {
      {"only the local stub", "nameserver 127.0.0.53\n", {}},
      {"a comment after the address", "nameserver 192.0.2.1 # office\n", {A("192.0.2.1")}},
      {"commented out, no address, bad address",
       "#nameserver 192.0.2.7\nnameserver\nnameserver not-an-ip\n  nameserver\t192.0.2.8\n", {A("192.0.2.8")}},
      {"the mesh's own and the stubs dropped, the mapped form kept",
       "nameserver 100.100.100.100\nnameserver fd7a:115c:a1e0::53\nnameserver 127.0.0.54\n"
       "nameserver ::ffff:100.100.100.100\nnameserver 2001:db8::1\n",
       {A("::ffff:100.100.100.100"), A("2001:db8::1")}},
      {"a zone is dropped with its sign", "nameserver fe80::1%eth0\n", {A("fe80::1")}},
      {"no trailing line feed, other keywords", "search corp.test\nnameserver 192.0.2.9", {A("192.0.2.9")}},
      {"reading stops at an over-long line",
       "nameserver 192.0.2.1\n" + std::string(64 * 1024 + 1, 'x') + "\nnameserver 192.0.2.2\n", {A("192.0.2.1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolvConfNameservers(c.text), c.want);
  }
}

// An OS configurator that counts and, when told, fails.
class CountingOsDns final : public mesh::OsDns {
 public:
  base::Status SetDNS(const mesh::OsDnsConfig& c) override {
    ++sets;
    if (fail) return base::Fail("set failed");
    applied = c;
    return base::Ok();
  }
  base::Result<mesh::OsDnsConfig> BaseConfig() override {
    ++baseReads;
    if (!base) return base::Fail("no base");
    return *base;
  }
  bool SupportsSplitDNS() const override { return false; }
  void Close() override {}

  int sets = 0, baseReads = 0;
  bool fail = false;
  std::optional<mesh::OsDnsConfig> base;
  mesh::OsDnsConfig applied;
};

TEST(OsDNS, AppliesChangesOnlyAndRefreshesTheBase) {
  auto inner = std::make_shared<CountingOsDns>();
  inner->base = mesh::OsDnsConfig{.nameservers = {A("192.0.2.1"), A("100.100.100.100")}};
  auto o = osDNS::newOSDNS(inner, "/nonexistent/resolv.conf");
  EXPECT_EQ(o->nameservers(), std::vector<Addr>{A("192.0.2.1")});

  const mesh::OsDnsConfig ours{.nameservers = {A("100.100.100.100")}};
  const int reads = inner->baseReads;
  ASSERT_TRUE(o->SetDNS(ours));
  EXPECT_EQ(inner->baseReads, reads + 1) << "the base is read before a first apply";
  ASSERT_TRUE(o->SetDNS(ours));
  EXPECT_EQ(inner->sets, 1) << "an equal configuration is not applied again";
  ASSERT_TRUE(o->SetDNS(mesh::OsDnsConfig{}));
  EXPECT_EQ(inner->sets, 2);
  inner->base = mesh::OsDnsConfig{.nameservers = {A("192.0.2.5")}};
  const int reads2 = inner->baseReads;
  ASSERT_TRUE(o->SetDNS(ours));
  EXPECT_EQ(inner->baseReads, reads2 + 1) << "and after an empty one";

  // A failure forgets the last configuration: the same one goes out again.
  inner->fail = true;
  const mesh::OsDnsConfig other{.nameservers = {A("100.100.100.100")}, .search_domains = {"corp.test."}};
  EXPECT_FALSE(o->SetDNS(other));
  inner->fail = false;
  const int sets = inner->sets;
  ASSERT_TRUE(o->SetDNS(other));
  EXPECT_EQ(inner->sets, sets + 1);
  ASSERT_TRUE(o->SetDNS(other));
  EXPECT_EQ(inner->sets, sets + 1);
}

TEST(OsDNS, FallsBackToTheResolverFileAndKeepsTheLastSeen) {
  const std::string path = ::testing::TempDir() + "/osdns-resolv.conf";
  std::ofstream(path) << "nameserver 192.0.2.44\nnameserver 127.0.0.53\n";
  auto inner = std::make_shared<CountingOsDns>();  // no base configuration
  auto o = osDNS::newOSDNS(inner, path);
  EXPECT_EQ(o->nameservers(), std::vector<Addr>{A("192.0.2.44")});
  inner->base = mesh::OsDnsConfig{.nameservers = {A("192.0.2.45")}};
  EXPECT_EQ(o->nameservers(), std::vector<Addr>{A("192.0.2.45")});
  inner->base.reset();
  EXPECT_EQ(o->nameservers(), std::vector<Addr>{A("192.0.2.45")}) << "the last seen stays";
}

}  // namespace
}  // namespace kestramar::dataplane
