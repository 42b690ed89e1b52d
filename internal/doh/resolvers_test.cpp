// The client against real DoH resolvers in a loopback-only namespace made by
// the test, with certificates from the test's own CA: unbound itself, and
// kresd and dnsdist in front of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "internal/doh/doh.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/dns/netns_fixture.h"
#include "platform/dns/resolver_fixture.h"

namespace kestramar::doh {
namespace {

namespace asio = boost::asio;
using base::testutil::Sh;
using dns::testing::PeerProcess;

std::string URL(int port) { return fmt::format("https://127.0.0.1:{}/dns-query", port); }

class RealResolvers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || !dns::testing::HaveTools({"unbound", "openssl"})) {
      GTEST_SKIP() << "needs root, unbound and openssl";
    }
    ASSERT_TRUE(ns_.ok()) << ns_.error();
    auto certs = dns::testing::MakeTestCA(dir());
    ASSERT_EQ(certs.status, 0) << certs.out;
    ASSERT_TRUE(dns::testing::StartUnbound(
        unbound_, ns_, dir(), {.local_data = {"app.corp.test. 60 IN A 10.250.1.10"}, .https = true}))
        << unbound_.Output();
  }

  std::string dir() const { return dir_.path().string(); }

  // The reply to one query of app.corp.test A through `c`, from a thread
  // inside the namespace.
  base::Result<dns::Message> Ask(Client& c, std::vector<std::string> urls) {
    dns::Message q;
    q.id = 77;
    q.rd = true;
    q.question.Add() = dns::Question{"app.corp.test.", dns::kTypeA, dns::kClassIN};
    asio::io_context io;
    auto fut = asio::co_spawn(io, c.Exchange(base::Context::Background(), q, std::move(urls)), asio::use_future);
    io.run();
    return fut.get();
  }

  // The client built like the server's default one, but with the test's
  // trust root, and loopback allowed unless `guarded`. Made inside the
  // namespace: the pool's threads, and so its sockets, stay in it.
  std::shared_ptr<Client> Default(bool guarded = false) {
    netguard::ClientOptions o{.address_check_for_tests = {}, .ca_file_for_tests = dir() + "/ca.crt"};
    if (!guarded) o.address_check_for_tests = [](const netip::Addr&) { return true; };
    return NewDefault(pool_, clock_, std::move(o));
  }

  dns::testing::LoopbackNetns ns_;
  base::testutil::TempDir dir_{"km-doh-"};
  PeerProcess unbound_;
  dns::testing::InNetns in_{ns_};
  base::SystemClock clock_;
  base::WorkerPool pool_{2};
};

void ExpectApp(const base::Result<dns::Message>& r, std::string_view who) {
  ASSERT_TRUE(r) << who << ": " << r.error().message();
  EXPECT_EQ(r->rcode, dns::kNoError) << who;
  ASSERT_EQ(r->answer.size(), 1u) << who;
  EXPECT_EQ(r->answer[0].type, dns::kTypeA) << who;
  EXPECT_EQ(r->answer[0].rdata.ip, (decltype(r->answer[0].rdata.ip){10, 250, 1, 10})) << who;
}

// The same answer from each resolver, over HTTP/1.1 or HTTP/2 as each one
// offers (kresd serves only HTTP/2).
TEST_F(RealResolvers, EachAnswersTheSame) {
  ASSERT_TRUE(in_.ok());
  if (!dns::testing::HaveTools({"kresd", "dnsdist"})) GTEST_SKIP() << "needs kresd and dnsdist";
  PeerProcess kresd, dnsdist;
  ASSERT_TRUE(dns::testing::StartKresd(kresd, ns_, dir())) << kresd.Output();
  ASSERT_TRUE(dns::testing::StartDnsdist(dnsdist, ns_, dir())) << dnsdist.Output();
  auto client = Default();
  ExpectApp(Ask(*client, {URL(dns::testing::kUnboundDoHPort)}), "unbound");
  ExpectApp(Ask(*client, {URL(dns::testing::kKresdDoHPort)}), "kresd");
  ExpectApp(Ask(*client, {URL(dns::testing::kDnsdistDoHPort)}), "dnsdist");
}

TEST_F(RealResolvers, FailingFirstAndTheGuardedClient) {
  ASSERT_TRUE(in_.ok());
  // A resolver that fails first does not hide the one that answers.
  auto client = Default();
  ExpectApp(Ask(*client, {"https://127.0.0.1:8999/dns-query", URL(dns::testing::kUnboundDoHPort)}), "second");

  // The server's own rule refuses loopback.
  auto refused = Ask(*Default(/*guarded=*/true), {URL(dns::testing::kUnboundDoHPort)});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(netguard::kNotPublic)) << refused.error().message();
}

}  // namespace
}  // namespace kestramar::doh
