#include "platform/http/tls_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <utility>

#include "platform/http/tls_stream.h"
#include "platform/openssl/owned.h"
#include "platform/openssl/owned_ssl.h"

namespace kestramar::http {

namespace asio = boost::asio;

struct TlsClientConfig::Impl {
  openssl::SslCtxPtr ctx;
};

namespace {
using StorePtr = std::unique_ptr<X509_STORE, openssl::FreeWith<X509_STORE_free>>;

// The system's roots, read once for the process (tens of milliseconds and
// several hundred KiB of parsed certificates per copy): a configuration
// without extra roots shares this store, and one with extra roots takes its
// certificates into a store of its own without parsing them again. Never
// changed once made; OpenSSL locks its lookups.
X509_STORE* SystemRoots() {
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    // A system without a root store still trusts the extra roots.
    if (s != nullptr && X509_STORE_set_default_paths(s) != 1) ERR_clear_error();
    return s;
  }();
  return store;
}

// A store holding the system's roots and then `extra_roots_pem`'s
// certificates; fails when the text holds none.
base::Result<StorePtr> StoreWithExtraRoots(const std::string& extra_roots_pem);

std::string LastError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return "tls: " + std::string(what) + (e ? std::string(": ") + buf : std::string());
}
}  // namespace

TlsClientConfig::TlsClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClientConfig::~TlsClientConfig() = default;

base::Result<std::shared_ptr<TlsClientConfig>> TlsClientConfig::New(const std::string& extra_roots_pem,
                                                                    const std::vector<std::string>& alpn) {
  // The wire form of the protocol list: each name after its length byte.
  std::string protos;
  for (const std::string& p : alpn) {
    if (p.empty() || p.size() > 255) return base::Fail("tls: an application protocol name is 1 to 255 bytes");
    protos.push_back(static_cast<char>(p.size()));
    protos += p;
  }
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (!ctx) return base::Fail(LastError("client context"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // A peer that closes without close_notify reads as the end of the
  // stream: what runs over these connections frames its own messages (an
  // HTTP/1.1 body by its length, WebSocket frames), so a cut is still seen.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!protos.empty() &&
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(protos.data()),
                              static_cast<unsigned int>(protos.size())) != 0) {
    return base::Fail(LastError("application protocols"));
  }
  if (extra_roots_pem.empty()) {
    X509_STORE* roots = SystemRoots();
    if (roots == nullptr) return base::Fail(LastError("system roots"));
    SSL_CTX_set1_cert_store(ctx, roots);
  } else {
    KM_ASSIGN_OR_RETURN(StorePtr store, StoreWithExtraRoots(extra_roots_pem));
    SSL_CTX_set_cert_store(ctx, store.release());
  }
  return std::shared_ptr<TlsClientConfig>(new TlsClientConfig(std::move(impl)));
}

base::Result<std::shared_ptr<TlsClientConfig>> SharedTlsClientConfig(const std::string& extra_roots_pem,
                                                                     const std::vector<std::string>& alpn) {
  // Immutable configurations by what made them; the mutex guards only the
  // index, never a configuration.
  struct Index {
    std::mutex mu;
    std::map<std::pair<std::string, std::vector<std::string>>, std::weak_ptr<TlsClientConfig>> made;
  };
  static Index* const index = new Index;
  std::lock_guard lock(index->mu);
  auto key = std::make_pair(extra_roots_pem, alpn);
  if (auto it = index->made.find(key); it != index->made.end()) {
    if (auto live = it->second.lock()) return live;
  }
  KM_ASSIGN_OR_RETURN(std::shared_ptr<TlsClientConfig> config, TlsClientConfig::New(extra_roots_pem, alpn));
  std::erase_if(index->made, [](const auto& entry) { return entry.second.expired(); });
  index->made[std::move(key)] = config;
  return config;
}

