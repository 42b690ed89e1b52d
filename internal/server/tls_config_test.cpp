#include "internal/server/tls_config.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/server/front.h"
#include "internal/server/test_util.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"

namespace kestramar::server {
namespace {

using testutil::Sh;

TEST(AcmeLogAdapter, LevelsFieldsAndComponent) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::Logger log(sink, base::LogLevel::kDebug);
  auto core = acmeLogAdapter(log);
  EXPECT_FALSE(core->Enabled(CertLogLevel::kDebug));
  EXPECT_TRUE(core->Enabled(CertLogLevel::kInfo));
  EXPECT_FALSE(core->Check(CertLogLevel::kDebug));
  EXPECT_TRUE(core->Check(CertLogLevel::kFatal));

  auto derived = core->With({{"issuer", "le", {}}, {"name", "a", {}}});
  derived->Write(CertLogLevel::kFatal, "obtain failed", {{"name", "b", {}}, {"attempt", "2", {}}});
  derived->Write(CertLogLevel::kWarn, "retrying", {});
  core->Write(CertLogLevel::kInfo, "plain", {});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"obtain failed\" component=certmanager"), std::string::npos) << lines[0];
  for (const char* kv : {" issuer=le", " name=b", " attempt=2"}) EXPECT_NE(lines[0].find(kv), std::string::npos) << kv;
  EXPECT_EQ(lines[0].find("name=a"), std::string::npos);  // the later field replaced it
  EXPECT_NE(lines[1].find("level=WARN msg=retrying component=certmanager"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("issuer=le"), std::string::npos);
  EXPECT_EQ(lines[2].find("issuer"), std::string::npos);  // the parent is unchanged
}

// A certificate manager that holds one certificate and records its calls.
class FakeManager final : public CertManager {
 public:
  FakeManager(CertManagerConfig c, std::shared_ptr<const http::Certificate> cert)
      : config(std::move(c)), cert_(std::move(cert)) {}
  base::Status ManageAsync(const base::Context&, const std::vector<std::string>& names) override {
    std::lock_guard lock(mu);
    managed.insert(managed.end(), names.begin(), names.end());
    return base::Ok();
  }
  base::Result<std::shared_ptr<const http::Certificate>> GetCertificate(const http::ClientHello& hello) override {
    std::lock_guard lock(mu);
    lookups.push_back(hello.server_name);
    return cert_;
  }
  http::Handler HTTPChallengeHandler(http::Handler next) override {
    return [next](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      if (r.Path() == "/.well-known/acme-challenge/token1") {
        w.Write("token1.thumbprint");
        co_return;
      }
      co_await next(w, r);
    };
  }
  CertManagerConfig config;
  std::mutex mu;
  std::vector<std::string> managed, lookups;

 private:
  std::shared_ptr<const http::Certificate> cert_;
};

class TlsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gen = Sh(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                              "-subj /CN=access.example.test -keyout {0}/k.pem -out {0}/c.pem",
                              dir_.str()));
    ASSERT_EQ(gen.status, 0) << gen.out;
    auto c = http::Certificate::LoadFiles(dir_.str() + "/c.pem", dir_.str() + "/k.pem");
    ASSERT_TRUE(c);
    acme_cert_ = *c;
  }

  base::Result<TlsSetup> Build() {
    TlsOptions o;
    o.data_dir = dir_.str() + "/data";
    o.public_url = [this] {
      std::lock_guard lock(mu_);
      return public_url_;
    };
    o.acme_email = "ops@example.test";
    o.log = base::Logger(sink_, base::LogLevel::kDebug);
    o.make_cert_manager = [this](CertManagerConfig c) -> base::Result<std::shared_ptr<CertManager>> {
      manager_ = std::make_shared<FakeManager>(std::move(c), acme_cert_);
      return std::shared_ptr<CertManager>(manager_);
    };
    o.redirect = redirectHTTPS(o.public_url);
    return tlsConfig(o);
  }

  void SetPublicUrl(std::string u) {
    std::lock_guard lock(mu_);
    public_url_ = std::move(u);
  }

  // The subject CN the server presents for `args` of s_client.
  std::string Subject(int port, const std::string& args) {
    auto r = Sh(fmt::format("echo | timeout 10 openssl s_client -connect 127.0.0.1:{} {} 2>/dev/null | "
                            "openssl x509 -noout -subject",
                            port, args));
    return r.out;
  }

  testutil::TempDir dir_;
  std::shared_ptr<const http::Certificate> acme_cert_;
  std::shared_ptr<FakeManager> manager_;
  std::shared_ptr<base::MemoryLogSink> sink_ = std::make_shared<base::MemoryLogSink>();
  std::mutex mu_;
  std::string public_url_ = "https://Access.Example.Test";
};

