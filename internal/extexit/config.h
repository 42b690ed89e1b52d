#pragma once
// The one definition of which external exit configurations are accepted: a
// WireGuard client file ("wireguard") or an OpenVPN client configuration
// ("openvpn"). Pure functions without state or I/O; every failure carries a
// message written for the administrator who uploaded the text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::extexit {

using Key = std::array<std::uint8_t, 32>;

// Both formats are refused above this many bytes, before any line is read.
inline constexpr std::size_t kMaxConfigBytes = 65536;

struct WireGuardPeer {
  Key PublicKey{};
  std::optional<Key> PresharedKey;
  std::string Endpoint;  // host:port exactly as written (trimmed)
  std::vector<netip::Prefix> AllowedIPs;
  std::int64_t Keepalive = 0;  // seconds; 0 when absent or "off"
};

struct WireGuard {
  Key PrivateKey{};
  std::vector<netip::Prefix> Addresses;
  std::vector<netip::Addr> DNS;
  std::int64_t MTU = 0;  // 576..9000; 1420 when the file gives none
  std::int64_t ListenPort = 0;
  WireGuardPeer Peer;
};

// "wireguard" runs ParseWireGuard, "openvpn" CheckOpenVPN; any other type
// (compared case-sensitively) fails with "unknown type %q".
base::Status Check(std::string_view type, std::string_view config);

// ParseWireGuardClient plus a default route (a /0) among the peer's
// AllowedIPs.
base::Result<WireGuard> ParseWireGuard(std::string_view text);
// The client file without the default-route requirement.
base::Result<WireGuard> ParseWireGuardClient(std::string_view text);

base::Status CheckOpenVPN(std::string_view text);

// Helpers of the WireGuard reader, exposed for their own tests.
// A trimmed standard base64 value (with padding) of exactly 32 bytes.
base::Result<Key> key(std::string_view text);
// A comma-separated list of prefixes or bare addresses (host prefixes).
base::Result<std::vector<netip::Prefix>> prefixes(std::string_view text);
// host:port cut at the last colon; brackets around the host are removed.
base::Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view text);

// The OpenVPN directives that may not appear at all, and those whose content
// must be inline (also the only block names allowed). Lower-case names.
const std::vector<std::string_view>& refusedDirectives();
const std::vector<std::string_view>& inlineDirectives();

}  // namespace kestramar::extexit
