#pragma once
// Mapped-address blocks of internet resources: the first-fit allocation of
// a block inside a mapping pool. Every internet resource limited to domains
// owns one IPv4 /22 and one IPv6 /118 of its organisation's pools.

#include <cstdint>
#include <vector>

#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::core {

// Candidate blocks looked at per allocation, at most.
inline constexpr int kMaxBlockCandidates = 65'536;

// The last address of `prefix` (all host bits set).
netip::Addr lastOf(const netip::Prefix& prefix);

// The first block of length `bits` inside `pool` that overlaps none of
// `taken` (which may mix the families). A block larger than the pool: 409
// mapping_pool_exhausted "... too small ..."; no free block among the
// first kMaxBlockCandidates: 409 mapping_pool_exhausted "... no room ...".
base::Result<netip::Prefix> allocBlock(const netip::Prefix& pool, int bits, const std::vector<netip::Prefix>& taken);

}  // namespace kestramar::core
