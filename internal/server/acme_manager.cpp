#include "internal/server/acme_manager.h"

#include "platform/acme/challenges.h"
#include "platform/acme/issuer.h"
#include "platform/acme/manager.h"
#include "platform/acme/storage.h"
#include "platform/acme/tls_select.h"
#include "platform/acme/transport.h"
#include "platform/base/encoding.h"

namespace kestramar::server {

namespace {

CertLogLevel Level(acme::LogLevel l) {
  switch (l) {
    case acme::LogLevel::kDebug: return CertLogLevel::kDebug;
    case acme::LogLevel::kInfo: return CertLogLevel::kInfo;
    case acme::LogLevel::kWarn: return CertLogLevel::kWarn;
    case acme::LogLevel::kError: return CertLogLevel::kError;
  }
  return CertLogLevel::kError;
}

// The ACME records as entries of the manager's leveled core.
acme::LogFunc ToCore(std::shared_ptr<CertLogCore> core) {
  if (!core) return nullptr;
  return [core](acme::LogLevel level, std::string_view msg, const std::vector<acme::LogField>& fields) {
    CertLogLevel l = Level(level);
    if (!core->Check(l)) return;
    std::vector<CertLogField> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back({f.key, f.value, {}});
    core->Write(l, msg, out);
  };
}

class AcmeCertManager final : public CertManager {
 public:
  base::Status Init(CertManagerConfig config, const AcmeTestOverrides& overrides) {
    storage_ = acme::NewFileStorage(config.storage_dir);
    challenges_ = std::make_shared<acme::ChallengeStore>();
    acme::LogFunc log = ToCore(config.log);

    acme::CurlTransportOptions t;
    t.ca_roots_pem = overrides.ca_roots_pem;
    acme::AcmeIssuerOptions io;
    io.directory_url = overrides.directory_url.empty() ? config.directory_url : overrides.directory_url;
    io.email = config.email;
    io.agree_terms = config.agree_terms;
    if (config.http01) io.solvers.emplace_back(std::string(acme::kHttp01), challenges_->Http01Solver());
    if (config.tls_alpn01) io.solvers.emplace_back(std::string(acme::kTlsAlpn01), challenges_->TlsAlpn01Solver());
    if (io.solvers.empty()) return base::Fail("acme: no challenge type enabled");
    io.transport = acme::NewCurlTransport(t);
    io.storage = storage_;
    io.log = log;

    acme::ManagerOptions mo;
    mo.storage = storage_;
    mo.cache = cache_;
    mo.issuer = acme::NewAcmeIssuer(std::move(io));
    mo.on_demand = config.on_demand;
    mo.log = log;
    if (overrides.check_interval.count() > 0) mo.check_interval = overrides.check_interval;
    if (overrides.retry_first.count() > 0) mo.retry_first = overrides.retry_first;
    manager_ = std::make_unique<acme::Manager>(std::move(mo));
    // Closed by the manager's destructor, with this one.
    return manager_->Start(base::Context::Background());
  }

  base::Status ManageAsync(const base::Context&, const std::vector<std::string>& names) override {
    return manager_->ManageAsync(names);
  }

  base::Result<std::shared_ptr<const http::Certificate>> GetCertificate(const http::ClientHello& hello) override {
    return acme::SelectCertificate(*cache_, *challenges_, hello);
  }

  http::Handler HTTPChallengeHandler(http::Handler next) override {
    return acme::HTTPChallengeHandler(challenges_, std::move(next));
  }

 private:
  std::shared_ptr<acme::Storage> storage_;
  std::shared_ptr<acme::ChallengeStore> challenges_;
  std::shared_ptr<acme::Cache> cache_ = std::make_shared<acme::Cache>();
  std::unique_ptr<acme::Manager> manager_;
};

}  // namespace

base::Result<std::shared_ptr<CertManager>> NewAcmeCertManager(CertManagerConfig config, AcmeTestOverrides overrides) {
  auto m = std::make_shared<AcmeCertManager>();
  KM_TRY(m->Init(std::move(config), overrides));
  return std::shared_ptr<CertManager>(std::move(m));
}

CertManagerFactory AcmeCertManagerFactory(AcmeTestOverrides overrides) {
  return [overrides](CertManagerConfig config) { return NewAcmeCertManager(std::move(config), overrides); };
}

}  // namespace kestramar::server
