#pragma once
// The TLS handshake of a server connection.

#include "platform/http/internal.h"
#include "platform/http/tls.h"

namespace kestramar::http::internal {

// One OpenSSL library context. Each connection loop of the runtime binds
// one of its own to its thread, and TLS contexts make that thread's
// connections from an SSL_CTX in it, so that handshakes on different loops
// share none of the locks and reference counts of OpenSSL's algorithm
// fetches. OpenSSL's per-thread state refers to the library context until
// the thread ends: whoever makes one keeps it until every thread it was
// bound to has been joined (the TLS contexts that use it hold it too).
class TlsLibrary : public std::enable_shared_from_this<TlsLibrary> {
 public:
  static base::Result<std::shared_ptr<TlsLibrary>> New();
  ~TlsLibrary();
  TlsLibrary(const TlsLibrary&) = delete;
  TlsLibrary& operator=(const TlsLibrary&) = delete;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit TlsLibrary(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes `lib` the library context of the calling thread's TLS connections
// (null: the default one). The caller keeps `lib` alive past the thread.
void BindThreadTlsLibrary(TlsLibrary* lib);

// Runs the server side of a TLS handshake over `raw`. On success the
// returned stream carries the decrypted bytes and `state` what was
// negotiated.
Task<base::Result<ByteStreamPtr>> TlsAccept(const TlsContext& tls, ByteStreamPtr raw, TlsState& state);

}  // namespace kestramar::http::internal
