#pragma once
// The organisation's own signing keys: one active key per organisation and
// algorithm ("RS256", "ES256"), made on first use, kept sealed in the
// database, cached opened in the service, rotated every 30 days with two
// days in which the replaced key still verifies, and published as the
// organisation's key set. Assertions are short RS256 JWTs with which
// gateways prove a user's identity to web applications.
//
// The records here; the operations are Service methods (core.h, section
// "Signing keys, key set and assertions").

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/clock.h"

namespace kestramar::core {

// The identity claims of an assertion, written after the registered
// claims with these JSON names; "sub" and "via" are always written, the
// others only when not empty.
struct AssertionClaims {
  std::string Subject{};              // "sub"
  std::string Email{};                // "email"
  std::string Name{};                 // "name"
  std::vector<std::string> Groups{};  // "groups"
  std::string Org{};                  // "org"
  std::string Device{};               // "device"
  std::string Via{};                  // "via", always present

  friend bool operator==(const AssertionClaims&, const AssertionClaims&) = default;
};

// A signed assertion and the end of its validity.
struct SignedAssertion {
  std::string Token;
  base::TimePoint ExpiresAt{};
};

// Ages of the key lifecycle: an active key is replaced once it is older
// than kSigningKeyLifetime; a replaced key verifies for kSigningKeyGrace
// after its replacement, then it is retired.
inline constexpr std::chrono::milliseconds kSigningKeyLifetime = std::chrono::hours(24 * 30);
inline constexpr std::chrono::milliseconds kSigningKeyGrace = std::chrono::hours(24 * 2);
// Assertions: valid from a minute before they are made, for ten minutes.
inline constexpr std::chrono::seconds kAssertionSkew{60};
inline constexpr std::chrono::seconds kAssertionLifetime{600};

// Key material made outside the write transaction, so that RSA generation
// never holds the single writer: the key id, the public JWK text and the
// sealed PKCS #8 bytes.
struct signingKeyMaterial {
  std::string id;
  std::string alg;
  std::string public_jwk;
  std::string sealed_private_key;
};

// The associated data under which a key's private part is sealed.
std::string signingKeySealBinding(std::string_view key_id);

// A generation per organisation, advanced by every change of its keys. A
// load of the signer cache reads the generation before it reads the key,
// and stores what it loaded only while the generation is unchanged, so a
// key read before a rotation never replaces the drop that the rotation's
// event made.
class signerGenerations {
 public:
  std::uint64_t Current(std::string_view org_id) const {
    std::lock_guard lock(mu_);
    auto it = gen_.find(std::string(org_id));
    return it == gen_.end() ? 0 : it->second;
  }
  // Advances the organisation's generation, then runs `drop` under the
  // same lock.
  template <class F>
  void Advance(std::string_view org_id, F&& drop) {
    std::lock_guard lock(mu_);
    gen_[std::string(org_id)] = ++next_;
    drop();
  }
  // Runs `store` when the generation is still `seen`; whether it ran.
  template <class F>
  bool IfCurrent(std::string_view org_id, std::uint64_t seen, F&& store) {
    std::lock_guard lock(mu_);
    auto it = gen_.find(std::string(org_id));
    if ((it == gen_.end() ? 0 : it->second) != seen) return false;
    store();
    return true;
  }

 private:
  mutable std::mutex mu_;
  // Entries are never removed: a removed entry would read as generation 0
  // again and let a load begun before the removal store.
  std::unordered_map<std::string, std::uint64_t> gen_;  // guarded by mu_
  std::uint64_t next_ = 0;                              // guarded by mu_
};

}  // namespace kestramar::core
