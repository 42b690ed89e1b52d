#pragma once
// The periodic background work of sign-in: the identity-provider checks of
// upstream users (Service::RunIdpChecks) and the housekeeping of expired
// sign-in state and sessions (Service::RunHousekeeping).

#include <chrono>

namespace kestramar::core {

// The period of the checks in the server.
inline constexpr std::chrono::seconds kIdpCheckPeriod{60};
// How long one user's refresh may take, on the service's clock.
inline constexpr std::chrono::seconds kIdpRefreshLimit{20};
// The period of the housekeeping.
inline constexpr std::chrono::seconds kHousekeepingPeriod{600};
// Expired web sessions and OIDC provider records are kept this long.
inline constexpr std::chrono::hours kExpiredSessionGrace{24};

}  // namespace kestramar::core
