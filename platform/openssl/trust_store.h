#pragma once
// Certificate stores for verifying a peer: the system's roots plus
// certificates given as PEM text. Pulls in OpenSSL's headers (owned.h):
// include it from sources only.

#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/openssl/owned.h"

namespace kestramar::openssl {

using X509StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;

// Adds every certificate of the PEM text `pem` to `store` and gives how
// many the text held. Blocks of other types and text around them are
// skipped, a certificate the store holds already is kept once; nothing is
// left on the thread's OpenSSL error queue.
int AddPEMCertificates(X509_STORE* store, std::string_view pem);

// A store of the system's default roots (none when they cannot be loaded)
// and the certificates of each text of `pems`. Fails only when the store
// cannot be made.
base::Result<X509StorePtr> NewTrustStore(std::span<const std::string> pems);

}  // namespace kestramar::openssl
