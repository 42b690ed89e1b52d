#pragma once
// Hashing of 32-byte keys for the relay's tables. Keys are public keys
// chosen by their holders, so the hash is keyed per process.

#include <sodium.h>

#include <cstddef>
#include <cstring>

#include "platform/relay/frame.h"

namespace kestramar::relay {

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    static const auto secret = [] {
      std::array<unsigned char, crypto_shorthash_KEYBYTES> s{};
      if (sodium_init() >= 0) randombytes_buf(s.data(), s.size());
      return s;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, k.data(), k.size(), secret.data());
    std::size_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
  }
};

}  // namespace kestramar::relay
