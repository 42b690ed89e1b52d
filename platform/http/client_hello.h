#pragma once
// What a TLS client asks for (server name, application protocols), read
// from the ClientHello that OpenSSL has parsed. Shared by the certificate
// selection of our TLS servers and by code that only looks at a hello.

#include "platform/http/tls.h"

struct ssl_st;

namespace kestramar::http {

// The server name as sent (not lower-cased; empty without the extension)
// and the offered protocols in the client's order. Call it only inside a
// client-hello callback (SSL_CTX_set_client_hello_cb), where the raw
// extensions are available. A malformed extension reads as absent; the
// protocols read before a malformed entry are kept.
ClientHello ReadClientHello(ssl_st* ssl);

}  // namespace kestramar::http
