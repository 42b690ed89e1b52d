#pragma once
// The certificate manager: obtains and renews the publicly trusted
// certificate of the public host from an ACME certificate authority.
//
// This file holds the interface the TLS configuration drives, the leveled
// logging interface the manager writes through (with the adapter into the
// server's log), and a first implementation that obtains nothing.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/tls.h"

namespace kestramar::server {

inline constexpr std::string_view kLetsEncryptProductionDirectory = "https://acme-v02.api.letsencrypt.org/directory";
// The manager's directory under the data directory, and its log component.
inline constexpr std::string_view kCertManagerDir = "acme";
inline constexpr std::string_view kCertManagerComponent = "certmanager";

// The manager's own log levels, from chatty to fatal.
enum class CertLogLevel { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// One field of a log entry; a field with `object` set is a nested object.
struct CertLogField {
  std::string key;
  std::string value;
  std::vector<CertLogField> object;
};

// The leveled core the certificate manager logs through.
class CertLogCore {
 public:
  virtual ~CertLogCore() = default;
  virtual bool Enabled(CertLogLevel level) const = 0;
  // A core whose entries carry `fields` after this core's own.
  virtual std::shared_ptr<CertLogCore> With(std::vector<CertLogField> fields) const = 0;
  // The entry check: whether this core takes an entry of `level`.
  virtual bool Check(CertLogLevel level) const = 0;
  virtual void Write(CertLogLevel level, std::string_view message, const std::vector<CertLogField>& fields) = 0;
  virtual void Sync() = 0;
};

// Feeds the manager's entries into the server log with the attribute
// component=certmanager: debug entries are dropped, info (and anything
// below warning) is info, warning is warn, error and above are error.
std::shared_ptr<CertLogCore> acmeLogAdapter(const base::Logger& server_log);

struct CertManagerConfig {
  // The manager's file store: accounts, keys, certificates.
  std::string storage_dir;
  // Asked before a certificate is obtained for a name not yet held.
  std::function<base::Status(std::string_view name)> on_demand;
  // The one ACME issuer.
  std::string directory_url = std::string(kLetsEncryptProductionDirectory);
  std::string email;  // empty: an account without e-mail
  bool agree_terms = true;
  bool http01 = true;     // answered on the plain listener
  bool tls_alpn01 = true;  // answered on the HTTPS listener ("acme-tls/1")
  std::shared_ptr<CertLogCore> log;
};

class CertManager {
 public:
  virtual ~CertManager() = default;
  // Starts obtaining and renewing certificates for `names` in the
  // background and returns at once. `ctx` outlives the server's run.
  virtual base::Status ManageAsync(const base::Context& ctx, const std::vector<std::string>& names) = 0;
  // The certificate for a handshake (a challenge certificate for an
  // "acme-tls/1" handshake). Called on network threads: must not block.
  virtual base::Result<std::shared_ptr<const http::Certificate>> GetCertificate(const http::ClientHello& hello) = 0;
  // Answers pending HTTP-01 challenges under "/.well-known/acme-challenge/"
  // and passes every other request to `next`.
  virtual http::Handler HTTPChallengeHandler(http::Handler next) = 0;
};

using CertManagerFactory = std::function<base::Result<std::shared_ptr<CertManager>>(CertManagerConfig)>;

// A manager that obtains nothing: names pass the on-demand rule or are
// refused by it, and no certificate is ever available.
std::shared_ptr<CertManager> NewNullCertManager(CertManagerConfig config);

}  // namespace kestramar::server
