#pragma once
// Owners for libssl objects; see owned.h. Needs OpenSSL::SSL.

#include <openssl/ssl.h>

#include <memory>

#include "platform/openssl/owned.h"

namespace kestramar::openssl {

using SslCtxPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;

}  // namespace kestramar::openssl
