#include "platform/http/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/http/client_hello.h"
#include "platform/http/tls_internal.h"
#include "platform/http/tls_stream.h"
#include "platform/openssl/error.h"
#include "platform/openssl/owned_ssl.h"
#include "platform/openssl/time.h"

namespace kestramar::http {

namespace asio = boost::asio;
using openssl::AsnTime;
using openssl::ErrorText;

struct Certificate::Impl {
  openssl::X509Ptr leaf;
  openssl::EvpKey key;
  openssl::X509Stack chain;  // intermediates, without the leaf
};

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;

base::Result<std::shared_ptr<const Certificate>> Certificate::FromPem(std::string_view cert_pem,
                                                                      std::string_view key_pem) {
  auto impl = std::make_unique<Impl>();
  {
    openssl::BioPtr bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    impl->leaf.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!impl->leaf) return base::Fail(ErrorText("tls: failed to find any PEM data in certificate input"));
    impl->chain.reset(sk_X509_new_null());
    while (openssl::X509Ptr extra{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
      if (sk_X509_push(impl->chain.get(), extra.get()) > 0) extra.release();  // the chain holds it now
    }
    ERR_clear_error();
  }
  {
    openssl::BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    impl->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!impl->key) return base::Fail(ErrorText("tls: failed to find any PEM data in key input"));
  }
  if (X509_check_private_key(impl->leaf.get(), impl->key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return std::shared_ptr<const Certificate>(new Certificate(std::move(impl)));
}

base::Result<std::shared_ptr<const Certificate>> Certificate::LoadFiles(const std::string& cert_path,
                                                                        const std::string& key_path) {
  auto read = [](const std::string& path) -> base::Result<std::string> {
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::string out;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  };
  KM_ASSIGN_OR_RETURN(std::string cert, read(cert_path));
  KM_ASSIGN_OR_RETURN(std::string key, read(key_path));
  return FromPem(cert, key);
}

base::TimePoint Certificate::NotBefore() const { return AsnTime(X509_get0_notBefore(impl_->leaf.get())); }
base::TimePoint Certificate::NotAfter() const { return AsnTime(X509_get0_notAfter(impl_->leaf.get())); }

std::string Certificate::LeafDer() const {
  unsigned char* der = nullptr;
  int n = i2d_X509(impl_->leaf.get(), &der);
  if (n <= 0) return {};
  openssl::Allocated<unsigned char> owned(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n));
}

namespace internal {

struct TlsLibrary::Impl {
  OSSL_LIB_CTX* ctx = nullptr;
  ~Impl() { OSSL_LIB_CTX_free(ctx); }
};

TlsLibrary::TlsLibrary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsLibrary::~TlsLibrary() = default;

base::Result<std::shared_ptr<TlsLibrary>> TlsLibrary::New() {
  auto impl = std::make_unique<Impl>();
  impl->ctx = OSSL_LIB_CTX_new();
  if (!impl->ctx) return base::Fail(ErrorText("tls: library context"));
  return std::shared_ptr<TlsLibrary>(new TlsLibrary(std::move(impl)));
}

namespace {
thread_local TlsLibrary* bound_library = nullptr;
}  // namespace

void BindThreadTlsLibrary(TlsLibrary* lib) { bound_library = lib; }

}  // namespace internal

struct TlsContext::Impl {
  openssl::SslCtxPtr ctx;
  TlsServerOptions opts;
  std::string alpn_wire;  // the server's protocols in wire form

  // The same configuration in the library context of each connection loop
  // that made connections, with the ticket keys of `ctx`, so that a session
  // resumes on any loop. Made on a loop's first handshake; null when that
  // failed, and the loop then shares `ctx`.
  struct PerLibrary {
    std::shared_ptr<internal::TlsLibrary> lib;
    openssl::SslCtxPtr ctx;
  };
  std::mutex mu;
  std::vector<PerLibrary> per_library;

