#pragma once
// The answers to pending HTTP-01 and TLS-ALPN-01 challenges, kept in
// memory between the issuer (which presents and cleans them up) and the
// listeners (which serve them).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/acme/certs.h"
#include "platform/acme/issuer.h"
#include "platform/base/clock.h"

namespace kestramar::acme {

inline constexpr std::string_view kHttp01Prefix = "/.well-known/acme-challenge/";

class ChallengeStore : public std::enable_shared_from_this<ChallengeStore> {
 public:
  explicit ChallengeStore(std::shared_ptr<const base::Clock> clock = nullptr);

  // The key authorization to answer a request for
  // "/.well-known/acme-challenge/<token>" with, when a challenge with that
  // token is pending for `host` (a lower-cased name without port).
  std::optional<std::string> HttpAnswer(std::string_view host, std::string_view token) const;
  // The certificate for an "acme-tls/1" handshake for `name` (lower-cased).
  std::shared_ptr<const ChallengeCertificate> TlsAlpnAnswer(std::string_view name) const;

  std::shared_ptr<Solver> Http01Solver();
  std::shared_ptr<Solver> TlsAlpn01Solver();

 private:
  class HttpSolver;
  class AlpnSolver;
  struct HttpEntry {
    std::string host;
    std::string key_authorization;
  };
  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, HttpEntry, std::less<>> http_;  // by token
  std::map<std::string, std::shared_ptr<const ChallengeCertificate>, std::less<>> alpn_;  // by name
};

}  // namespace kestramar::acme
