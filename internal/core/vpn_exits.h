#pragma once
// VPN exits on instance gateways: a WireGuard or OpenVPN client
// configuration of an outside VPN service that an instance gateway with the
// exit role runs for every organisation it serves. What a superadmin gives;
// the view is SharedVPNExitView (instance_gateways.h).
//
// The operations are members of Service (core.h).

#include <optional>
#include <string>

#include "platform/base/result.h"

namespace kestramar::core {

// Longest name of a VPN exit, in bytes after trimming.
inline constexpr std::size_t kMaxVPNExitNameBytes = 64;

struct SharedVPNExitInput {
  std::string Name;
  std::string Type;                   // "wireguard" or "openvpn"
  std::optional<std::string> Config;  // absent on update: the stored one stays

  // Trims the name and answers the first 400 refusal; a create needs a
  // configuration, and a given one must pass the exit configuration check.
  base::Status validate(bool creating);
};

// The type and configuration checks that VPN exits and external exits
// share: the type is "wireguard" or "openvpn", a create needs a
// configuration, and a given one must pass the exit configuration check.
base::Status validateExitConfig(const std::string& type, const std::optional<std::string>& config, bool creating);

}  // namespace kestramar::core
