// A certificate for an organisation's zone and its wildcard, proven by
// DNS-01 through the delegation to the challenge zone: a test CA asks a
// recursive resolver, which follows the zone's "_acme-challenge." CNAME to
// this server.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "internal/acmedns/test_fixture.h"
#include "internal/db/sqlcgen/dns.h"
#include "platform/acme/dns01_solver.h"
#include "platform/acme/issuer.h"
#include "platform/acme/pebble_fixture.h"
#include "platform/acme/storage.h"
#include "platform/acme/transport.h"
#include "internal/core/certificates.h"

namespace kestramar::acmedns::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kAuthPort = DelegationResolvers::kAuthPort;
constexpr int kRecursorPort = DelegationResolvers::kRecursorPort;

TEST_F(ZoneServerTest, TheCaIssuesForAZoneAndItsWildcardThroughTheDelegation) {
  if (auto why = acme::testing::Pebble::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (!dns::testing::HaveTools({"unbound", "dig"})) GTEST_SKIP() << "needs unbound and dig";
  const std::string label = MakeZone(org_, "zone.test");  // verified and delegated
  const std::string challenge_name = label + ".acme.access.example.test.";

  acme::testing::Pebble::Options o;
  o.dns_server = "127.0.0.1:" + std::to_string(kRecursorPort);
  // This thread is in the CA's namespace from here on; so are the sockets
  // and processes it makes.
  acme::testing::Pebble ca(o);
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto bound = Listen(NewServer(), "127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().message();
  const int port = std::stoi(bound->substr(bound->rfind(':') + 1));

  const std::string dir = ca.dir();
  // Each resolver is ready once it says so on its own output; then the
  // CA's resolver is asked once whether it reaches the label through the
  // CNAME.
  DelegationResolvers resolvers;
  const std::string started = resolvers.Start(
      dir, {"zone.test. 60 IN A 127.0.0.1", "_acme-challenge.zone.test. 60 IN CNAME " + challenge_name}, port);
  ASSERT_EQ(started, "");
  const std::string answer = acme::testing::Shell("dig @127.0.0.1 -p " + std::to_string(kRecursorPort) +
                                                  " +time=10 +tries=1 _acme-challenge.zone.test TXT");
  ASSERT_NE(answer.find("\"" + label + "\""), std::string::npos)
      << answer
      << acme::testing::Shell("dig @127.0.0.1 -p " + std::to_string(kAuthPort) +
                              " +time=2 +tries=1 _acme-challenge.zone.test TXT")
      << acme::testing::Shell("dig @127.0.0.1 -p " + std::to_string(port) + " +time=2 +tries=1 " + challenge_name +
                              " TXT")
      << resolvers.auth.Output() << resolvers.recursor.Output();

  // What a gateway's DNS-01 solver reaches through the control server:
  // the check of the name, then the value stored under the zone's label.
  std::vector<std::string> published;
  auto publish = [&](const base::Context& ctx, std::string_view name, std::string_view value,
                     bool present) -> base::Status {
    auto zone = svc_->Certificates().ACMEChallengeZone(ctx, name);
    if (!zone) return base::Fail(zone.error());
    svc_->Certificates().SetACMEChallenge(zone->ACMELabel, value, present);
    published.push_back(std::string(present ? "+" : "-") + std::string(name));
    return base::Ok();
  };
  acme::CurlTransportOptions t;
  t.ca_roots_pem = ca.ListenerCaPem();
  acme::AcmeIssuerOptions io;
  io.directory_url = ca.DirectoryUrl();
  io.email = "ops@zone.test";
  io.transport = acme::NewCurlTransport(t);
  io.storage = acme::NewFileStorage(dir + "/acme");
  io.solvers = {{std::string(acme::kDns01), acme::NewDns01Solver(publish)}};
  io.poll_interval = 100ms;
  auto got = acme::NewAcmeIssuer(std::move(io))->Issue(ctx_, {"zone.test", "*.zone.test"}, 0);
  ASSERT_TRUE(got) << got.error().message() << "\n" << ca.Log("pebble");
  EXPECT_EQ(published, (std::vector<std::string>{"+zone.test", "-zone.test", "+zone.test", "-zone.test"}));

  std::ofstream(dir + "/chain.pem") << got->chain_pem;
  const std::string sans = acme::testing::Shell("openssl x509 -noout -ext subjectAltName -in " + dir + "/chain.pem");
  EXPECT_NE(sans.find("DNS:zone.test"), std::string::npos) << sans;
  EXPECT_NE(sans.find("DNS:*.zone.test"), std::string::npos) << sans;

  // Every value was withdrawn: the label answers only itself.
  EXPECT_EQ(acme::testing::Shell("dig @127.0.0.1 -p " + std::to_string(port) + " +time=2 +tries=1 +short " +
                                 challenge_name + " TXT"),
            "\"" + label + "\"\n");
}

}  // namespace
}  // namespace kestramar::acmedns::testing
