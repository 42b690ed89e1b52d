#pragma once
// The certificate manager of the public host over our ACME client: the
// account, keys and certificates live in the manager's directory under
// the data directory; HTTP-01 is answered by the plain listener's handler
// and TLS-ALPN-01 by the HTTPS listener's certificate selection.

#include <chrono>
#include <memory>
#include <string>

#include "internal/server/cert_manager.h"
#include "platform/base/result.h"

namespace kestramar::server {

// What only tests change, never a setting of the server: another CA with
// the roots its API is trusted by, and shorter pauses.
struct AcmeTestOverrides {
  std::string directory_url;  // replaces the configured directory when set
  std::string ca_roots_pem;   // replaces the system's roots when set
  std::chrono::milliseconds check_interval{0};  // 0 keeps the default
  std::chrono::milliseconds retry_first{0};
};

base::Result<std::shared_ptr<CertManager>> NewAcmeCertManager(CertManagerConfig config,
                                                              AcmeTestOverrides overrides = {});

// The factory the TLS configuration takes; the server passes no overrides.
CertManagerFactory AcmeCertManagerFactory(AcmeTestOverrides overrides = {});

}  // namespace kestramar::server
