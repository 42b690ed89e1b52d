// The certificate manager against a real test CA: the HTTPS and plain
// listeners of the server answer the CA's challenges on loopback inside
// the CA fixture's own network namespace.

#include "internal/server/acme_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/server/front.h"
#include "internal/server/test_util.h"
#include "internal/server/tls_config.h"
#include "platform/acme/pebble_fixture.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"

namespace kestramar::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using acme::testing::Pebble;
using testutil::Sh;

constexpr int kHttpsPort = 5001, kPlainPort = 5002;

class AcmeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Pebble::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    StopServing();
    setup_.reset();
    pebble_.reset();
  }

  // Starts the CA; before anything else, so that every thread of the test
  // runs in its namespace.
  void StartCa(Pebble::Options o = {}) {
    o.http_port = kPlainPort;
    o.tls_port = kHttpsPort;
    pebble_ = std::make_unique<Pebble>(o);
    ASSERT_TRUE(pebble_->ok()) << pebble_->error();
    std::ofstream(dir_.str() + "/root.pem") << pebble_->IssuingRootPem();
  }

  void Build(bool http01, bool tls_alpn01) {
    TlsOptions o;
    o.data_dir = data_dir();
    o.public_url = [this] {
      std::lock_guard lock(mu_);
      return public_url_;
    };
    o.acme_email = "ops@kestramar.test";
    o.log = base::Logger(sink_, base::LogLevel::kDebug);
    AcmeTestOverrides t;
    t.directory_url = pebble_->DirectoryUrl();
    t.ca_roots_pem = pebble_->ListenerCaPem();
    t.check_interval = 200ms;
    t.retry_first = 300ms;
    o.make_cert_manager = [t, http01, tls_alpn01](CertManagerConfig c) {
      c.http01 = http01;
      c.tls_alpn01 = tls_alpn01;
      return NewAcmeCertManager(std::move(c), t);
    };
    o.redirect = redirectHTTPS(o.public_url);
    auto setup = tlsConfig(o);
    ASSERT_TRUE(setup) << setup.error().message();
    setup_ = std::make_unique<TlsSetup>(std::move(*setup));
  }

  void Serve(bool plain) {
    runtime_ = std::make_unique<http::Runtime>(2, 1);
    http::ServerOptions so;
    so.handler = http::Plain([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });
    so.tls = setup_->tls;
    https_ = std::make_unique<http::Server>(runtime_->io(), so);
    auto ln = http::ListenTcp(runtime_->io(), fmt::format("127.0.0.1:{}", kHttpsPort));
    ASSERT_TRUE(ln) << ln.error().message();
    https_->Serve(std::move(*ln), nullptr);
    if (!plain) return;
    http::ServerOptions po;
    po.handler = setup_->plain;
    plain_ = std::make_unique<http::Server>(runtime_->io(), po);
    auto pl = http::ListenTcp(runtime_->io(), fmt::format("127.0.0.1:{}", kPlainPort));
    ASSERT_TRUE(pl) << pl.error().message();
    plain_->Serve(std::move(*pl), nullptr);
  }

  void StopServing() {
    if (https_) https_->Close();
    if (plain_) plain_->Close();
    https_.reset();
    plain_.reset();
    runtime_.reset();
  }

  // Subject, issuer and serial of what the server presents for `name`;
  // with `verify`, only when the chain verifies against the CA's root.
  std::string Presented(const std::string& name, bool verify = true) {
    auto r = Sh(fmt::format("echo | timeout 10 openssl s_client -connect 127.0.0.1:{} -servername {} {} 2>/dev/null "
                            "| openssl x509 -noout -subject -issuer -serial",
                            kHttpsPort, name,
                            verify ? fmt::format("-CAfile {}/root.pem -verify_return_error", dir_.str()) : ""));
    return r.status == 0 ? r.out : std::string();
  }

  // Waits for a chain from the test CA for `name` other than `not_this`.
  std::string WaitForCaCertificate(const std::string& name, const std::string& not_this = "",
                                   std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string p = Presented(name);
      if (p.find("issuer=CN = Pebble Intermediate CA") != std::string::npos && p != not_this) return p;
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }

  int LogCount(const std::string& pattern) {
    int n = 0;
    std::regex re(pattern);
    for (const auto& line : sink_->Lines()) n += std::regex_search(line, re) ? 1 : 0;
    return n;
  }

  void SetPublicUrl(std::string u) {
    std::lock_guard lock(mu_);
    public_url_ = std::move(u);
  }
  std::string data_dir() const { return dir_.str() + "/data"; }

  std::unique_ptr<Pebble> pebble_;
  testutil::TempDir dir_;
  std::shared_ptr<base::MemoryLogSink> sink_ = std::make_shared<base::MemoryLogSink>();
  std::mutex mu_;
  std::string public_url_ = "https://app.kestramar.test";
  std::unique_ptr<TlsSetup> setup_;
  std::unique_ptr<http::Runtime> runtime_;
  std::unique_ptr<http::Server> https_, plain_;
};

