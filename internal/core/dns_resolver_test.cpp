// The resolver over real servers: an unbound answering only its local data
// inside a loopback-only namespace that the test makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/core/resolver.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/dns/resolver_fixture.h"

namespace kestramar::core {
namespace {

using dns::testing::kUnboundPort;

const std::string kUnbound = "127.0.0.1:" + std::to_string(kUnboundPort);
// Nothing listens there: exchanges with it fail.
const std::string kDead = "127.0.0.1:9";

class ResolverPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dns::testing::HaveTools({"unbound", "ip"})) GTEST_SKIP() << "needs unbound and ip";
    ASSERT_TRUE(ns_.ok()) << ns_.error();
    dns::testing::UnboundOptions o;
    o.local_data = {
        R"(proof.zone.test. 60 IN TXT "kestra" "mar-" "token")",
        R"(proof.zone.test. 60 IN TXT "second")",
        "host.zone.test. 60 IN A 192.0.2.10",
        "host.zone.test. 60 IN A 192.0.2.11",
        "host.zone.test. 60 IN AAAA 2001:db8::10",
        "www.zone.test. 60 IN CNAME Host.Zone.Test.",
        "empty.zone.test. 60 IN A 192.0.2.12",
    };
    o.server_lines = {R"(local-zone: "refused.test." refuse)", R"(local-zone: "dead.test." transparent)"};
    // A zone whose only server unbound will not ask (a local address): its
    // names are SERVFAIL at once.
    o.clauses = "stub-zone:\n  name: \"dead.test.\"\n  stub-addr: 127.0.0.1@9\n";
    ASSERT_TRUE(dns::testing::StartUnbound(peer_, ns_, dir_.path().string(), o)) << peer_.Output();
  }

  static dnsResolver Over(std::vector<std::string> servers) {
    return dnsResolver([servers] { return servers; }, UDPExchange());
  }

  dns::testing::LoopbackNetns ns_;
  base::testutil::TempDir dir_{"km-resolver-"};
  dns::testing::PeerProcess peer_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(ResolverPeerTest, TXTJoinsEachRecordsStringsAndNXDOMAINIsNoTexts) {
  dns::testing::InNetns in(ns_);
  ASSERT_TRUE(in.ok());
  const dnsResolver r = Over({kUnbound});
  auto texts = r.LookupTXT(ctx_, "proof.zone.test");
  ASSERT_TRUE(texts) << texts.error().message();
  std::sort(texts->begin(), texts->end());  // the server may rotate records
  EXPECT_EQ(*texts, (std::vector<std::string>{"kestramar-token", "second"}));
  auto missing = r.LookupTXT(ctx_, "nothing.zone.test.");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());
  // A name with records of other types only: NOERROR without texts.
  auto other = r.LookupTXT(ctx_, "empty.zone.test");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->empty());
}

TEST_F(ResolverPeerTest, FailingResolversArePassedOverAndTheLastFailureCounts) {
  dns::testing::InNetns in(ns_);
  ASSERT_TRUE(in.ok());
  // A dead first resolver, then one that answers.
  auto texts = Over({kDead, kUnbound}).LookupTXT(ctx_, "proof.zone.test");
  ASSERT_TRUE(texts) << texts.error().message();
  EXPECT_EQ(texts->size(), 2u);

  auto refused = Over({kUnbound}).LookupTXT(ctx_, "x.refused.test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "REFUSED");
  auto servfail = Over({kUnbound, kUnbound}).LookupTXT(ctx_, "x.dead.test");
  ASSERT_FALSE(servfail);
  EXPECT_EQ(servfail.error().message(), "SERVFAIL");

  auto none = Over({}).LookupTXT(ctx_, "proof.zone.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no external resolvers configured");
  auto no_hosts = Over({}).LookupHost(ctx_, "host.zone.test");
  ASSERT_FALSE(no_hosts);
  EXPECT_EQ(no_hosts.error().message(), "no external resolvers configured");
}

TEST_F(ResolverPeerTest, HostsListIPv4BeforeIPv6AndTheFirstCNAMEAsCanonicalName) {
  dns::testing::InNetns in(ns_);
  ASSERT_TRUE(in.ok());
  const dnsResolver r = Over({kUnbound});
  auto host = r.LookupHost(ctx_, "host.zone.test");
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(host->CanonicalName, "");
  ASSERT_EQ(host->Addresses.size(), 3u);
  EXPECT_EQ(host->Addresses[2], "2001:db8::10");
  EXPECT_NE(host->Addresses[0].find("192.0.2.1"), std::string::npos);

  auto alias = r.LookupHost(ctx_, "www.zone.test");
  ASSERT_TRUE(alias) << alias.error().message();
  EXPECT_EQ(base::ToLower(alias->CanonicalName), "host.zone.test");
  // The answer code of a host lookup is not looked at: a missing name is
  // no records.
  auto missing = r.LookupHost(ctx_, "nothing.zone.test");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, HostAddrs{});
}

}  // namespace
}  // namespace kestramar::core