namespace {
base::Result<StorePtr> StoreWithExtraRoots(const std::string& extra_roots_pem) {
  StorePtr store(X509_STORE_new());
  if (!store) return base::Fail(LastError("roots"));
  if (X509_STORE* roots = SystemRoots()) {
    // The certificates are shared (counted), not copied; the system's
    // certificate folder is looked up by name as the shared store does.
    const openssl::X509Stack certs(X509_STORE_get1_all_certs(roots));
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(certs.get(), i));
    X509_LOOKUP* folder = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (folder == nullptr || X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT) != 1) ERR_clear_error();
  }
  openssl::BioPtr bio(BIO_new_mem_buf(extra_roots_pem.data(), static_cast<int>(extra_roots_pem.size())));
  if (!bio) return base::Fail(LastError("roots"));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    openssl::X509Ptr owned(cert);
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
  }
  ERR_clear_error();  // the end of the PEM text, or a root the system already has
  if (added == 0) return base::Fail("tls: the extra roots hold no certificate");
  return store;
}
}  // namespace

base::Result<std::shared_ptr<TlsClientConfig>> SystemTlsClientConfig() {
  static const base::Result<std::shared_ptr<TlsClientConfig>> made = SharedTlsClientConfig("", {"http/1.1"});
  return made;
}

namespace {
Task<base::Result<ByteStreamPtr>> ClientStream(const TlsClientConfig& config, ByteStreamPtr raw,
                                               std::string server_name, std::string leaf_sha256, bool verify) {
  const bool pinned = !leaf_sha256.empty();
  const bool verify_chain = verify && !pinned;
  if (pinned && leaf_sha256.size() != SHA256_DIGEST_LENGTH) {
    co_return base::Fail("tls: a certificate pin is a SHA-256 of 32 bytes");
  }
  SSL* ssl = SSL_new(config.impl().ctx.get());
  if (!ssl) co_return base::Fail(LastError("new connection"));
  boost::system::error_code parse_ec;
  const auto ip = asio::ip::make_address(server_name, parse_ec);
  bool ok = true;
  if (!verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    if (parse_ec) ok = SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1;
  } else if (pinned) {
    // The digest below is the whole check.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    if (parse_ec) ok = SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1;
  } else if (!parse_ec) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1 && SSL_set1_host(ssl, server_name.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl);
    co_return base::Fail(LastError("server name " + server_name));
  }
  auto* stream = new internal::TlsServerStream(std::move(raw), ssl, /*connect=*/true);
  ByteStreamPtr owned(stream);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [stream](auto handler) { stream->AsyncHandshake(std::move(handler)); }, token);
  if (ec) {
    // Without the chain check the library still records what it found
    // (a self-signed chain, say) and goes on: that is never the cause.
    const long verify = verify_chain ? SSL_get_verify_result(stream->native_handle()) : X509_V_OK;
    if (verify != X509_V_OK) {
      co_return base::Fail("tls: handshake with " + server_name + ": certificate: " +
                           X509_verify_cert_error_string(verify));
    }
    co_return base::Fail("tls: handshake with " + server_name + ": " + ec.message());
  }
  if (pinned) {
    X509* leaf = SSL_get0_peer_certificate(stream->native_handle());
    unsigned char digest[SHA256_DIGEST_LENGTH] = {};
    unsigned int len = 0;
    if (!leaf || X509_digest(leaf, EVP_sha256(), digest, &len) != 1 || len != sizeof digest ||
        CRYPTO_memcmp(digest, leaf_sha256.data(), sizeof digest) != 0) {
      ERR_clear_error();
      co_return base::Fail("tls: certificate pin mismatch");
    }
  }
  co_return owned;
}

}  // namespace

Task<base::Result<ByteStreamPtr>> TlsClientStream(const TlsClientConfig& config, ByteStreamPtr raw,
                                                  std::string server_name, std::string leaf_sha256) {
  co_return co_await ClientStream(config, std::move(raw), std::move(server_name), std::move(leaf_sha256), true);
}

Task<base::Result<ByteStreamPtr>> TlsClientStreamUnverified(const TlsClientConfig& config, ByteStreamPtr raw,
                                                            std::string server_name) {
  co_return co_await ClientStream(config, std::move(raw), std::move(server_name), {}, false);
}

}  // namespace kestramar::http
