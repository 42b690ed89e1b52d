#pragma once
// Devices as the domain shows and changes them: the one read model every
// caller receives (DeviceView), the state derived from it on every read, the
// flag configurations, and the rules of who sees and who manages a device.
//
// Kinds: "stationary_user" (a person's fixed machine), "otg_user" (a
// person's device on the go), "stationary_network" (a server of a network),
// "external_exit" (the node of an external VPN exit) and "gateway_stack"
// (an organisation's stack on an instance gateway). Only the two stationary
// kinds carry flags ("exit", "entry", "wireguard") and subnet routes.
//
// The operations are members of Service (core.h); this header holds their
// records and the steps that do not need the service.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/core/ownership.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/networks.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
class Tx;
}  // namespace kestramar::store

namespace kestramar::core {

inline constexpr std::string_view kStationaryUser = "stationary_user";
inline constexpr std::string_view kOnTheGoUser = "otg_user";
inline constexpr std::string_view kStationaryNetwork = "stationary_network";
inline constexpr std::string_view kExternalExit = "external_exit";
inline constexpr std::string_view kGatewayStack = "gateway_stack";

// Whether devices of `kind` may carry flags and belong to a network.
inline bool stationaryKind(std::string_view kind) { return kind == kStationaryUser || kind == kStationaryNetwork; }

// The configuration of the "exit" flag: {} or {"allowLan":true}. JSON and
// Parse are its one stored pair; a text that is no such object parses as
// the default.
struct ExitFlagConfig {
  bool AllowLAN = false;
  std::string JSON() const;
  static ExitFlagConfig Parse(std::string_view json);
  friend bool operator==(const ExitFlagConfig&, const ExitFlagConfig&) = default;
};

// The configuration of the "wireguard" flag. Stored with the keys "port",
// "endpoint" and "max_devices", each left out when zero or empty.
struct WireGuardFlagConfig {
  std::int64_t Port = 0;
  std::string Endpoint;
  std::int64_t MaxDevices = 0;
  std::string JSON() const;
  friend bool operator==(const WireGuardFlagConfig&, const WireGuardFlagConfig&) = default;
};

struct NetworkRef {
  std::string ID;
  std::string Name;
  friend bool operator==(const NetworkRef&, const NetworkRef&) = default;
};

// A device as shown to one principal.
struct DeviceView {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string OwnerUserID;  // the owner's texts are empty without an owner
  std::string OwnerEmail;
  std::string OwnerName;
  std::string OwnerStatus;
  std::string OwnerRole;
  std::string NodeKey;  // empty while the device holds none
  std::string IPv4;
  std::string IPv6;
  std::string Hostname;
  std::string OS;
  std::string OSVersion;
  std::string AgentVersion;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Endpoints;
  std::int64_t HomeRelay = 0;
  bool Approved = false;
  bool Blocked = false;
  bool Ephemeral = false;
  std::optional<base::TimePoint> KeyExpiry;  // absent: key expiry off
  std::optional<base::TimePoint> LastSeenAt;
  base::TimePoint CreatedAt{};
  std::vector<std::string> Flags;        // by flag name
  std::vector<std::string> ActiveFlags;  // the flags the agent reports among its capabilities
  bool ExitAllowLAN = false;
  std::optional<NetworkRef> Network;
  std::string InstanceGateway;  // gateway stacks: the instance gateway's name
  std::string InstanceVPN;      // gateway stacks: the VPN exit served, empty for the plain stack
  std::string WireGuard;        // WireGuard devices: their platform
  std::optional<WireGuardFlagConfig> WireGuardFlag;
  bool CanManage = false;
  bool Online = false;
  std::string State;

