#pragma once
// Device addresses: the organisation's address space, the addresses in use
// and how long a removed device's addresses stay out of circulation.
//
// Everything here reads inside the caller's transaction (or read scope) and
// writes nothing, so that registration, shares, gateways and WireGuard
// devices choose addresses the same way and the caller's insert sees the
// state the choice was made on.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/core/addr_set.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::store {
class OrgQ;
}  // namespace kestramar::store

namespace kestramar::core {

// An organisation's device address space: its IPv4 and IPv6 ranges and the
// prefixes inside them that devices never get (the mapping pools).
struct pools {
  netip::Prefix IPv4;  // invalid when the stored text does not parse
  netip::Prefix IPv6;
  std::vector<netip::Prefix> Excluded;

  // Whether a device may keep or get `addr`: usable in the range of its
  // family (inside, not the network address, not an IPv4 broadcast
  // address, not a reserved service address) and in no excluded prefix.
  bool valid(const netip::Addr& addr) const;
  // Whether an excluded prefix holds `addr`.
  bool excluded(const netip::Addr& addr) const;
};

// The pools of the stored ranges. Mapping pools that do not parse are left
// out; a range that does not parse stays an invalid prefix, in which no
// address is valid and from which nothing is allocated.
pools addrPools(std::string_view ipv4_range, std::string_view ipv6_range, std::string_view mapping_pool_v4,
                std::string_view mapping_pool_v6);

// The addresses in use in the organisation of `q` at `now`: both addresses
// of every device, every address quarantined past `now`, and both
// addresses of every device of another organisation that holds addresses
// in this one. Texts that do not parse add nothing.
base::Result<AddrSet> takenAddrs(const base::Context& ctx, const store::OrgQ& q, base::TimePoint now);

// A new device's pair of addresses.
struct DeviceAddrs {
  netip::Addr IPv4;
  netip::Addr IPv6;
};

// How long, in Unix milliseconds, a removed device's addresses stay
// quarantined: until its key expiry but at least 24 hours from now, or 365
// days from now when its key never expires (NULL).
std::int64_t quarantineUntil(base::TimePoint now, std::optional<std::int64_t> key_expiry_ms);

}  // namespace kestramar::core