TEST_F(AcmeManagerTest, Http01CertificateServesThePublicHostAndIsReusedAfterRestart) {
  StartCa();
  Build(true, false);
  Serve(true);
  std::string presented = WaitForCaCertificate("app.kestramar.test");
  ASSERT_FALSE(presented.empty()) << fmt::format("{}", fmt::join(sink_->Lines(), "\n"));
  EXPECT_NE(presented.find("subject=CN = app.kestramar.test"), std::string::npos) << presented;
  EXPECT_EQ(Presented("other.kestramar.test", false).substr(0, 31), "subject=CN = Kestramar instance");
  EXPECT_EQ(Presented("localhost", false).substr(0, 31), "subject=CN = Kestramar instance");

  // A name outside the decision rule is refused by the manager itself.
  auto refused = setup_->certs->GetCertificate({"evil.kestramar.test", {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not the public host");

  std::string store = data_dir() + "/acme";
  for (const char* f : {"accounts/127.0.0.1-14000-dir/ops@kestramar.test/account.key",
                        "accounts/127.0.0.1-14000-dir/ops@kestramar.test/account.json",
                        "certificates/127.0.0.1-14000-dir/app.kestramar.test/app.kestramar.test.crt",
                        "certificates/127.0.0.1-14000-dir/app.kestramar.test/app.kestramar.test.key",
                        "certificates/127.0.0.1-14000-dir/app.kestramar.test/app.kestramar.test.json"}) {
    EXPECT_TRUE(fs::is_regular_file(store + "/" + f)) << f;
    EXPECT_EQ(fs::status(store + "/" + f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << f;
  }
  EXPECT_EQ(LogCount(R"(level=INFO msg="trying to solve challenge" component=certmanager .*challenge_type=http-01)"), 1);
  EXPECT_EQ(LogCount(R"(level=INFO msg="certificate obtained" component=certmanager .*identifier=app.kestramar.test)"),
            1);
  EXPECT_EQ(LogCount("level=DEBUG"), 0);

  // A restart serves the stored certificate without asking the CA.
  StopServing();
  setup_.reset();
  Build(true, false);
  Serve(true);
  EXPECT_EQ(WaitForCaCertificate("app.kestramar.test"), presented);
  EXPECT_EQ(LogCount(R"(msg="loaded certificate from storage" component=certmanager)"), 1);
  EXPECT_EQ(LogCount(R"(msg="obtaining certificate")"), 1);
  EXPECT_EQ(LogCount(R"(msg="registered ACME account")"), 1);
}

TEST_F(AcmeManagerTest, TlsAlpn01CertificateAndAChangedPublicHostOnDemand) {
  StartCa();
  Build(false, true);
  Serve(false);  // no plain listener: only the HTTPS listener can answer
  ASSERT_FALSE(WaitForCaCertificate("app.kestramar.test").empty())
      << fmt::format("{}", fmt::join(sink_->Lines(), "\n"));
  EXPECT_EQ(LogCount(R"(msg="trying to solve challenge" component=certmanager .*challenge_type=tls-alpn-01)"), 1);

  // The new public host is taken on at its first handshake.
  SetPublicUrl("https://new.kestramar.test");
  std::string presented = WaitForCaCertificate("new.kestramar.test");
  EXPECT_NE(presented.find("subject=CN = new.kestramar.test"), std::string::npos) << presented;
  EXPECT_EQ(Presented("app.kestramar.test", false).substr(0, 31), "subject=CN = Kestramar instance");
}

TEST_F(AcmeManagerTest, RenewsACertificateCloseToExpiry) {
  Pebble::Options o;
  o.validity_seconds = 6;  // renewed once 2 seconds are left
  StartCa(o);
  Build(true, false);
  Serve(true);
  std::string first = WaitForCaCertificate("app.kestramar.test");
  ASSERT_FALSE(first.empty());
  std::string second = WaitForCaCertificate("app.kestramar.test", first);
  ASSERT_FALSE(second.empty()) << fmt::format("{}", fmt::join(sink_->Lines(), "\n"));
  EXPECT_NE(second.substr(second.find("serial=")), first.substr(first.find("serial=")));
  EXPECT_GE(LogCount(R"(level=INFO msg="certificate renewed" component=certmanager)"), 1);
}

TEST_F(AcmeManagerTest, ARefusalOfTheCaIsLoggedAtErrorLevelAndRetried) {
  Pebble::Options o;
  o.blocklist = {"app.kestramar.test"};
  StartCa(o);
  Build(true, true);
  Serve(true);
  auto end = std::chrono::steady_clock::now() + 10s;
  const std::string err = R"(level=ERROR msg="could not get certificate" component=certmanager .*rejectedIdentifier)";
  while (LogCount(err) < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_GE(LogCount(err), 2) << fmt::format("{}", fmt::join(sink_->Lines(), "\n"));
  EXPECT_EQ(Presented("app.kestramar.test", false), "");  // no certificate to hand out: the handshake fails
}

}  // namespace
}  // namespace kestramar::server
