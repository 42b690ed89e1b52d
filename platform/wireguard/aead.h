#pragma once
// The protocol's ciphers and its timestamp: ChaCha20-Poly1305 with a
// 64-bit counter nonce (OpenSSL), XChaCha20-Poly1305 for cookie replies
// (libsodium), and TAI64N.

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/base/clock.h"
#include "platform/wireguard/blake2s.h"

namespace kestramar::wireguard {

inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kXNonceLen = 24;

// Seals `len` bytes at `data` in place and writes the tag after them (the
// buffer has room for len + kTagLen). The nonce is 4 zero bytes and the
// counter little-endian. False only when the library fails.
bool AeadSeal(const Hash& key, std::uint64_t counter, Bytes ad, std::uint8_t* data, std::size_t len);
// Opens `len` bytes (the text and its tag) at `data` in place; false when
// they are not authentic.
bool AeadOpen(const Hash& key, std::uint64_t counter, Bytes ad, std::uint8_t* data, std::size_t len);

// XChaCha20-Poly1305: `out` gets in.size() + kTagLen bytes.
void XAeadSeal(const Hash& key, const std::uint8_t nonce[kXNonceLen], Bytes ad, Bytes in, std::uint8_t* out);
// `out` gets in.size() - kTagLen bytes; false when not authentic.
bool XAeadOpen(const Hash& key, const std::uint8_t nonce[kXNonceLen], Bytes ad, Bytes in, std::uint8_t* out);

using Tai64n = std::array<std::uint8_t, 12>;
// The wall time as TAI64N (big-endian seconds since 1970 plus 2^62, then
// big-endian nanoseconds); byte order makes later times compare greater.
Tai64n MakeTai64n(base::TimePoint t);
// The smallest TAI64N above `t` (one nanosecond later).
Tai64n NextTai64n(const Tai64n& t);

// Random bytes from the operating system's generator.
void RandomBytes(std::uint8_t* out, std::size_t n);

}  // namespace kestramar::wireguard
