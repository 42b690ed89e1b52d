#include "internal/tlspeek/hello_reader.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/base/encoding.h"
#include "platform/http/client_hello.h"

namespace kestramar::tlspeek {

namespace {

// The first block holds a typical hello (a browser's is under 2 KB) in one
// allocation; larger ones double it.
constexpr std::size_t kFirstBlock = 4096;
// A read is offered at least this much room before the block grows.
constexpr std::size_t kMinRoom = 1024;

}  // namespace

struct HelloReader::Impl {
  SSL* ssl = nullptr;
  ~Impl() { SSL_free(ssl); }

  // The BIO that OpenSSL reads the recorded bytes through (from the
  // reader's block, without a copy) and whose writes go nowhere.
  static int Read(BIO* bio, char* out, int len) {
    auto* r = static_cast<HelloReader*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t left = r->record_.size - r->fed_;
    if (left == 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    const std::size_t n = std::min(left, static_cast<std::size_t>(len));
    std::memcpy(out, r->record_.data.get() + r->fed_, n);
    r->fed_ += n;
    return static_cast<int>(n);
  }
  static int Write(BIO*, const char*, int len) { return len; }
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  // The hello is copied and the handshake ends here, before the server
  // would choose anything or send a byte.
  static int OnHello(SSL* ssl, int* alert, void*) {
    auto* r = static_cast<HelloReader*>(SSL_get_app_data(ssl));
    http::ClientHello got = http::ReadClientHello(ssl);
    r->hello_.ServerName = base::ToLower(got.server_name);
    r->hello_.ALPN = std::move(got.alpn);
    r->seen_ = true;
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;  // "peeked"
  }

  // Made once per process and never changed afterwards, so that a peek
  // costs no context set-up. Null when OpenSSL is out of memory.
  static const BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tlspeek record");
      if (!m) return m;
      BIO_meth_set_read(m, Read);
      BIO_meth_set_write(m, Write);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      return m;
    }();
    return method;
  }
  static SSL_CTX* Context() {
    static SSL_CTX* ctx = [] {
      SSL_CTX* c = SSL_CTX_new(TLS_server_method());
      if (!c) return c;
      SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_client_hello_cb(c, OnHello, nullptr);
      return c;
    }();
    return ctx;
  }
};

HelloReader::HelloReader() : impl_(std::make_unique<Impl>()) {}
HelloReader::~HelloReader() = default;

std::span<char> HelloReader::Room() {
  Recorded& r = record_;
  if (r.capacity - r.size < kMinRoom && r.capacity < kMaxRecorded) {
    const std::size_t capacity = std::min(std::max(kFirstBlock, r.capacity * 2), kMaxRecorded);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (r.size > 0) std::memcpy(bigger.get(), r.data.get(), r.size);
    r.data = std::move(bigger);
    r.capacity = capacity;
  }
  return {r.data.get() + r.size, r.capacity - r.size};
}

HelloReader::Step HelloReader::Fail(std::string why) {
  failure_ = base::Failure(std::move(why));
  ERR_clear_error();
  return Step::kFailed;
}

HelloReader::Step HelloReader::Commit(std::size_t n) {
  record_.size += std::min(n, record_.capacity - record_.size);
  if (!impl_->ssl) {
    const BIO_METHOD* method = Impl::Method();
    SSL_CTX* ctx = Impl::Context();
    if (!method || !ctx) return Fail("out of memory");
    impl_->ssl = SSL_new(ctx);
    BIO* bio = BIO_new(method);
    if (!impl_->ssl || !bio) {
      BIO_free(bio);
      return Fail("out of memory");
    }
    BIO_set_data(bio, this);
    SSL_set_bio(impl_->ssl, bio, bio);  // the SSL owns it now
    SSL_set_app_data(impl_->ssl, this);
    SSL_set_accept_state(impl_->ssl);
  }
  const int rc = SSL_do_handshake(impl_->ssl);
  if (seen_) {
    ERR_clear_error();
    return Step::kHello;
  }
  const int err = SSL_get_error(impl_->ssl, rc);
  if (rc <= 0 && err == SSL_ERROR_WANT_READ) {
    if (record_.size < kMaxRecorded) return Step::kMore;
    return Fail("client hello larger than 65536 bytes");
  }
  if (err == SSL_ERROR_SSL) {
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    return Fail(std::string("not a TLS client hello: ") + (reason ? reason : "malformed handshake"));
  }
  return Fail("no client hello");
}

Recorded HelloReader::TakeRecord() {
  fed_ = 0;
  return std::exchange(record_, Recorded{});
}

}  // namespace kestramar::tlspeek
