#pragma once
// OpenSSL's ASN.1 times as clock times.

#include <openssl/asn1.h>

#include <chrono>

namespace kestramar::openssl {

// The moment `t` names (UTC); the epoch when `t` is null or unreadable.
std::chrono::system_clock::time_point AsnTime(const ASN1_TIME* t);

}  // namespace kestramar::openssl
