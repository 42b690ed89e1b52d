#include "internal/core/org_settings_ranges.h"

#include <array>
#include <string>

#include "internal/core/errors.h"

namespace kestramar::core {
namespace {

// The addresses the mesh's own services answer on, in the order checked.
constexpr std::array<netip::Addr, 2> kServiceAddrs = {netip::Addr::V4(100, 100, 100, 100),
                                                      netip::Addr::V4(100, 100, 100, 101)};

std::string Field(std::string_view prefix, std::string_view name) { return std::string(prefix) + std::string(name); }

// Whether `pool` covers all of `range`: equal to it, or overlapping it while
// at least as large.
bool Covers(const netip::Prefix& pool, const netip::Prefix& range) {
  return pool.Overlaps(range) && pool.bits() <= range.bits();
}

}  // namespace

base::Status checkIPv4RangeSize(std::string_view field_prefix, const netip::Prefix& range) {
  if (range.bits() <= kMaxIPv4RangeBits) return base::Ok();
  return base::Fail(ErrBadRequest("range_too_small", Field(field_prefix, "ipv4Range"),
                                  "the IPv4 range must be at least a /{}", kMaxIPv4RangeBits));
}

base::Status checkIPv6RangeSize(std::string_view field_prefix, const netip::Prefix& range) {
  if (range.bits() <= kMaxIPv6RangeBits) return base::Ok();
  return base::Fail(ErrBadRequest("range_too_small", Field(field_prefix, "ipv6Range"),
                                  "the IPv6 range must be at least a /{}", kMaxIPv6RangeBits));
}

base::Status checkMappingPoolSizes(std::string_view field_prefix, const netip::Prefix& v4,
                                   const std::optional<netip::Prefix>& v6) {
  if (v4.bits() <= kMappingBlockBitsV4 && (!v6 || v6->bits() <= kMappingBlockBitsV6)) return base::Ok();
  return base::Fail(ErrBadRequest("range_too_small", Field(field_prefix, "mappingPoolV4"),
                                  "mapping pools must hold at least one mapping block (/{}, /{})",
                                  kMappingBlockBitsV4, kMappingBlockBitsV6));
}

base::Status checkPoolOverlaps(std::string_view field_prefix, const AddressPlan& plan) {
  const std::string virtual_field = Field(field_prefix, "virtualPoolV4");
  if (plan.VirtualPoolV4.Overlaps(plan.IPv4Range)) {
    return base::Fail(
        ErrBadRequest("pool_overlap", virtual_field, "the virtual pool must not overlap the device range"));
  }
  if (plan.VirtualPoolV4.Overlaps(plan.MappingPoolV4)) {
    return base::Fail(
        ErrBadRequest("pool_overlap", virtual_field, "the virtual pool must not overlap the mapping pool"));
  }
  if (Covers(plan.MappingPoolV4, plan.IPv4Range)) {
    return base::Fail(ErrBadRequest("pool_overlap", Field(field_prefix, "mappingPoolV4"),
                                    "the mapping pool must not cover the whole device range"));
  }
  if (plan.IPv6Range && plan.MappingPoolV6 && Covers(*plan.MappingPoolV6, *plan.IPv6Range)) {
    return base::Fail(ErrBadRequest("pool_overlap", Field(field_prefix, "mappingPoolV6"),
                                    "the mapping pool must not cover the whole device range"));
  }
  for (const auto& addr : kServiceAddrs) {
    if (plan.MappingPoolV4.Contains(addr) || plan.VirtualPoolV4.Contains(addr)) {
      return base::Fail(ErrBadRequest("pool_overlap", Field(field_prefix, "mappingPoolV4"),
                                      "pools must not contain the service address {}", addr.ToString()));
    }
  }
  return base::Ok();
}

}  // namespace kestramar::core
