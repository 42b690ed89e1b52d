// The ClientHello peek in front of a TLS server, over in-memory pipes on one
// thread: a client whose hello is about 1.8 KB (the size of a browser's,
// reached with an extension the server ignores) and the server's own TLS 1.3
// handshake (ECDSA P-256), with and without the peek before it, and the peek
// alone on that hello. Each reports allocations per iteration.

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <openssl/crypto.h>
#include <string>

#include "bench/alloc_counter.h"
#include "internal/tlspeek/peek.h"
#include "platform/base/clock.h"
#include "platform/http/byte_stream.h"
#include "platform/http/tls.h"
#include "platform/http/tls_internal.h"

namespace kestramar {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// OpenSSL's own allocations (malloc, not operator new), counted apart.
std::atomic<std::uint64_t> openssl_allocations{0};
void* CountedMalloc(size_t n, const char*, int) {
  openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  if (!p) openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void CountedFree(void* p, const char*, int) { std::free(p); }
// Before OpenSSL allocates anything: set while the program starts.
const bool kCounting = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

struct Allocs {
  std::uint64_t cxx = 0, openssl = 0;
  static Allocs Now() { return {benchutil::allocations.load(), openssl_allocations.load()}; }
};

constexpr std::size_t kPadding = 1450;  // brings OpenSSL's hello to about 1.8 KB

int AddPadding(SSL*, unsigned int, unsigned int, const unsigned char** out, size_t* outlen, X509*, size_t, int*,
               void*) {
  static const std::string pad(kPadding, 'p');
  *out = reinterpret_cast<const unsigned char*>(pad.data());
  *outlen = pad.size();
  return 1;
}

SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>("\x02h2\x08http/1.1"), 12);
    SSL_CTX_add_custom_ext(c, 0xfe01, SSL_EXT_CLIENT_HELLO, AddPadding, nullptr, nullptr, nullptr, nullptr);
    return c;
  }();
  return ctx;
}

// A self-signed ECDSA P-256 certificate, made in memory.
std::shared_ptr<const http::Certificate> MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("app.example.test"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  std::string cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  std::string k = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  auto c = http::Certificate::FromPem(cert, k);
  if (!c) std::abort();
  return *c;
}

std::shared_ptr<http::TlsContext> ServerContext() {
  static std::shared_ptr<http::TlsContext> tls = [] {
    http::TlsServerOptions o;
    o.min_version = "TLSv1.3";
    o.default_certificate = MakeCertificate();
    auto t = http::TlsContext::NewServer(o);
    if (!t) std::abort();
    return *t;
  }();
  return tls;
}

// The client's side of a handshake over `s`, with memory BIOs.
base::Task<bool> ClientHandshake(http::ByteStream& s) {
  SSL* ssl = SSL_new(ClientContext());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "app.example.test");
  SSL_set_connect_state(ssl);
  bool ok = false;
  char buf[16384];
  for (;;) {
    const int rc = SSL_do_handshake(ssl);
    char* pending = nullptr;
    if (long n = BIO_get_mem_data(out, &pending); n > 0) {
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(pending, static_cast<std::size_t>(n)),
                                                asio::as_tuple(asio::use_awaitable));
      (void)BIO_reset(out);
      if (ec) break;
    }
    if (rc == 1) {
      ok = true;
      break;
    }
    if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) break;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    BIO_write(in, buf, static_cast<int>(n));
  }
  SSL_free(ssl);
  co_return ok;
}

base::Task<bool> ServerHandshake(http::ByteStreamPtr s, bool peek, const base::Clock& clock) {
  if (peek) {
    tlspeek::Peeked p = co_await tlspeek::Peek(std::move(s), clock);
    if (!p.err) co_return false;
    s = std::move(p.conn);
  }
  http::TlsState state;
  auto tls = co_await http::internal::TlsAccept(*ServerContext(), std::move(s), state);
  co_return tls.has_value();
}

void Handshakes(benchmark::State& state, bool peek) {
  asio::io_context io(1);
  base::SystemClock clock;
  ServerContext();
  Allocs total;
  for (auto _ : state) {
    auto strand = asio::make_strand(io);
    auto [client, server] = http::MakePipe(strand);
    bool client_ok = false, server_ok = false;
    const Allocs before = Allocs::Now();
    asio::co_spawn(strand, ClientHandshake(*client), [&](std::exception_ptr, bool ok) { client_ok = ok; });
    asio::co_spawn(strand, ServerHandshake(std::move(server), peek, clock),
                   [&](std::exception_ptr, bool ok) { server_ok = ok; });
    io.run();
    io.restart();
    total.cxx += Allocs::Now().cxx - before.cxx;
    total.openssl += Allocs::Now().openssl - before.openssl;
    if (!client_ok || !server_ok) {
      state.SkipWithError("handshake failed");
      break;
    }
    client.reset();
    io.run();
    io.restart();
  }
  // Both ends' allocations: the client's are the same in both runs.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(total.cxx), benchmark::Counter::kAvgIterations);
  if (kCounting) {
    state.counters["ssl_allocs"] =
        benchmark::Counter(static_cast<double>(total.openssl), benchmark::Counter::kAvgIterations);
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Handshake(benchmark::State& state) { Handshakes(state, false); }
void BM_PeekThenHandshake(benchmark::State& state) { Handshakes(state, true); }

// The client's first flight, as sent.
std::string CapturedHello() {
  SSL* ssl = SSL_new(ClientContext());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "app.example.test");
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  return hello;
}

void BM_Peek(benchmark::State& state) {
  asio::io_context io(1);
  base::SystemClock clock;
  const std::string hello = CapturedHello();
  Allocs total;
  for (auto _ : state) {
    auto strand = asio::make_strand(io);
    auto [client, server] = http::MakePipe(strand);
    asio::co_spawn(
        strand,
        [&]() -> base::Task<void> {
          co_await asio::async_write(*client, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    io.run();
    io.restart();
    bool ok = false;
    const Allocs before = Allocs::Now();
    asio::co_spawn(strand, tlspeek::Peek(std::move(server), clock),
                   [&](std::exception_ptr, tlspeek::Peeked p) { ok = p.err && p.hello.ServerName == "app.example.test"; });
    io.run();
    io.restart();
    total.cxx += Allocs::Now().cxx - before.cxx;
    total.openssl += Allocs::Now().openssl - before.openssl;
    if (!ok) {
      state.SkipWithError("peek failed");
      break;
    }
    client.reset();
    io.run();
    io.restart();
  }
  state.counters["hello_bytes"] = static_cast<double>(hello.size());
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(total.cxx), benchmark::Counter::kAvgIterations);
  if (kCounting) {
    state.counters["ssl_allocs"] =
        benchmark::Counter(static_cast<double>(total.openssl), benchmark::Counter::kAvgIterations);
  }
  state.counters["peeks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Handshake)->UseRealTime();
BENCHMARK(BM_PeekThenHandshake)->UseRealTime();
BENCHMARK(BM_Peek)->UseRealTime();

}  // namespace
}  // namespace kestramar

BENCHMARK_MAIN();