  // The SSL_CTX for a connection made on the calling thread.
  SSL_CTX* ForThisThread();
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

namespace {

int UseCertificate(SSL* ssl, const Certificate& cert) {
  const auto& c = cert.impl();
  return SSL_use_cert_and_key(ssl, c.leaf.get(), c.key.get(), c.chain.get(), 1) == 1 ? 1 : 0;
}

// Reads SNI and ALPN from the ClientHello and installs the chosen
// certificate on the connection. The default certificate is the context's
// own: a handshake that keeps it installs nothing (installing copies the
// chain and compares the key with the certificate, on every handshake).
int ClientHelloCallback(SSL* ssl, int* alert, void* arg) {
  auto* impl = static_cast<TlsContext::Impl*>(arg);
  if (!impl->opts.select) return SSL_CLIENT_HELLO_SUCCESS;
  const ClientHello hello = ReadClientHello(ssl);
  auto chosen = impl->opts.select(hello);
  if (!chosen) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const std::shared_ptr<const Certificate>& cert = *chosen;
  if (!cert || cert == impl->opts.default_certificate) {
    if (impl->opts.default_certificate) return SSL_CLIENT_HELLO_SUCCESS;
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!UseCertificate(ssl, *cert)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* impl = static_cast<TlsContext::Impl*>(arg);
  const auto& wire = impl->alpn_wire;
  // Server preference: the first of ours that the client offers.
  for (size_t i = 0; i < wire.size();) {
    unsigned char n = static_cast<unsigned char>(wire[i]);
    for (unsigned int j = 0; j < inlen;) {
      unsigned char m = in[j];
      if (m == n && std::memcmp(in + j + 1, wire.data() + i + 1, n) == 0) {
        *out = in + j + 1;
        *outlen = m;
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1u + m;
    }
    i += 1u + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Applies the options of `impl` to a new SSL_CTX.
base::Status Configure(SSL_CTX* ctx, TlsContext::Impl* impl) {
  int min = impl->opts.min_version == "TLSv1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx, min);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // One session ticket per handshake, not the library's two: a client
  // resumes with it and is given a new one then. Each ticket costs the
  // server a key derivation, an encoding of the session and its
  // encryption: about 3 % of the instructions of a whole control channel
  // (TLS, WebSocket, Noise, HTTP/2).
  SSL_CTX_set_num_tickets(ctx, 1);
  if (SSL_CTX_set_cipher_list(ctx, impl->opts.tls12_ciphers.c_str()) != 1) {
    return base::Fail(ErrorText("tls: cipher list"));
  }
  if (const auto& d = impl->opts.default_certificate) {
    const auto& c = d->impl();
    if (SSL_CTX_use_cert_and_key(ctx, c.leaf.get(), c.key.get(), c.chain.get(), 1) != 1) {
      return base::Fail(ErrorText("tls: default certificate"));
    }
  }
  SSL_CTX_set_client_hello_cb(ctx, ClientHelloCallback, impl);
  SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, impl);
  return base::Ok();
}

}  // namespace

SSL_CTX* TlsContext::Impl::ForThisThread() {
  internal::TlsLibrary* lib = internal::bound_library;
  if (!lib) return ctx.get();
  std::lock_guard lock(mu);
  for (const auto& p : per_library) {
    if (p.lib.get() == lib) return p.ctx ? p.ctx.get() : ctx.get();
  }
  openssl::SslCtxPtr made(SSL_CTX_new_ex(lib->impl().ctx, nullptr, TLS_server_method()));
  // The ticket keys (name, HMAC and AES keys) are 80 bytes.
  unsigned char keys[80];
  if (!made || !Configure(made.get(), this) ||
      SSL_CTX_get_tlsext_ticket_keys(ctx.get(), keys, sizeof keys) != 1 ||
      SSL_CTX_set_tlsext_ticket_keys(made.get(), keys, sizeof keys) != 1) {
    ERR_clear_error();
    made.reset();
  }
  OPENSSL_cleanse(keys, sizeof keys);
  auto& entry = per_library.emplace_back(PerLibrary{lib->shared_from_this(), std::move(made)});
  return entry.ctx ? entry.ctx.get() : ctx.get();
}

base::Result<std::shared_ptr<TlsContext>> TlsContext::NewServer(TlsServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  for (const auto& p : impl->opts.alpn) {
    if (p.empty() || p.size() > 255) return base::Fail("tls: invalid application protocol");
    impl->alpn_wire += static_cast<char>(p.size());
    impl->alpn_wire += p;
  }
  impl->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!impl->ctx) return base::Fail(ErrorText("tls: context"));
  KM_TRY(Configure(impl->ctx.get(), impl.get()));
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

namespace internal {

Task<base::Result<ByteStreamPtr>> TlsAccept(const TlsContext& tls, ByteStreamPtr raw, TlsState& state) {
  SSL* ssl = SSL_new(tls.impl().ForThisThread());
  if (!ssl) co_return base::Fail(ErrorText("tls: new connection"));
  auto* stream = new TlsServerStream(std::move(raw), ssl);
  ByteStreamPtr owned(stream);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [stream](auto handler) { stream->AsyncHandshake(std::move(handler)); }, token);
  if (ec) co_return base::Fail("tls: handshake: " + ec.message());
  SSL* h = stream->native_handle();
  if (const char* sni = SSL_get_servername(h, TLSEXT_NAMETYPE_host_name)) state.server_name = sni;
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(h, &proto, &proto_len);
  if (proto) state.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
  state.version = SSL_get_version(h);
  co_return owned;
}

}  // namespace internal
}  // namespace kestramar::http
