#pragma once
// TLS server configuration over OpenSSL, kept behind a narrow interface so
// that OpenSSL's headers stay out of the code that only configures it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::http {

// A certificate chain with its private key, parsed once and shared by
// every handshake that presents it.
class Certificate {
 public:
  // `cert_pem` holds the chain, leaf first; `key_pem` the private key (any
  // PEM form OpenSSL reads). Fails when the key does not match the leaf.
  static base::Result<std::shared_ptr<const Certificate>> FromPem(std::string_view cert_pem,
                                                                  std::string_view key_pem);
  static base::Result<std::shared_ptr<const Certificate>> LoadFiles(const std::string& cert_path,
                                                                    const std::string& key_path);
  ~Certificate();

  base::TimePoint NotBefore() const;
  base::TimePoint NotAfter() const;
  // The leaf in DER form.
  std::string LeafDer() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Certificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the client asked for, as the certificate selection sees it.
struct ClientHello {
  std::string server_name;         // SNI as sent, may be empty
  std::vector<std::string> alpn;   // offered application protocols
};

struct TlsServerOptions {
  // "TLSv1.2" or "TLSv1.3".
  std::string min_version = "TLSv1.2";
  // OpenSSL cipher list for TLS 1.2 (TLS 1.3 suites are all AEAD).
  std::string tls12_ciphers =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  // Application protocols in the server's order of preference; the first
  // one the client also offers is chosen.
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  // Presented when `select` is empty or returns null.
  std::shared_ptr<const Certificate> default_certificate;
  // Picks the certificate of each handshake; a failure fails the
  // handshake. Runs on a network thread: it must not block.
  std::function<base::Result<std::shared_ptr<const Certificate>>(const ClientHello&)> select;
};

class TlsContext {
 public:
  static base::Result<std::shared_ptr<TlsContext>> NewServer(TlsServerOptions options);
  ~TlsContext();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestramar::http
