#pragma once
// Plain WireGuard devices: the gateways that host an organisation's devices
// and whether one has room, the endpoint a client is given, the LAN rules of
// home routers, and the hosted records that gateways receive.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/devices.h"
#include "internal/core/org_settings.h"
#include "internal/core/wireguard_conf.h"
#include "internal/db/sqlcgen/records_fwd.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::secrets {
class Box;
}
namespace kestramar::store {
class OrgQ;
class AuthQ;
class Tx;
}  // namespace kestramar::store
namespace kestramar::controlproto {
struct WireGuardDevice;
}

namespace kestramar::core {

inline constexpr std::int64_t kWireGuardPort = 51820;
inline constexpr std::int64_t kWireGuardMaxDevices = 200;

// One gateway seen as a host of WireGuard devices; computed, never stored.
struct wgHost {
  std::string SharedID{};  // instance gateway; empty for an organisation gateway
  std::string DeviceID{};  // organisation gateway device; empty for an instance gateway
  std::string Name{};
  bool Builtin = false;
  bool Hosting = false;  // has the WireGuard role for this organisation now
  std::string Host{};  // host name or address clients are told to reach
  std::vector<netip::Addr> Addrs{};
  std::int64_t Port = 0;
  std::int64_t Max = 0;

  const std::string& ID() const { return SharedID.empty() ? DeviceID : SharedID; }
  friend bool operator==(const wgHost&, const wgHost&) = default;
};

// One gateway a user can choose.
struct WireGuardGateway {
  std::string ID;
  std::string Name;
  bool Instance = false;
  bool Builtin = false;
  bool Full = false;
  friend bool operator==(const WireGuardGateway&, const WireGuardGateway&) = default;
};

// The host as a device view shows it.
struct WireGuardGatewayRef {
  std::string ID;
  std::string Name;
  bool Instance = false;
  bool Hosting = false;
  friend bool operator==(const WireGuardGatewayRef&, const WireGuardGatewayRef&) = default;
};

// What a user gives to create a WireGuard device.
struct WireGuardDeviceInput {
  std::string Name{};  // the platform when empty
  std::string Platform{};
  std::string GatewayID{};  // empty: chosen
  std::string LANAddress{};
  std::string LAN{};
  std::vector<std::string> AllowedSources{};
  std::string EndpointFamily{};   // empty means "auto"
  std::string ClientPublicKey{};  // empty: the server makes the key pair
  friend bool operator==(const WireGuardDeviceInput&, const WireGuardDeviceInput&) = default;
};

// The host of an instance gateway for `org_id`, given the organisations the
// gateway serves when it does not serve all.
wgHost sharedWGHost(const std::set<std::string, std::less<>>& served, std::string_view org_id,
                    const sqlcgen::SharedGateway& gateway);
// The host of an organisation gateway device and its "wireguard" flag.
wgHost deviceWGHost(const sqlcgen::DeviceFlag* flag, const sqlcgen::Device& device);

// How many WireGuard devices the host holds: an instance host across every
// organisation (`lookup`), an organisation host in its own (`q`).
base::Result<std::int64_t> wireGuardHosted(const base::Context& ctx, const store::AuthQ& lookup,
                                           const store::OrgQ& q, const wgHost& host);
// 409 wireguard_gateway_full when the host holds its maximum, counted
// inside `tx`.
base::Status wireGuardRoom(const base::Context& ctx, store::Tx& tx, std::string_view org_id, const wgHost& host);
// Whether the organisation allows WireGuard devices.
base::Result<bool> wireGuardEnabled(const base::Context& ctx, const store::OrgQ& q);

// The endpoint "host:port" of a configuration. Strict mode refuses what is
// missing; otherwise it falls back to the host name, or gives "".
base::Result<std::string> wgEndpoint(std::string_view platform, std::string_view family, bool strict,
                                     const wgHost& host);

// One LAN prefix: private IPv4 of /8 to /30, clear of the organisation's
// ranges; host bits kept.
base::Result<netip::Prefix> validLANPrefix(std::string_view field, std::string_view text,
                                           const OrgSettings& settings);
// The LAN rules of a platform; the values to store.
struct checkedLAN {
  std::string LANAddress;  // canonical, with host bits (FRITZ!Box only)
  std::string LAN;         // canonical network, empty when none
  std::vector<std::string> AllowedSources;  // canonical, sorted, never absent
  friend bool operator==(const checkedLAN&, const checkedLAN&) = default;
};
base::Result<checkedLAN> checkLAN(std::string_view platform, std::string_view lan_address, std::string_view lan,
                                  const std::vector<std::string>& allowed_sources, const OrgSettings& settings);

// The hosted record a gateway receives for one device, with its version.
// Fails when a sealed column cannot be opened.
base::Result<controlproto::WireGuardDevice> hostedWireGuard(const secrets::Box& box, std::string_view name,
                                                            std::string_view ipv4, std::string_view ipv6,
                                                            const sqlcgen::WireguardDevice& record);
// The associated data of a sealed column of a WireGuard record.
std::string wireGuardSealBinding(std::string_view column, std::string_view device_id);

// The listen port of a "wireguard" flag configuration; 0 when it has none
// or cannot be read.
std::int64_t WireGuardDeviceFlagPort(std::string_view config);

}  // namespace kestramar::core
