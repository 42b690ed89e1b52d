#pragma once
// Name mappings of internet resources limited to domains: each DNS name
// asked under such a resource gets one address of the resource's IPv4
// block and one of its IPv6 block, kept in dns_mappings. The exit asks
// which name a mapped destination stands for.
//
// The operations are members of Service (core.h): MapName, touchMapping,
// LookupMapping.

#include <chrono>

#include "platform/netip/netip.h"

namespace kestramar::core {

// The address pair of one mapped name.
struct MappedAddrs {
  netip::Addr IPv4;
  netip::Addr IPv6;
  friend bool operator==(const MappedAddrs&, const MappedAddrs&) = default;
};

// A use rewrites last_used_at only when the stored value is older than this.
inline constexpr std::chrono::milliseconds kMappingTouchInterval = std::chrono::hours(1);
// A full block gives the least recently used mapping's addresses to a new
// name only when that mapping has been idle at least this long.
inline constexpr std::chrono::milliseconds kMappingReuseIdle = std::chrono::hours(2);

}  // namespace kestramar::core
