#pragma once
// The organisation provider's authorization requests from acceptance to
// completion: storing a request for ten minutes bound to the browser that
// started it, completing it once with a new OIDC session, deciding whether
// a user signing in interactively may use the client, the hand-off to an
// upstream identity provider, and the one code of a completed request.
// The records (OIDCRequest, OIDCAuthRequest, OIDCLogin) are in
// login_oidc.h, which the local sign-in shares.

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/core/login_oidc.h"

namespace kestramar::core {

class Service;

// How long a stored request lives, whatever its state.
inline constexpr std::chrono::milliseconds kOIDCAuthRequestTTL{600'000};

// The markers of the silent sign-in from a device of the organisation.
inline constexpr std::string_view kOIDCKindSilent = "silent";
inline constexpr std::string_view kACRDevice = "kestramar:device";
inline constexpr std::string_view kAMRDevice = "kestramar_device";

// The provider's side of sign-ins over the service's own operations
// (oidcUserAllowed, completeOIDCAuthRequestTx, completeOIDCUpstream); what
// the service uses unless another implementation is installed.
std::shared_ptr<OIDCSignIn> serviceOIDCSignIn(Service& svc);

}  // namespace kestramar::core
