#pragma once
// Password hashes: Argon2id in the standard encoded form
//
//   $argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>
//
// with salt and key in standard base64 without padding.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::secrets {

// Bounds on the cost of a stored hash. A hash outside them is refused rather
// than computed, so a planted hash cannot make a sign-in allocate or spin
// without limit. HashPassword's own parameters sit well inside them.
inline constexpr std::uint32_t kMaxArgonMemoryKiB = 1u << 20;  // 1 GiB
inline constexpr std::uint32_t kMaxArgonTime = 16;
inline constexpr std::uint32_t kMaxArgonParallelism = 16;
inline constexpr std::size_t kMinArgonSalt = 8, kMaxArgonSalt = 64;
inline constexpr std::size_t kMinArgonKey = 16, kMaxArgonKey = 64;

// What a new hash costs: memory in KiB, passes and lanes. The default is
// the stored form's m=65536,t=3,p=2 (64 MiB and three passes); a check
// always costs what the stored hash says, so a lower cost made for tests
// keeps their sign-ins cheap too.
struct PasswordCost {
  std::uint32_t memory_kib = 65536;
  std::uint32_t time = 3;
  std::uint32_t lanes = 2;
};
inline constexpr PasswordCost kPasswordCost{};

// A new hash with a fresh 16-byte salt and a 32-byte key at `cost`; throws
// std::bad_alloc when the memory is not available and std::logic_error
// for a cost outside the bounds above.
std::string HashPassword(std::string_view password, const PasswordCost& cost = kPasswordCost);

// Whether `password` matches `hash`, computed with the parameters the hash
// text carries. Failures: "unsupported password hash", "unsupported argon2
// version", "malformed argon2 parameters" (also for costs beyond the bounds
// above), "argon2 salt or key length out of bounds", or the base64 decoding
// failure of the salt or key.
base::Result<bool> CheckPassword(std::string_view password, std::string_view hash);

// The hash of a fixed dummy password, for checking a password when no stored
// hash applies so that the check costs the same as for the hashes made at
// `cost`. Computing it costs a HashPassword: call it once at start-up and
// keep the value.
std::string DummyHash(const PasswordCost& cost = kPasswordCost);

}  // namespace kestramar::secrets
