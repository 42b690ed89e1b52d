#include "internal/server/tls_config.h"

#include "internal/server/hosts.h"
#include "internal/server/self_signed.h"
#include "platform/base/encoding.h"

namespace kestramar::server {

base::Result<TlsSetup> tlsConfig(const TlsOptions& options) {
  std::shared_ptr<const base::Clock> clock = options.clock;
  if (!clock) clock = std::make_shared<base::SystemClock>();
  TlsSetup out;
  KM_ASSIGN_OR_RETURN(out.self_signed, selfSigned(options.data_dir, *clock));

  auto public_url = options.public_url;
  auto current_host = [public_url] { return public_url ? publicHost(public_url()) : std::string(); };

  CertManagerConfig mc;
  mc.storage_dir = options.data_dir + "/" + std::string(kCertManagerDir);
  mc.on_demand = [current_host](std::string_view name) -> base::Status {
    std::string host = current_host();
    if (!host.empty() && !isLocalHost(host) && base::ToLower(name) == host) return base::Ok();
    return base::Fail("not the public host");
  };
  mc.email = options.acme_email;
  mc.log = acmeLogAdapter(options.log);
  if (options.make_cert_manager) {
    auto made = options.make_cert_manager(mc);
    if (made) {
      out.certs = *made;
    } else {
      options.log.Warn("certificate management", {{"host", current_host()}, {"err", made.error()}});
    }
  }
  if (!out.certs) out.certs = NewNullCertManager(mc);

  std::string host = current_host();
  if (!host.empty() && !isLocalHost(host)) {
    // Management outlives the run: it is not bound to the run context.
    if (auto st = out.certs->ManageAsync(base::Context::Background(), {host}); !st) {
      options.log.Warn("certificate management", {{"host", host}, {"err", st.error()}});
    }
  }

  http::TlsServerOptions t;
  t.min_version = "TLSv1.2";
  t.alpn = {"h2", "http/1.1", "acme-tls/1"};
  t.default_certificate = out.self_signed;
  auto certs = out.certs;
  t.select = [certs, current_host](const http::ClientHello& hello)
      -> base::Result<std::shared_ptr<const http::Certificate>> {
    std::string name = base::ToLower(hello.server_name);
    if (!name.empty() && !isLocalHost(name) && name == current_host()) return certs->GetCertificate(hello);
    return std::shared_ptr<const http::Certificate>();  // the self-signed one
  };
  KM_ASSIGN_OR_RETURN(out.tls, http::TlsContext::NewServer(std::move(t)));
  out.plain = out.certs->HTTPChallengeHandler(options.redirect ? options.redirect : http::NotFoundHandler());
  return out;
}

}  // namespace kestramar::server
