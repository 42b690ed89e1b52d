#pragma once
// What the listeners of a host with managed certificates answer: the
// certificate of each TLS handshake, and the HTTP-01 challenge requests.
// Kept apart from the ACME client so that it alone depends on the HTTP
// stack.

#include <memory>

#include "platform/acme/cache.h"
#include "platform/acme/challenges.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/tls.h"

namespace kestramar::acme {

// The certificate for `hello`: a validator's handshake (ALPN exactly
// "acme-tls/1") gets the pending TLS-ALPN-01 answer for its name; any other
// the cache's certificate of the name, parsed once per certificate.
base::Result<std::shared_ptr<const http::Certificate>> SelectCertificate(Cache& cache, const ChallengeStore& challenges,
                                                                         const http::ClientHello& hello);

// Answers a GET or HEAD of "/.well-known/acme-challenge/<token>" whose
// token is pending for the request's host; every other request goes to
// `next` (none: 404).
http::Handler HTTPChallengeHandler(std::shared_ptr<const ChallengeStore> challenges, http::Handler next = nullptr);

}  // namespace kestramar::acme
