#pragma once
// The size and overlap rules of an organisation's address plan: its device
// ranges, the pools of mapped blocks for internet resources and the pool of
// virtual ranges. An organisation's own settings obey them, and so do the
// instance's defaults, so that a new organisation never starts with settings
// that saving them would refuse.
//
// Every field named in a refusal is `field_prefix` + the property name
// ("ipv4Range", "mappingPoolV4", ...): an empty prefix for an
// organisation's settings, "orgDefaults." for the instance defaults.

#include <optional>
#include <string_view>

#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::core {

// Longest prefix lengths allowed: device ranges, and mapping pools, which
// must hold at least one mapped block (one per internet resource).
inline constexpr int kMaxIPv4RangeBits = 24;
inline constexpr int kMaxIPv6RangeBits = 64;
inline constexpr int kMappingBlockBitsV4 = 22;
inline constexpr int kMappingBlockBitsV6 = 118;

// The ranges and pools as validated prefixes. The IPv6 half is absent where
// it is drawn per organisation (the instance defaults).
struct AddressPlan {
  netip::Prefix IPv4Range;
  netip::Prefix MappingPoolV4;
  netip::Prefix VirtualPoolV4;
  std::optional<netip::Prefix> IPv6Range;
  std::optional<netip::Prefix> MappingPoolV6;
};

// 400 range_too_small on <prefix>ipv4Range / <prefix>ipv6Range.
base::Status checkIPv4RangeSize(std::string_view field_prefix, const netip::Prefix& range);
base::Status checkIPv6RangeSize(std::string_view field_prefix, const netip::Prefix& range);
// 400 range_too_small on <prefix>mappingPoolV4 when either pool is too
// small for one block; `v6` may be absent.
base::Status checkMappingPoolSizes(std::string_view field_prefix, const netip::Prefix& v4,
                                   const std::optional<netip::Prefix>& v6);
// 400 pool_overlap, checked in this order: the virtual pool against the
// device range and the mapping pool; a mapping pool covering its whole
// device range (IPv4, then IPv6 when present; one strictly inside is
// allowed); a mapping or virtual pool holding a service address.
base::Status checkPoolOverlaps(std::string_view field_prefix, const AddressPlan& plan);

}  // namespace kestramar::core
