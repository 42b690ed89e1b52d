// A certificate for an organisation's zone and its wildcard, proven by
// DNS-01 through the delegation to the challenge zone: a test CA asks a
// recursive resolver, which follows the zone's "_acme-challenge." CNAME to
// this server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/acmedns/test_fixture.h"
#include "internal/db/sqlcgen/dns.h"
#include "platform/acme/dns01_solver.h"
#include "platform/acme/issuer.h"
#include "platform/acme/pebble_fixture.h"
#include "platform/acme/storage.h"
#include "platform/acme/transport.h"
#include "platform/dns/resolver_fixture.h"

namespace kestramar::acmedns::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kAuthPort = 5301;       // unbound with the organisation's zone
constexpr int kRecursorPort = 5300;   // unbound the CA asks

// unbound answering only `local_data` (the organisation's own DNS).
std::string AuthConf(const std::string& dir, const std::vector<std::string>& local_data) {
  std::string c = "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir +
                  "\"\n  pidfile: \"\"\n  use-syslog: no\n  interface: 127.0.0.1@" + std::to_string(kAuthPort) +
                  "\n  module-config: \"iterator\"\n  local-zone: \".\" static\n";
  for (const auto& rr : local_data) c += "  local-data: '" + rr + "'\n";
  return c + "remote-control:\n  control-enable: no\n";
}

// A recursive unbound that reaches the organisation's zone and the challenge
// zone by stub zones; it caches nothing, so that each check of the CA sees
// the values published at that moment.
std::string RecursorConf(const std::string& dir, int challenge_port) {
  return "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir +
         "\"\n  pidfile: \"\"\n  use-syslog: no\n  interface: 127.0.0.1@" + std::to_string(kRecursorPort) +
         "\n  module-config: \"iterator\"\n  do-not-query-localhost: no\n  qname-minimisation: no\n"
         "  cache-max-ttl: 0\n  cache-max-negative-ttl: 0\n"
         // unbound answers names under "test." itself unless told not to.
         "  local-zone: \"test.\" nodefault\n"
         "stub-zone:\n  name: \"zone.test.\"\n  stub-addr: 127.0.0.1@" + std::to_string(kAuthPort) +
         "\nstub-zone:\n  name: \"acme.access.example.test.\"\n  stub-addr: 127.0.0.1@" + std::to_string(challenge_port) +
         "\nremote-control:\n  control-enable: no\n";
}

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
  auto bound = NewServer().Listen("127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().message();
  const int port = std::stoi(bound->substr(bound->rfind(':') + 1));

  const std::string dir = ca.dir();
  std::ofstream(dir + "/auth.conf") << AuthConf(
      dir, {"zone.test. 60 IN A 127.0.0.1", "_acme-challenge.zone.test. 60 IN CNAME " + challenge_name});
  std::ofstream(dir + "/recursor.conf") << RecursorConf(dir, port);
  // Each resolver is ready once it says so on its own output; then the
  // CA's resolver is asked once whether it reaches the label through the
  // CNAME.
  dns::testing::PeerProcess auth, recursor;
  ASSERT_TRUE(auth.StartHere({"/usr/sbin/unbound", "-d", "-c", dir + "/auth.conf"}) &&
              auth.WaitFor("start of service"))
      << auth.Output();
  ASSERT_TRUE(recursor.StartHere({"/usr/sbin/unbound", "-d", "-c", dir + "/recursor.conf"}) &&
              recursor.WaitFor("start of service"))
      << recursor.Output();
  const std::string answer = acme::testing::Shell("dig @127.0.0.1 -p " + std::to_string(kRecursorPort) +
                                                  " +time=10 +tries=1 _acme-challenge.zone.test TXT");
  ASSERT_NE(answer.find("\"" + label + "\""), std::string::npos)
      << answer
      << acme::testing::Shell("dig @127.0.0.1 -p " + std::to_string(kAuthPort) +
                              " +time=2 +tries=1 _acme-challenge.zone.test TXT")
      << acme::testing::Shell("dig @127.0.0.1 -p " + std::to_string(port) + " +time=2 +tries=1 " + challenge_name +
                              " TXT")
      << auth.Output() << recursor.Output();

  // What a gateway's DNS-01 solver reaches through the control server:
  // the check of the name, then the value stored under the zone's label.
  std::vector<std::string> published;
  auto publish = [&](const base::Context& ctx, std::string_view name, std::string_view value,
                     bool present) -> base::Status {
    auto zone = svc_->ACMEChallengeZone(ctx, name);
    if (!zone) return base::Fail(zone.error());
    svc_->SetACMEChallenge(zone->ACMELabel, value, present);
    published.push_back(std::string(present ? "+" : "-") + std::string(name));
    return base::Ok();
  };
  acme::CurlTransportOptions t;
  t.ca_roots_pem_for_tests = ca.ListenerCaPem();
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
