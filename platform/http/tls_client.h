#pragma once
// The client side of TLS over any ByteStream: the system's roots plus extra
// PEM roots, the server's name or IP address checked against its
// certificate, SNI for names, ALPN "http/1.1" unless the configuration
// offers other protocols, TLS 1.2 or later. Buffers
// are released while the connection is idle, as on the server side.

#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {

// What every connection of one client shares: the roots and the settings.
class TlsClientConfig {
 public:
  // The system's roots and the certificates of `extra_roots_pem` (none when
  // empty); a PEM text without a certificate fails. `alpn` lists the
  // application protocols offered, in order of preference (each 1 to 255
  // bytes).
  static base::Result<std::shared_ptr<TlsClientConfig>> New(const std::string& extra_roots_pem,
                                                            const std::vector<std::string>& alpn = {"http/1.1"});
  ~TlsClientConfig();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit TlsClientConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The configuration `TlsClientConfig::New` would make, shared with every
// other live one asked for with the same roots and protocols: for clients
// made many times over in one process (one per hosted node), each of which
// would otherwise hold its own OpenSSL context of about 14 KiB. Held
// weakly: the last user's release frees it. A configuration is never
// changed once made, so connections on any thread may share it.
base::Result<std::shared_ptr<TlsClientConfig>> SharedTlsClientConfig(const std::string& extra_roots_pem,
                                                                     const std::vector<std::string>& alpn);

// The shared configuration of the system's roots with the default
// settings, kept for the process from its first use (the first use also
// reads the system's root store, which takes tens of milliseconds).
base::Result<std::shared_ptr<TlsClientConfig>> SystemTlsClientConfig();

// Runs the handshake over `raw` with `server_name` (a DNS name or an IP
// address, as in the URL) and returns the decrypted stream.
//
// With `leaf_sha256` (the 32 bytes of a SHA-256) the server is accepted
// exactly when the DER form of its leaf certificate has that digest: the
// chain, the dates and the name are not checked (a pin names one
// certificate). Another leaf fails with "tls: certificate pin mismatch".
Task<base::Result<ByteStreamPtr>> TlsClientStream(const TlsClientConfig& config, ByteStreamPtr raw,
                                                  std::string server_name, std::string leaf_sha256 = {});

// The same without any check of the server's certificate: `server_name` is
// only sent (SNI, for a name). For upstreams reached over a path that is
// authenticated on its own; never the default.
Task<base::Result<ByteStreamPtr>> TlsClientStreamUnverified(const TlsClientConfig& config, ByteStreamPtr raw,
                                                            std::string server_name);

}  // namespace kestramar::http
