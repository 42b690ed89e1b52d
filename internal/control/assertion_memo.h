#pragma once
// Identity assertions signed in the current second, kept for the requests
// of that same second. An assertion's bytes follow from its signing key,
// the whole second it was issued in and its claims alone (the signature
// scheme is deterministic), so a request that finds one here under the
// active key gets the very token a new signature would give it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/core/signing.h"

namespace kestramar::control {

class assertionMemo {
 public:
  // The memo's key for an assertion of these inputs.
  static std::string keyOf(std::string_view org_id, std::string_view issuer, std::string_view audience,
                           const core::AssertionClaims& claims);

  // The assertion kept for `key`, signed with `key_id` in `second`.
  std::optional<core::SignedAssertion> find(const std::string& key, std::string_view key_id, std::int64_t second);
  // Keeps `signed_`, issued in `second` under `key_id`; the entries of an
  // earlier second are dropped first.
  void keep(std::string key, std::string key_id, std::int64_t second, const core::SignedAssertion& signed_);

 private:
  // Enough for every distinct assertion a busy second asks for; beyond it
  // further ones are signed each time.
  static constexpr std::size_t kMaxEntries = 4096;
  struct entry {
    std::string keyID;
    core::SignedAssertion signed_;
  };
  std::mutex mu_;
  std::int64_t second_ = 0;
  std::unordered_map<std::string, entry> entries_;
};

}  // namespace kestramar::control
