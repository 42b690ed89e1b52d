// A zone's check through real DNS: the domain service's resolver asks a
// recursive unbound, which reaches the organisation's zone on another
// unbound and follows its "_acme-challenge." CNAME to this challenge zone
// server. The proof, the delegation and the wildcard probe are all read
// over the wire.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/acmedns/test_fixture.h"
#include "internal/core/dns_testing.h"
#include "internal/core/external_zones.h"
#include "internal/core/resolver.h"
#include "internal/db/sqlcgen/dns.h"

namespace kestramar::acmedns::testing {
namespace {

using db::testing::Must;

class DelegationTest : public core::testing::WithDNSSteps<ZoneServerTest> {
 protected:
  void SetUp() override {
    ZoneServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!dns::testing::HaveTools({"unbound", "ip"})) GTEST_SKIP() << "needs unbound and ip";
    ASSERT_TRUE(ns_.ok()) << ns_.error();
    // The service asks the recursive unbound over the wire.
    svc_->Resolver = std::make_shared<const core::dnsResolver>(
        [] { return std::vector<std::string>{DelegationResolvers::Recursor()}; }, core::UDPExchange());
  }

  sqlcgen::ExternalZone Row(const std::string& id) { return Must(store().Org(org_).GetExternalZone(ctx_, id)); }

  dns::testing::LoopbackNetns ns_;
};

TEST_F(DelegationTest, TheCheckProvesTheZoneAndItsDelegationThroughTheChallengeZoneServer) {
  // This thread, its sockets and the resolvers live in the namespace.
  dns::testing::InNetns in(ns_);
  ASSERT_TRUE(in.ok()) << ns_.name();
  const std::string id = MakeZone(org_, DelegationResolvers::kZone, /*delegated=*/false, "pending");
  const sqlcgen::ExternalZone zone = Row(id);
  // The wildcard points at the address of an entry gateway.
  const std::string gw = MakeInstanceGateway({.name = "edge-1"});
  Exec("UPDATE shared_gateways SET entry_enabled = 1, public_addresses = '[\"198.51.100.7\"]' WHERE id = ?1", {gw});

  Server& server = NewServer();
  auto bound = Listen(server, "127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().message();
  DelegationResolvers resolvers;
  // The proof split in two strings, which the check joins.
  const std::string token_head = zone.TXTToken.substr(0, 1), token_tail = zone.TXTToken.substr(1);
  ASSERT_EQ(resolvers.Start(dir_->path().string(),
                      {"_kestramar-challenge.zone.test. 60 IN TXT \"other\"",
                       "_kestramar-challenge.zone.test. 60 IN TXT \"" + token_head + "\" \"" + token_tail + "\"",
                       "_acme-challenge.zone.test. 60 IN CNAME " + zone.ACMELabel + ".acme.access.example.test.",
                       "kestramar-check.zone.test. 60 IN A 198.51.100.7"},
                      std::stoi(bound->substr(bound->rfind(':') + 1))),
            "");

  events_.Clear();
  const core::ExternalZoneView verified = Must(svc_->DNS().VerifyExternalZone(ctx_, Owner(org_), id));
  EXPECT_EQ(verified.VerificationStatus, "verified") << resolvers.recursor.Output();
  EXPECT_TRUE(verified.ACMEDelegated) << resolvers.recursor.Output();
  EXPECT_EQ(verified.ACMETarget, zone.ACMELabel + ".acme.access.example.test");
  EXPECT_EQ(verified.Wildcard, core::kWildcardOK);
  EXPECT_EQ(AuditRecords(org_).back().action, "external_zone.verification");
  EXPECT_EQ(events_.Kinds(), std::vector<std::string>{"org.dns"});

  // The challenge zone server goes away: the next check finds the proof
  // but no delegation, and says so once.
  server.Close();
  events_.Clear();
  ASSERT_TRUE(CheckZone(org_, id, Owner(org_).Actor()));
  const sqlcgen::ExternalZone after = Row(id);
  EXPECT_EQ(after.VerificationStatus, "verified");
  EXPECT_EQ(after.ACMEDelegated, 0);
  EXPECT_THAT(AuditRecords(org_).back(),
              core::testing::AuditIs({.action = "external_zone.acme_delegation",
                                      .details = R"({"zone":"zone.test","delegated":false})"}));
  EXPECT_EQ(events_.Kinds(), std::vector<std::string>{"org.dns"});
}

}  // namespace
}  // namespace kestramar::acmedns::testing
