// End to end: dig asks the front, whose upstream is the DoH client built
// like the server's default one, forwarding to a real resolver's DoH in a
// loopback-only namespace made by the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/dnssrv/doh_upstream.h"
#include "internal/dnssrv/front.h"
#include "internal/doh/doh.h"
#include "internal/policy/test_util.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/dns/netns_fixture.h"
#include "platform/dns/resolver_fixture.h"

namespace kestramar::dnssrv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testutil::Sh;

constexpr std::string_view kDoHOrg = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "ann"}],
  "devices": [{"id": "laptop", "name": "Laptop", "owner": "ann", "addrs": ["100.64.0.1"]}],
  "upstreams": ["https://127.0.0.1:8443/dns-query"]
})";

// The loop that serves the test's sockets, on a thread of its own, stopped
// and joined on every way out of the test, a failed assertion included.
struct LoopThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~LoopThread() {
    guard.reset();
    thread.join();
  }
};

int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ForwardEndToEnd, DigThroughTheFrontToDoHAndTheCache) {
  if (::getuid() != 0 || !dns::testing::HaveTools({"unbound", "dig", "openssl"})) {
    GTEST_SKIP() << "needs root, unbound, dig and openssl";
  }
  dns::testing::LoopbackNetns ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  base::testutil::TempDir dir("km-fwd-");
  const std::string d = dir.path().string();
  auto certs = dns::testing::MakeTestCA(d);
  ASSERT_EQ(certs.status, 0) << certs.out;
  dns::testing::PeerProcess unbound;
  ASSERT_TRUE(dns::testing::StartUnbound(
      unbound, ns, d, {.local_data = {"app.corp.test. 60 IN A 10.250.1.10"}, .https = true, .log_queries = true}))
      << unbound.Output();

  FrontSetup setup{policy::testing::Load(kDoHOrg), "o1", "laptop", policy::testing::kNow};
  base::SystemClock clock;
  {
    dns::testing::InNetns in(ns);
    ASSERT_TRUE(in.ok()) << "cannot enter the test's namespace " << ns.name() << ": " << std::strerror(errno);
    // Made inside the namespace: the loop's and the pool's threads, and so
    // the client's connections, stay in it.
    LoopThread loop;
    base::WorkerPool pool(2);
    Server answerer;
    answerer.Clock = &clock;
    answerer.Upstream = std::make_shared<DohUpstream>(doh::NewDefault(
        pool, clock,
        {.address_check_for_tests = [](const netip::Addr&) { return true; }, .ca_file_for_tests = d + "/ca.crt"}));
    dns::Server server(loop.io, clock, base::Logger(), FrontHandler(answerer, setup));
    ASSERT_TRUE(server.Start(base::Context::Background()));
    const std::string dig =
        ns.Exec() + "dig @127.0.0.1 -p " + std::to_string(server.Port()) + " +time=5 +tries=1 +short app.corp.test A";
    EXPECT_EQ(Sh(dig).out, "10.250.1.10\n");
    EXPECT_EQ(Sh(dig).out, "10.250.1.10\n");  // within the TTL: from the cache
  }
  // Stopped, so that every line it logged has been read.
  const std::string queries = unbound.Stop();
  EXPECT_EQ(Count(queries, "app.corp.test. A IN"), 1) << queries;
}

}  // namespace
}  // namespace kestramar::dnssrv
