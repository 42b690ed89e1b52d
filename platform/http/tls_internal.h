#pragma once
// The TLS handshake of a server connection.

#include "platform/http/internal.h"
#include "platform/http/tls.h"

namespace kestramar::http::internal {

// Runs the server side of a TLS handshake over `raw`. On success the
// returned stream carries the decrypted bytes and `state` what was
// negotiated.
Task<base::Result<ByteStreamPtr>> TlsAccept(const TlsContext& tls, ByteStreamPtr raw, TlsState& state);

}  // namespace kestramar::http::internal
