#include "internal/server/cert_manager.h"

#include <map>

#include "platform/base/encoding.h"

namespace kestramar::server {

namespace {

std::string FormatObject(const std::vector<CertLogField>& fields) {
  // Later fields of the same key replace earlier ones.
  std::map<std::string, std::string> m;
  for (const auto& f : fields) m[f.key] = f.object.empty() ? f.value : FormatObject(f.object);
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ' ';
    out += k + "=" + v;
  }
  return out + "}";
}

class LogAdapter final : public CertLogCore {
 public:
  LogAdapter(base::Logger target, std::vector<CertLogField> fields)
      : target_(std::move(target)), fields_(std::move(fields)) {}

  bool Enabled(CertLogLevel level) const override { return level >= CertLogLevel::kInfo; }

  std::shared_ptr<CertLogCore> With(std::vector<CertLogField> fields) const override {
    std::vector<CertLogField> all = fields_;
    for (auto& f : fields) all.push_back(std::move(f));
    return std::make_shared<LogAdapter>(target_, std::move(all));
  }

  bool Check(CertLogLevel level) const override { return level != CertLogLevel::kDebug; }

  void Write(CertLogLevel level, std::string_view message, const std::vector<CertLogField>& fields) override {
    std::map<std::string, std::string> m;
    const std::vector<CertLogField>* lists[] = {&fields_, &fields};
    for (const auto* list : lists) {
      for (const auto& f : *list) m[f.key] = f.object.empty() ? f.value : FormatObject(f.object);
    }
    base::Logger l = target_;
    for (const auto& [k, v] : m) l = l.With({{k, v}});
    base::LogLevel out = base::LogLevel::kInfo;
    if (level == CertLogLevel::kWarn) out = base::LogLevel::kWarn;
    if (level >= CertLogLevel::kError) out = base::LogLevel::kError;
    l.Log(out, message);
  }

  void Sync() override {}

 private:
  base::Logger target_;
  std::vector<CertLogField> fields_;
};

class NullCertManager final : public CertManager {
 public:
  explicit NullCertManager(CertManagerConfig c) : config_(std::move(c)) {}

  base::Status ManageAsync(const base::Context&, const std::vector<std::string>&) override { return base::Ok(); }

  base::Result<std::shared_ptr<const http::Certificate>> GetCertificate(const http::ClientHello& hello) override {
    std::string name = base::ToLower(hello.server_name);
    if (config_.on_demand) KM_TRY(config_.on_demand(name));
    return base::Fail("no certificate available for " + base::Quote(name));
  }

  http::Handler HTTPChallengeHandler(http::Handler next) override { return next; }

 private:
  CertManagerConfig config_;
};

}  // namespace

std::shared_ptr<CertLogCore> acmeLogAdapter(const base::Logger& server_log) {
  return std::make_shared<LogAdapter>(server_log.Component(kCertManagerComponent), std::vector<CertLogField>{});
}

std::shared_ptr<CertManager> NewNullCertManager(CertManagerConfig config) {
  return std::make_shared<NullCertManager>(std::move(config));
}

}  // namespace kestramar::server
