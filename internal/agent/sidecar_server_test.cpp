// The sidecar's certificate of an internal domain from the real control
// server on a real database: fetched through a control client whose machine
// is the application's host, installed, and copied privately.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/certcache.h"
#include "internal/agent/control_fixture.h"
#include "internal/agent/sidecar.h"
#include "internal/controlclient/client.h"
#include "internal/db/test_util.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "internal/core/certificates.h"

namespace kestramar::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An application on "srv" under the internal zone, named by an internal
// domain: the organisation's CA issues its certificate.
constexpr std::string_view kOrg = R"({
  "org": {"id": "o1", "slug": "shop", "name": "Shop"},
  "users": [{"id": "u-ann", "email": "ann@shop.test", "name": "Ann"}],
  "networks": {"n1": "hq"},
  "devices": [
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.2.1"]},
    {"id": "ann-laptop", "owner": "u-ann", "addrs": ["100.64.0.7"]}
  ],
  "apps": [{"id": "a-wiki", "hostDevice": "srv", "ports": ["http=tcp/80:http"]}],
  "rules": [{"id": "r-wiki", "subject": "user:u-ann", "app": "a-wiki"}],
  "zones": ["shop.internal"],
  "domains": [{"id": "d-wiki", "fqdn": "wiki.shop.internal", "app": "a-wiki", "port": "http"}]
})";

// Fixture of one control server on a test database, started with kOrg, and one temporary
// directory. dir_ holds both the sidecar's copies and the PEM files that the test hands to
// openssl.
class SidecarRealServerTest : public InProcessControlTest {
 protected:
  void SetUp() override {
    // Calls RoutesTest's SetUp by name and then starts control with kOrg. A fatal assertion
    // returns just from the function it is in, so without the check below StartControl would run
    // on a half-built fixture.
    RoutesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartControl(kOrg));
  }

  base::testutil::TempDir dir_{"km-sidecar-real-"};
};

TEST_F(SidecarRealServerTest, TheInstalledChainVerifiesAgainstTheOrganisationsCA) {
  svc_->Certificates().maintainCerts(ctx_);  // issues the internal domain's certificate
  // Read after maintainCerts, which creates the row. This leaf supplies the fingerprint that the
  // map below asks for.
  const std::string leaf =
      db::testing::Rows(db_->Writer(), "SELECT cert_pem FROM certificates WHERE domain_id = 'd-wiki'", {}).at(0);

  // The test thread blocks on cv while the task runs on rt_'s loop, so the count and the log lines
  // are shared under mu.
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  std::vector<std::string> lines;
  sidecarDeps d;
  d.logf = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  d.clock = &clientClock_;
  d.certPath = [this](std::string_view domain) { return sidecarCertPath(dir_.path().string(), domain); };
  d.spawn = [&](std::string, base::Task<void> t) {
    // The completion handler ignores the exception and counts the task either way, so the wait
    // below ends on failure too; the empty log then has to tell success.
    asio::co_spawn(asio::make_strand(rt_.io()), std::move(t), [&](std::exception_ptr) {
      std::lock_guard lock(mu);
      ++ended;
      cv.notify_all();
    });
  };
  auto client = ClientOf("srv");
  // The captured client lives in the closure, not in the coroutine's frame, so the closure has to
  // outlive a running call. Moving d into the sidecar sees to that.
  d.getCert = [client](base::Context ctx,
                       std::string domain) -> base::Task<base::Result<controlproto::CertResponse>> {
    auto r = co_await client->Cert(std::move(ctx), std::move(domain));
    co_return r;
  };
  d.unavailable = [](const base::Failure& f) { return controlclient::Unavailable(f); };
  auto s = std::make_shared<sidecar>(std::move(d));

  controlproto::SidecarService svc;
  controlproto::SidecarSite site;
  site.addr = *netip::Addr::Parse("100.64.2.1");
  controlproto::SidecarDomain dom;
  dom.fqdn = "wiki.shop.internal";
  dom.port = 80;
  // No sources are set on this domain, as the test opens no connection to it and checks just the
  // certificate.
  dom.cert = leafFingerprint(leaf);
  site.domains.push_back(dom);
  svc.sites.push_back(site);
  s->update(svc);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ended == 1; }));
    // The streamed message is evaluated when the expectation fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
  auto cert = s->certFor("wiki.shop.internal");
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->fingerprint, dom.cert);

  const auto ca = svc_->Certificates().GetOrgCA(ctx_, Owner("o1"));
  ASSERT_TRUE(ca) << ca.error().message();
  // openssl reads its input from files. Its -attime takes whole seconds, hence the division of the
  // milliseconds by 1000 below.
  const std::string caFile = dir_.File("ca.pem"), chainFile = dir_.File("chain.pem");
  WriteAll(caFile, ca->CertPEM);
  WriteAll(chainFile, cert->chainPem);
  // At the server's time of issue: its clock is not the wall clock.
  auto verified = base::testutil::Sh(fmt::format("openssl verify -attime {} -CAfile {} {} 2>&1",
                                                 base::UnixMillis(clock_.Now()) / 1000, caFile, chainFile));
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_NE(verified.out.find(": OK"), std::string::npos) << verified.out;

  const std::string copy = sidecarCertPath(dir_.path().string(), "wiki.shop.internal");
  // The copy holds the private key, so file and directory are open to their owner alone.
  EXPECT_EQ(Mode(copy), 0600u);
  EXPECT_EQ(Mode(std::filesystem::path(copy).parent_path().string()), 0700u);
  EXPECT_NE(ReadAll(copy).find(cert->keyPem), std::string::npos);
  s->close();
}

}  // namespace
}  // namespace kestramar::agent
