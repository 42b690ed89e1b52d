#pragma once
// Obtaining one certificate: the ACME issuer runs the whole flow against
// one CA (account, order, authorisations with their challenges,
// finalisation, download) and keeps its account in a Storage.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/acme/log.h"
#include "platform/acme/storage.h"
#include "platform/acme/transport.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::acme {

inline constexpr std::string_view kHttp01 = "http-01";
inline constexpr std::string_view kTlsAlpn01 = "tls-alpn-01";
inline constexpr std::string_view kDns01 = "dns-01";

// One challenge to be answered.
struct ChallengeInfo {
  std::string type;        // "http-01", "tls-alpn-01", "dns-01"
  std::string identifier;  // the DNS name being validated
  std::string token;
  std::string key_authorization;  // token "." account key thumbprint
};

// Makes the CA's check of one challenge type succeed: Present before the
// CA is told to check, CleanUp once the authorisation is decided.
class Solver {
 public:
  virtual ~Solver() = default;
  virtual base::Status Present(const base::Context& ctx, const ChallengeInfo& challenge) = 0;
  virtual void CleanUp(const ChallengeInfo& challenge) = 0;
};

struct IssuedCertificate {
  std::vector<std::string> names;
  std::string chain_pem;  // leaf first
  std::string key_pem;
  std::string url;  // where the CA keeps it
};

// Something that obtains certificates. `attempt` counts the tries for the
// same names (0 first); an issuer may vary what it does between them.
class Issuer {
 public:
  virtual ~Issuer() = default;
  virtual base::Result<IssuedCertificate> Issue(const base::Context& ctx, const std::vector<std::string>& names,
                                                int attempt) = 0;
  // Names this issuer's items in storage, so that certificates of two CAs
  // never mix ("acme-v02.api.letsencrypt.org-directory").
  virtual std::string Key() const = 0;
};

struct AcmeIssuerOptions {
  std::string directory_url;
  std::string email;  // empty: an account without contact
  // Accepts the CA's terms of service; the issuer refuses to register an
  // account at a CA with terms when this is false.
  bool agree_terms = true;
  // Solvers by challenge type, in order of preference. The order is
  // rotated by the attempt number, so a retry tries the next type first.
  std::vector<std::pair<std::string, std::shared_ptr<Solver>>> solvers;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Storage> storage;
  LogFunc log;
  std::shared_ptr<const base::Clock> clock;  // null: the system clock
  // The whole flow of one certificate must end within this.
  std::chrono::milliseconds limit{std::chrono::minutes(10)};
  // The first wait between polls when the CA names none; it doubles up to
  // 10 seconds. The CA's Retry-After is followed up to a minute.
  std::chrono::milliseconds poll_interval{500};
};

// The storage segment of a directory URL: its host, port and path with
// every character outside the key alphabet made "-".
std::string IssuerKey(std::string_view directory_url);
// Where the account of an issuer and e-mail address is kept.
std::string AccountPrefix(std::string_view issuer_key, std::string_view email);

std::shared_ptr<Issuer> NewAcmeIssuer(AcmeIssuerOptions options);

}  // namespace kestramar::acme
