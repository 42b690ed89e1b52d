/*
 * Chooses the certificate for a TLS handshake and answers HTTP-01 requests, both from the pending
 * challenges in a ChallengeStore. Ordinary handshakes go to the Cache, which also keeps the parsed
 * form of a certificate for later ones. Requests that match no pending challenge pass on to the
 * next handler.
 */
#include "platform/acme/tls_select.h"

#include "platform/acme/certs.h"
#include "platform/acme/manager.h"
#include "platform/base/encoding.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestramar::acme {

namespace {

// The host of a Host header without its port, lower-cased, without a
// trailing dot.
std::string RequestHost(std::string_view h) {
  // "[::1]:443" becomes "::1"; without a port after the bracket the text stays as it is, brackets
  // included.
  if (h.starts_with("[")) {
    auto close = h.find(']');
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':') h = h.substr(1, close - 1);
  } else if (auto colon = h.find(':');
             colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) {
    // Only a single colon marks a port: "App.Test.:80" is cut to "App.Test." and ends as
    // "app.test", while a bare "::1" is left whole.
    h = h.substr(0, colon);
  }
  std::string out = base::ToLower(h);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

base::Result<std::shared_ptr<const http::Certificate>> SelectCertificate(Cache& cache, const ChallengeStore& challenges,
                                                                         const http::ClientHello& hello) {
  // A validator offers "acme-tls/1" and nothing else (RFC 8737).
  if (hello.alpn.size() == 1 && hello.alpn[0] == kAcmeTlsAlpn) {
    std::string name = base::ToLower(hello.server_name);
    auto answer = challenges.TlsAlpnAnswer(name);
    // Without a pending answer the selection fails here rather than falling back to the cache's
    // certificate.
    if (!answer) return base::Fail("acme: no TLS-ALPN-01 challenge pending for " + base::Quote(name));
    return http::Certificate::FromPem(answer->cert_pem, answer->key_pem);
  }
  Cache::Hit hit = cache.Lookup(hello.server_name);
  if (!hit.cert) {
    // A miss may take the name on for a manager that obtains on demand.
    KM_ASSIGN_OR_RETURN(hit.cert, cache.Get(hello.server_name));
  }
  // The cast is unchecked, so whatever is attached to a cache entry must be an http::Certificate,
  // as the one attached below is.
  if (hit.attached) return std::static_pointer_cast<const http::Certificate>(hit.attached);
  KM_ASSIGN_OR_RETURN(std::shared_ptr<const http::Certificate> parsed,
                      http::Certificate::FromPem(hit.cert->chain_pem, hit.cert->key_pem));
  // Attached by serial, so a replacement with another serial is parsed for itself.
  cache.Attach(hit.cert->serial, parsed);
  return parsed;
}

http::Handler HTTPChallengeHandler(std::shared_ptr<const ChallengeStore> challenges, http::Handler next) {
  // The captures live in the closure, not in the coroutine's frame, so the handler must outlive
  // each task it returns.
  return [challenges, next](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    const std::string& path = r.Path();
    if ((r.Method() == "GET" || r.Method() == "HEAD") && path.starts_with(kHttp01Prefix)) {
      if (auto answer = challenges->HttpAnswer(RequestHost(r.Host()), std::string_view(path).substr(kHttp01Prefix.size()))) {
        w.Header().Set("Content-Type", "text/plain");
        w.Write(*answer);
        co_return;
      }
    }
    // An unknown token or a host that doesn't match also arrives here, so `next` may see challenge
    // paths too.
    if (next) {
      co_await next(w, r);
      co_return;
    }
    w.WriteHeader(404);
  };
}

}  // namespace kestramar::acme
