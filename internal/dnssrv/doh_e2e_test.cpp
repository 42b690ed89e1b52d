// End to end: dig asks the front, whose upstream is the DoH client built
// like the server's default one, forwarding to a real resolver's DoH in a
// loopback-only namespace made by the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "internal/dnssrv/doh_upstream.h"
#include "internal/dnssrv/front.h"
#include "internal/doh/doh.h"
#include "internal/policy/test_util.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/dns/netns_fixture.h"

namespace kestramar::dnssrv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testutil::Sh;

constexpr std::string_view kOrg = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "ann"}],
  "devices": [{"id": "laptop", "name": "Laptop", "owner": "ann", "addrs": ["100.64.0.1"]}],
  "upstreams": ["https://127.0.0.1:8443/dns-query"]
})";

int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ForwardEndToEnd, DigThroughTheFrontToDoHAndTheCache) {
  if (::getuid() != 0 || Sh("command -v unbound dig kdig openssl").status != 0) {
    GTEST_SKIP() << "needs root, unbound, dig, kdig and openssl";
  }
  dns::testing::LoopbackNetns ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  base::testutil::TempDir dir("km-fwd-");
  const std::string d = dir.path().string();
  auto certs = Sh("cd " + d +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca"
                  " -keyout ca.key -out ca.crt 2>&1"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
                  " -keyout tls.key -out tls.csr 2>&1"
                  " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > ext"
                  " && openssl x509 -req -in tls.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext"
                  " -out tls.crt 2>&1");
  ASSERT_EQ(certs.status, 0) << certs.out;
  {
    std::ofstream conf(d + "/unbound.conf");
    conf << "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << d
         << "\"\n  pidfile: \"\"\n  use-syslog: no\n  log-queries: yes\n  logfile: \"" << d << "/queries\"\n"
            "  interface: 127.0.0.1@5353\n  interface: 127.0.0.1@8443\n"
            "  https-port: 8443\n  http-endpoint: \"/dns-query\"\n"
            "  tls-service-key: \"" << d << "/tls.key\"\n  tls-service-pem: \"" << d << "/tls.crt\"\n"
            "  module-config: \"iterator\"\n  local-zone: \".\" static\n"
            "  local-data: \"app.corp.test. 60 IN A 10.250.1.10\"\n"
            "  local-data: \"ready.corp.test. 60 IN A 10.250.1.11\"\n"
            "remote-control:\n  control-enable: no\n";
  }
  Sh(ns.Exec() + "sh -c 'unbound -d -c " + d + "/unbound.conf >" + d + "/log 2>&1 &'");
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = Sh(ns.Exec() + "kdig +https +tls-ca=" + d + "/ca.crt +tls-hostname=localhost +time=1 +retry=0 "
            "@127.0.0.1 -p 8443 +short ready.corp.test A").out == "10.250.1.11\n";
    if (!up) std::this_thread::sleep_for(100ms);  // a readiness poll with a deadline
  }
  ASSERT_TRUE(up) << Sh("cat " + d + "/log").out;

  FrontSetup setup{policy::testing::Load(kOrg), "o1", "laptop", policy::testing::kNow};
  base::SystemClock clock;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  {
    dns::testing::InNetns in(ns);
    ASSERT_TRUE(in.ok());
    // Made inside the namespace: the pool's threads, and so the client's
    // connections, stay in it.
    base::WorkerPool pool(2);
    Server answerer;
    answerer.Clock = &clock;
    answerer.Upstream = std::make_shared<DohUpstream>(doh::NewDefault(
        pool, clock,
        {.address_check_for_tests = [](const netip::Addr&) { return true; }, .ca_file_for_tests = d + "/ca.crt"}));
    dns::Server server(io, clock, base::Logger(), FrontHandler(answerer, setup));
    ASSERT_TRUE(server.Start(base::Context::Background()));
    const std::string dig =
        ns.Exec() + "dig @127.0.0.1 -p " + std::to_string(server.Port()) + " +time=5 +tries=1 +short app.corp.test A";
    EXPECT_EQ(Sh(dig).out, "10.250.1.10\n");
    EXPECT_EQ(Sh(dig).out, "10.250.1.10\n");  // within the TTL: from the cache
    server.Close();
    guard.reset();
    loop.join();
  }
  const std::string queries = Sh("cat " + d + "/queries").out;
  EXPECT_EQ(Count(queries, "app.corp.test. A IN"), 1) << queries;
}

}  // namespace
}  // namespace kestramar::dnssrv
