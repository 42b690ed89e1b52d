#pragma once
// External exits: an outside VPN service's WireGuard or OpenVPN client
// configuration that one of the organisation's own stationary gateway
// devices runs as a tunnel. To the rest of the system the exit is a device
// of kind "external_exit" (so an internet resource can name it as exit);
// beside it an external_exits row holds the gateway device, the type and
// the configuration, sealed at rest under the exit's id.
//
// The operations are members of Service (core.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::store {
class OrgQ;
}

namespace kestramar::core {

// What creating and updating an external exit receive.
struct ExternalExitInput {
  std::string Name;                   // the exit's device name
  std::string GatewayID;              // the device that runs the tunnel
  std::string Type;                   // "wireguard" or "openvpn"
  std::optional<std::string> Config;  // absent on update: the stored one stays
  // Filled by check from the gateway device: its network, or its owner
  // when it is in no network (the other stays empty). Callers leave them.
  std::string network;
  std::string owner;

  // Trims the name and answers the first 400 refusal: the name in
  // device-name form, the type, a configuration on create that the exit
  // configuration check accepts, and a stationary gateway device whose
  // reported capabilities (when it reported any) include "exit".
  base::Status check(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id, bool creating);
};

// An external exit as listing and saving return it.
struct ExternalExitView {
  std::string ID;
  std::string Name;
  std::string GatewayID;
  std::string GatewayName;  // empty when the gateway device cannot be read
  std::string Type;
  std::string IPv4;
  std::string IPv6;
  // The gateway has registered the tunnel stack (the exit device has a node key).
  bool Registered = false;
  std::optional<base::TimePoint> LastSeen;
  base::TimePoint CreatedAt{};
  base::TimePoint UpdatedAt{};
};

// The IP addresses among `texts`, in their order; other texts are skipped.
std::vector<netip::Addr> parseAddrList(const std::vector<std::string>& texts);

// The associated data of an exit's sealed configuration.
std::string externalExitSealBinding(std::string_view exit_id);

}  // namespace kestramar::core
