#pragma once
// The organisation's signing keys as the console lists them (the keys
// themselves: signing.h).

#include <string>

#include "internal/core/live_state.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::core {

struct SigningKeyView {
  std::string ID;
  std::string Alg;     // "RS256" or "ES256"
  std::string Status;  // "active" or "verify_only"
  // The public key as a JSON object text; empty when the stored JWK is not
  // a JSON object.
  std::string JWK;
  base::TimePoint CreatedAt{};

  friend bool operator==(const SigningKeyView&, const SigningKeyView&) = default;
};

}  // namespace kestramar::core