  friend bool operator==(const DeviceView&, const DeviceView&) = default;
};

// A device row of the get or list query split into the device and its
// owner's texts (empty without an owner).
struct ownedDevice {
  sqlcgen::Device Device;
  std::string OwnerEmail;
  std::string OwnerName;
  std::string OwnerStatus;
  std::string OwnerRole;
};
ownedDevice deviceOf(sqlcgen::GetDeviceRow row);
ownedDevice deviceOf(sqlcgen::ListDevicesRow row);

// The derived state at `now`; the first rule that holds wins: "blocked";
// "owner_suspended" (an owner whose status is not "active"); "key_expired"
// (a key expires at its expiry instant); "active" (approved with a node
// key); "pending_approval".
std::string deviceState(base::TimePoint now, const DeviceView& v);

// The configuration of a "wireguard" flag row: what could be read of it,
// zero values for the rest.
WireGuardFlagConfig wireGuardFlag(const sqlcgen::DeviceFlag& row);
// Whether an "exit" flag row allows the LAN; false for any other row and
// for a configuration that cannot be read.
bool exitAllowLAN(const sqlcgen::DeviceFlag& row);

// Every network of the organisation by id.
using NetworkIndex = std::unordered_map<std::string, sqlcgen::ListNetworksRow, TextHash, std::equal_to<>>;
base::Result<NetworkIndex> networkIndex(const base::Context& ctx, const store::OrgQ& q);

// Sets Network and CanManage of `v`: a device of a known network shows it
// and may be managed by its managers and the organisation's owners; any
// other device by principals holding devices.manage.
void manageable(DeviceView& v, std::string_view network_id, const NetworkIndex& index, const Ownership& own,
                const authn::Principal& p);

// Whether the principal's user owns the device.
bool ownDevice(const authn::Principal& p, const sqlcgen::GetDeviceRow& device);

// Whether `p` may manage the device: never a gateway stack; a device of a
// network when `p` manages that network; any other with devices.manage.
// Failed reads are returned unchanged.
base::Result<bool> managesDevice(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                 const sqlcgen::GetDeviceRow& device);
// Whether `p` may see the device: its owner; a role holding devices.read;
// for a device of a network, a principal with devices.read who manages
// that network. Gateway stacks are seen only through the role.
base::Result<bool> seesDevice(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                              const sqlcgen::GetDeviceRow& device);
// The refusal for a principal that may not manage the device: 404 for one
// it cannot see (exactly as for a missing device), else the 403 that says
// why (instance_gateway, not_network_owner, or missing devices.manage).
base::Failure deviceDenied(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                           const sqlcgen::GetDeviceRow& device);

// The instance gateways offered to an organisation that are active and
// have the exit enabled, and the VPN exits of exactly those gateways, each
// by id with its name.
struct InstanceExits {
  std::map<std::string, std::string, std::less<>> Gateways;
  std::map<std::string, std::string, std::less<>> VPNExits;

  // The names a stack of `device` shows, when it is to be shown: its
  // gateway is among Gateways and its VPN exit, if any, among VPNExits.
  std::optional<std::pair<std::string, std::string>> StackNames(const sqlcgen::Device& device) const;
};

// ---- Changes.

// A partial change of a device; an absent member leaves its part alone.
struct DeviceUpdate {
  std::optional<std::string> Name = std::nullopt;
  std::optional<std::string> Kind = std::nullopt;
  std::optional<bool> Approved = std::nullopt;
  std::optional<bool> Blocked = std::nullopt;
  std::optional<bool> KeyExpiryDisabled = std::nullopt;
  std::optional<std::vector<std::string>> Flags = std::nullopt;  // the complete new set
  std::optional<std::string> NetworkID = std::nullopt;           // "" takes the device out of its network
  std::optional<bool> ExitAllowLAN = std::nullopt;
  std::optional<WireGuardFlagConfig> WireGuard = std::nullopt;

  // Whether nothing but Name is present (or nothing at all).
  bool NameOnly() const {
    return !Kind && !Approved && !Blocked && !KeyExpiryDisabled && !Flags && !NetworkID && !ExitAllowLAN &&
           !WireGuard;
  }
};

// Kinds change only between "stationary_user" and "otg_user" of a person's
// device; the current kind is always allowed. Else 400 invalid_kind.
base::Status validKindChange(std::string_view kind, const sqlcgen::GetDeviceRow& device);

// Replaces the device's flags with `flags` inside `tx`, judged against the
// kind `device` carries: known flags only, none on a kind that is not
// stationary, "entry" kept while the device carries an organisation relay
// node. Kept flags keep their configuration; new ones start with "{}".
base::Status setFlags(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                      const std::vector<std::string>& flags, const sqlcgen::GetDeviceRow& device);

// The limits of the wireguard flag's configuration.
inline constexpr std::int64_t kMaxWireGuardDevices = 10000;

}  // namespace kestramar::core
