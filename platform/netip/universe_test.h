#pragma once
// Tests only: small address universes (an IPv4 /20, an IPv6 /116, 4,096
// addresses each) in which a table or set can be checked against brute force.

#include <random>
#include <string_view>

#include "platform/netip/bits.h"
#include "platform/netip/literals_test.h"
#include "platform/netip/netip.h"

namespace kestramar::netip::testutil {

struct Universe {
  bool v6;
  Addr base;
  int base_bits;
  static constexpr unsigned kSize = 4096;
  Addr At(unsigned i) const { return bits::FromValue(bits::Value(base) + i, v6); }
  int width() const { return v6 ? 128 : 32; }
  // A random prefix within the universe, masked.
  Prefix RandomPrefix(std::mt19937& rng) const {
    const int bits = base_bits + static_cast<int>(rng() % static_cast<unsigned>(width() - base_bits + 1));
    return Prefix::Make(At(rng() % kSize), bits)->Masked();
  }
};
inline const Universe kUniverses[] = {{false, Addr::V4(10, 20, 0, 0), 20},
                                      {true, *Addr::Parse("2001:db8::7000"), 116}};

}  // namespace kestramar::netip::testutil
