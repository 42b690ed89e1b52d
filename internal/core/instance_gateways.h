#pragma once
// Instance gateways: gateway nodes that belong to the instance and serve
// organisations as relays, entry points, exits and WireGuard hosts. The
// record a superadmin gives, the views of superadmins and of organisations,
// the result of a connection test through the built-in gateway, and the
// fixed texts of the area.
//
// The operations are members of Service (core.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/actor.h"
#include "internal/db/sqlcgen/gateways.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::core {

// Token kind of the node token that enrols a gateway's agent.
inline constexpr std::string_view kNodeTokenKind = "node";
// Region ids 1 to this belong to instance gateways.
inline constexpr std::int64_t kMaxSharedRegionID = 899;
inline constexpr std::int64_t kMaxWireGuardDevicesLimit = 10000;
inline constexpr std::int64_t kDefaultRelayPort = 443;
inline constexpr std::int64_t kDefaultSTUNPort = 3478;
inline constexpr std::int64_t kDefaultWireGuardPort = 51820;
inline constexpr std::int64_t kDefaultWireGuardMaxDevices = 200;
// Kinds of the stacks a gateway runs for organisations.
inline constexpr std::string_view kStackEntry = "entry";
inline constexpr std::string_view kStackSharedVPN = "shared_vpn";
// How long a connection test waits for the ping's answer.
inline constexpr std::chrono::seconds kConnectionTestTimeout{10};

// What a superadmin gives to create or change a gateway.
struct SharedGatewayInput {
  std::string Name;
  std::string Hostname;
  std::vector<std::string> PublicAddresses;
  bool Relay = false;
  bool Entry = false;
  bool Exit = false;
  std::string RegionCode;
  std::int64_t RelayPort = 0;  // 0: 443
  std::int64_t STUNPort = 0;   // 0: 3478
  bool AllOrgs = false;
  std::vector<std::string> OrgIDs;
  // Absent: kept on update, the default on create.
  std::optional<bool> WireGuard = std::nullopt;
  std::optional<std::int64_t> WireGuardPort = std::nullopt;
  std::optional<std::int64_t> WireGuardMaxDevices = std::nullopt;

  // Normalises the input in place (trimmed name, lower-case region code and
  // host, default ports, sorted unique organisations, none when all are
  // served) and answers the first 400 refusal.
  base::Status validate();
};

struct OrgRef {
  std::string ID;
  std::string Slug;
  std::string Name;
  friend bool operator==(const OrgRef&, const OrgRef&) = default;
};

struct SharedVPNExitView {
  std::string ID;
  std::string GatewayID;
  std::string Name;
  std::string Type;
  base::TimePoint CreatedAt{};
  base::TimePoint UpdatedAt{};
  friend bool operator==(const SharedVPNExitView&, const SharedVPNExitView&) = default;
};

// A gateway as superadmins see it.
struct SharedGatewayView {
  sqlcgen::SharedGateway Gateway;
  std::vector<OrgRef> Orgs;  // by slug; empty when all are served
  std::int64_t Stacks = 0;   // stack devices across organisations
  std::vector<SharedVPNExitView> VPNExits;
  std::int64_t WireGuardDevices = 0;

  // Enrolled, and the relay serves with a reported certificate.
  bool Ready() const {
    return Gateway.Status == "active" && !Gateway.RelayCert.empty() && !Gateway.PublicKey.empty();
  }
};

struct InstanceVPNExitView {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string DeviceID;  // the organisation's stack for it; empty until registered
  friend bool operator==(const InstanceVPNExitView&, const InstanceVPNExitView&) = default;
};

// A gateway as an organisation sees it.
struct InstanceGatewayView {
  std::string ID;
  std::string Name;
  bool Relay = false;
  bool Entry = false;
  bool Exit = false;
  bool WireGuard = false;
  std::string ExitDeviceID;  // the organisation's own stack; empty until registered
  std::vector<InstanceVPNExitView> VPNExits;
  friend bool operator==(const InstanceGatewayView&, const InstanceGatewayView&) = default;
};

// A new gateway with the one showing of its node token.
// The gateway exists once the token is made: when reading it back after
// the commit fails, the token comes with that failure and no view.
struct CreatedSharedGateway {
  std::string Token;
  SharedGatewayView Gateway;
  std::optional<base::Failure> ReadFailure = std::nullopt;
};

// The result of a connection test through the built-in gateway.
struct ConnectionTest {
  std::string Path;  // "direct" or "relay"; empty when none was found
  std::string Endpoint;
  std::string Relay;
  std::chrono::nanoseconds Latency{0};
  std::string Reason;  // "offline", "inactive" or "no_answer" without a path
  friend bool operator==(const ConnectionTest&, const ConnectionTest&) = default;
};

// Host and relay port of the built-in gateway, from the public URL.
struct BuiltinAddress {
  std::string Host;
  std::int64_t Port = 0;
  friend bool operator==(const BuiltinAddress&, const BuiltinAddress&) = default;
};
// The host (lower case, without the brackets of an IPv6 literal) and port
// (443 when none) of `public_url`; "the public URL has no host" when it
// does not parse or names none.
base::Result<BuiltinAddress> builtinAddressOf(std::string_view public_url);

// The audit actor of the server's own writes for the built-in gateway.
audit::Actor builtinActor();

// The device name of a stack from its base name, before clashes are
// settled: lower case, runs of characters other than a-z, 0-9 and "-" as
// one "-", "-" trimmed, at most 50 bytes, "gw-" in front.
std::string gatewayStackBaseName(std::string_view text);

}  // namespace kestramar::core
