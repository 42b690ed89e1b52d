#pragma once
// Hosting of plain WireGuard devices: which gateway hosts which devices,
// which resources such a device can reach and through which address.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/policy/policy.h"

namespace kestramar::policy {

// "wireguard" is among the device's active flags.
bool WireGuardActive(const Device& d);

// The device (may be null) is a WireGuard device that its gateway may host
// now: approved, not blocked, its owner (if any) active, the organisation
// active and WireGuard devices not switched off.
bool WireGuardHostable(const OrgState& o, const Device* d);

// The address that a WireGuard device uses for a resource given by an IP
// address behind a gateway; nullopt for every other resource or when none
// is assigned yet.
std::optional<Addr> wireGuardVirtual(const OrgState& o, const App& a);

// When every usable device of the user is a WireGuard device, the ids of all
// resources that WireGuard devices cannot reach, ascending; otherwise empty.
std::vector<std::string> WireGuardUnavailable(const OrgState& o, std::string_view user_id, TimePoint now);

// The device may use the identity-provider tunnel host.
bool IdPTunnel(const Device& d);

// The hosting gateways of the WireGuard device in the old and then the new
// snapshot (either may be null); the same id can appear twice.
std::vector<std::string> wireGuardHosts(std::string_view device_id, const OrgState* old_state,
                                        const OrgState* new_state);

}  // namespace kestramar::policy
