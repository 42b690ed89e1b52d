#pragma once
// An HTTP server of the in-process browser tests on a loopback port that
// the system chooses, plain or over TLS with the front's self-signed
// certificate.

#include <memory>
#include <string>

#include "internal/server/self_signed.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/http/listener.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"

namespace kestramar::testutil {

struct LoopbackServer {
  std::unique_ptr<http::Server> server;
  std::string addr;  // "127.0.0.1:<port>"; empty when it did not start

  // Serves with `options` on the runtime's loop.
  static LoopbackServer Start(http::Runtime& rt, http::ServerOptions options) {
    LoopbackServer s;
    auto ln = http::ListenTcp(rt, "127.0.0.1:0");
    if (!ln) return s;
    s.server = std::make_unique<http::Server>(rt.io(), std::move(options));
    s.addr = (*ln)->Addr();
    s.server->Serve(std::move(*ln), nullptr);
    return s;
  }
  // Stops serving; call it before what the handler uses goes away.
  void Close() {
    if (server) server->Close();
  }
};

// The TLS of a server with the front's self-signed certificate, made in
// `dir`.
inline base::Result<std::shared_ptr<http::TlsContext>> SelfSignedTLS(const std::string& dir,
                                                                     const base::Clock& clock) {
  KM_ASSIGN_OR_RETURN(auto certificate, server::selfSigned(dir, clock));
  http::TlsServerOptions tls;
  tls.default_certificate = std::move(certificate);
  return http::TlsContext::NewServer(std::move(tls));
}

}  // namespace kestramar::testutil
