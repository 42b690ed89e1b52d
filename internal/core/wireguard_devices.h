#pragma once
// WireGuard devices as their users see them: the configuration handed out
// on creation and on a new key, the device view, the change a user brings,
// and the answer headers of the one-time profile link.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/devices.h"
#include "internal/core/live_state.h"
#include "internal/core/wireguard.h"
#include "platform/base/clock.h"

namespace kestramar::core {

// Server-made client keys can be picked up for this long after issuing.
inline constexpr std::chrono::seconds kWireGuardPickup{900};

// A client configuration as handed out.
struct WireGuardConfig {
  std::string Platform;
  std::string Filename;
  std::string Conf;
  std::string ProfileURL;        // iPhone and iPad with a server-made key only
  base::TimePoint ExpiresAt{};   // end of the pickup; zero with an own key
  friend bool operator==(const WireGuardConfig&, const WireGuardConfig&) = default;
};

// The view of one WireGuard device.
struct WireGuardDevice {
  DeviceView Device;
  std::string Kind;
  std::string Platform;
  WireGuardGatewayRef Gateway;
  std::string Endpoint;  // empty when the host gives none
  std::string ListenerPublicKey;
  std::string ClientPublicKey;
  bool OwnKey = false;
  std::string LANAddress;
  std::string LAN;
  std::vector<std::string> AllowedSources;
  std::string EndpointFamily;
  base::TimePoint IssuedAt{};
  bool OutOfDate = false;  // the imported configuration no longer matches
  std::optional<base::TimePoint> PickupUntil;
  bool Enrolling = false;  // the hosted node has yet to register
  std::optional<WireGuardLegStatus> Leg;
};

// A change of a WireGuard device: an absent field keeps the stored value,
// a present one (even empty) is applied.
struct WireGuardDeviceUpdate {
  std::optional<std::string> Name{};
  std::optional<std::string> GatewayID{};
  std::optional<std::string> LANAddress{};
  std::optional<std::string> LAN{};
  std::optional<std::vector<std::string>> AllowedSources{};
  std::optional<std::string> EndpointFamily{};
};

// A client key pair: the private key empty for a key the user brought.
struct wgClientKeys {
  std::string Private;
  std::string Public;
};
// The user's key checked and made canonical, or a new pair when empty.
base::Result<wgClientKeys> newClientKeys(std::string_view client_public_key);

// A single-use enrolment token of the device's hosted node.
struct wgEnrollment {
  std::string Hash;    // verifier of the secret
  std::string Sealed;  // the token text, sealed for the hosting gateway
};
wgEnrollment newEnrollment(const secrets::Box& box, std::string_view device_id);

// Refuses anyone but the device's owner (403 not_device_owner).
base::Status requireOwnWireGuard(const authn::Principal& p, const sqlcgen::GetDeviceRow& device);

// The four headers of a profile download, in the order written.
std::vector<std::pair<std::string, std::string>> WireGuardProfileHeaders(std::string_view filename);

}  // namespace kestramar::core