TEST_F(TlsConfigTest, PublicHostGetsTheManagedCertificateOthersTheSelfSigned) {
  auto setup = Build();
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_EQ(manager_->managed, std::vector<std::string>{"access.example.test"});
  EXPECT_EQ(manager_->config.storage_dir, dir_.str() + "/data/acme");
  EXPECT_EQ(manager_->config.email, "ops@example.test");
  EXPECT_EQ(manager_->config.directory_url, "https://acme-v02.api.letsencrypt.org/directory");

  http::Runtime rt(2, 1);
  http::ServerOptions so;
  so.handler = http::Plain([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });
  so.tls = setup->tls;
  http::Server server(rt.io(), so);
  auto ln = http::ListenTcp(rt.io(), "127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = std::stoi((*ln)->Addr().substr((*ln)->Addr().rfind(':') + 1));
  server.Serve(std::move(*ln), nullptr);

  const std::string acme = "subject=CN = access.example.test\n", self = "subject=CN = Kestramar instance\n";
  EXPECT_EQ(Subject(port, "-servername ACCESS.example.TEST"), acme);
  EXPECT_EQ(Subject(port, "-servername access.example.test -alpn acme-tls/1"), acme);
  EXPECT_EQ(Subject(port, "-noservername"), self);
  EXPECT_EQ(Subject(port, "-servername localhost"), self);
  EXPECT_EQ(Subject(port, "-servername app.localhost"), self);
  EXPECT_EQ(Subject(port, "-servername 127.0.0.1"), self);
  EXPECT_EQ(Subject(port, "-servername other.example.test"), self);
  // A changed public URL applies to the next handshake.
  SetPublicUrl("https://new.example.test/");
  EXPECT_EQ(Subject(port, "-servername new.example.test"), acme);
  EXPECT_EQ(Subject(port, "-servername access.example.test"), self);

  // The on-demand rule follows the current public host.
  EXPECT_TRUE(manager_->config.on_demand("NEW.example.test"));
  auto refused = manager_->config.on_demand("access.example.test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not the public host");
  server.Close();
}

TEST_F(TlsConfigTest, LocalPublicHostIsNeverManaged) {
  for (const char* url : {"https://localhost:8443", "https://127.0.0.1", "https://[::1]:8443"}) {
    SetPublicUrl(url);
    auto setup = Build();
    ASSERT_TRUE(setup);
    EXPECT_TRUE(manager_->managed.empty()) << url;
    EXPECT_FALSE(manager_->config.on_demand("localhost")) << url;
  }
}

TEST_F(TlsConfigTest, PlainHandlerAnswersChallengesThenRedirects) {
  SetPublicUrl("https://access.example.test//");
  auto setup = Build();
  ASSERT_TRUE(setup);
  auto get = [&](std::string target) {
    http::Request r("GET", std::move(target));
    http::Recorder w;
    http::ServeRecorded(setup->plain, r, w);
    return w;
  };
  auto w = get("/.well-known/acme-challenge/token1");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "token1.thumbprint");
  w = get("/some/page?x=1&y=%20");
  EXPECT_EQ(w.status(), 308);
  EXPECT_EQ(w.headers().Get("Location"), "https://access.example.test/some/page?x=1&y=%20");
}

}  // namespace
}  // namespace kestramar::server
