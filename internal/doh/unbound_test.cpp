// The client against a real DoH resolver in a loopback-only namespace made
// by the test, with a certificate from the test's own CA.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "internal/doh/doh.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/dns/netns_fixture.h"

namespace kestramar::doh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testutil::Sh;

constexpr const char* kURL = "https://127.0.0.1:8443/dns-query";

TEST(RealResolver, UnboundOverHTTPS) {
  if (::getuid() != 0 || Sh("command -v unbound kdig openssl").status != 0) {
    GTEST_SKIP() << "needs root, unbound, kdig and openssl";
  }
  dns::testing::LoopbackNetns ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  base::testutil::TempDir dir("km-doh-");
  const std::string d = dir.path().string();
  // The test's CA and a leaf for 127.0.0.1 signed by it.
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
    // The inner scope closes the stream, which flushes the file before unbound is started on it.
    std::ofstream conf(d + "/unbound.conf");
    // The empty username and chroot keep unbound on the current user and on absolute paths, so it
    // can read the key in the temporary directory. The static root zone answers from local data
    // alone, so no query needs an upstream.
    conf << "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << d
         << "\"\n  pidfile: \"\"\n  use-syslog: no\n  interface: 127.0.0.1@5353\n  interface: 127.0.0.1@8443\n"
            "  https-port: 8443\n  http-endpoint: \"/dns-query\"\n"
            "  tls-service-key: \"" << d << "/tls.key\"\n  tls-service-pem: \"" << d << "/tls.crt\"\n"
            "  module-config: \"iterator\"\n  local-zone: \".\" static\n"
            "  local-data: \"app.corp.test. 60 IN A 10.250.1.10\"\n"
            "remote-control:\n  control-enable: no\n";
  }
  // `-d` keeps unbound in the foreground and the shell's `&` detaches it, so the command returns
  // at once. Its output goes to the log that the readiness check prints on failure.
  Sh(ns.Exec() + "sh -c 'unbound -d -c " + d + "/unbound.conf >" + d + "/log 2>&1 &'");
  bool up = false;
  // Up to 100 tries with 100 ms between them, so about 10 s of pauses plus the time kdig takes.
  // Comparing the whole output means TLS, the endpoint path and the record all work before the
  // client is tried.
  for (int i = 0; i < 100 && !up; ++i) {
    up = Sh(ns.Exec() + "kdig +https +tls-ca=" + d + "/ca.crt +tls-hostname=localhost +time=1 +retry=0 "
            "@127.0.0.1 -p 8443 +short app.corp.test A").out == "10.250.1.10\n";
    if (!up) std::this_thread::sleep_for(100ms);  // a readiness poll with a deadline
  }
  ASSERT_TRUE(up) << Sh("cat " + d + "/log").out;

  // The pool's threads are made inside the namespace, so their sockets are too.
  dns::testing::InNetns in(ns);
  ASSERT_TRUE(in.ok());
  base::WorkerPool pool(2);
  base::SystemClock clock;
  auto loopback_ok = [](const netip::Addr&) { return true; };
  auto client = NewDefault(pool, clock, {.address_check_for_tests = loopback_ok, .ca_file_for_tests = d + "/ca.crt"});
  // Differs from `client` only in the empty address check, so a refusal below can be put down to
  // the address rule and not to the certificate.
  auto guarded = NewDefault(pool, clock, {.address_check_for_tests = {}, .ca_file_for_tests = d + "/ca.crt"});

  dns::Message q;
  q.id = 77;
  q.rd = true;
  q.question.Add() = dns::Question{"app.corp.test.", dns::kTypeA, dns::kClassIN};
  auto ask = [&](Client& c, std::vector<std::string> urls) {
    // Each call has its own loop. `run` returns once the exchange has completed, so `get` finds
    // the result ready.
    asio::io_context io;
    auto fut = asio::co_spawn(io, c.Exchange(base::Context::Background(), q, std::move(urls)), asio::use_future);
    io.run();
    return fut.get();
  };
  auto r = ask(*client, {kURL});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].rdata.ip, (decltype(r->answer[0].rdata.ip){10, 250, 1, 10}));

  // A resolver that fails first does not hide the one that answers.
  auto both = ask(*client, {"https://127.0.0.1:8444/dns-query", kURL});
  // The configuration opens no listener on port 8444, so a success here has to come from the
  // second URL.
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->answer.size(), 1u);

  // The server's own rule refuses loopback.
  auto refused = ask(*guarded, {kURL});
  ASSERT_FALSE(refused);
  // Checks the kind of error, since a failed connection or handshake would also make the result
  // false.
  EXPECT_TRUE(refused.error().Is(netguard::kNotPublic)) << refused.error().message();
}

}  // namespace
}  // namespace kestramar::doh
