#pragma once
// The HTTPS listener's TLS configuration and the plain listener's handler.
//
// TLS 1.2 at least (TLS 1.2 with AEAD suites only), ALPN "h2", "http/1.1",
// "acme-tls/1". The public host is served by the certificate manager;
// every other name (none, localhost, an address, a foreign name) gets the
// self-signed certificate. The public host is read afresh for every
// handshake, so a changed public URL applies at once.

#include <functional>
#include <memory>
#include <string>

#include "internal/server/cert_manager.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/http/handler.h"
#include "platform/http/tls.h"

namespace kestramar::server {

struct TlsOptions {
  std::string data_dir;
  // The current public URL of the instance settings.
  std::function<std::string()> public_url;
  // ACMEEmail of the instance settings, as read now.
  std::string acme_email;
  base::Logger log;
  std::shared_ptr<const base::Clock> clock;  // null: the system clock
  // The run context; certificate management outlives it.
  base::Context run_ctx = base::Context::Background();
  // Makes the certificate manager; null makes the one that obtains nothing.
  CertManagerFactory make_cert_manager;
  // Where plain requests that are no ACME challenge go (the redirect).
  http::Handler redirect;
};

struct TlsSetup {
  std::shared_ptr<http::TlsContext> tls;
  // For the plain listener: HTTP-01 challenges, then the redirect.
  http::Handler plain;
  std::shared_ptr<CertManager> certs;
  std::shared_ptr<const http::Certificate> self_signed;
};

// Fails only when the self-signed certificate cannot be loaded or made; a
// certificate manager that cannot manage the public host is logged.
base::Result<TlsSetup> tlsConfig(const TlsOptions& options);

}  // namespace kestramar::server
