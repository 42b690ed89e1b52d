#pragma once
// Picks free addresses from a prefix and tells whether an address may be
// handed out from it at all.
//
// No record of what is taken is kept here: the caller passes a test built
// from its own rows, evaluated inside the write transaction that stores the
// result, so the address found is still free when it is stored.

#include <cstdint>
#include <functional>
#include <span>

#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::ipam {

inline const base::FailureKind kExhausted{"address range exhausted"};

// Answers true when the address is already in use or otherwise excluded.
using TakenFn = std::function<bool(const netip::Addr&)>;
// The same test for callers whose lookup may fail; a failure ends the
// allocation with that failure.
using CheckedTakenFn = std::function<base::Result<bool>(const netip::Addr&)>;
// Fills the buffer with uniformly random bytes.
using RandomFn = std::function<base::Status(std::span<std::uint8_t>)>;

// Random tries before the scan, and the most candidates the scan visits.
inline constexpr int kRandomTries = 32;
inline constexpr std::uint64_t kScanLimit = std::uint64_t{1} << 22;

// The service addresses that no range ever hands out: the mesh DNS
// service and the identity-provider service, in each family.
inline const netip::Addr kDnsServiceV4 = netip::Addr::V4(100, 100, 100, 100);
inline const netip::Addr kIdPServiceV4 = netip::Addr::V4(100, 100, 100, 101);
inline const netip::Addr kDnsServiceV6 =
    netip::Addr::V6({0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53});
inline const netip::Addr kIdPServiceV6 =
    netip::Addr::V6({0xfd, 0x7a, 0x6b, 0x6d, 0x72, 0x73, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01});
bool Reserved(const netip::Addr& addr);

// Whether `addr` is usable in `prefix` (taken to its network form): inside
// it, not reserved, not its network address and, for IPv4 prefixes of length
// 30 or less, not its broadcast address.
bool Contains(const netip::Prefix& prefix, const netip::Addr& addr);

// A usable address of `prefix` for which `taken` answered false. Fails with
// kExhausted ("address range exhausted") or with a failure of the random
// source.
base::Result<netip::Addr> Allocate(const netip::Prefix& prefix, const TakenFn& taken);
base::Result<netip::Addr> AllocateChecked(const netip::Prefix& prefix, const CheckedTakenFn& taken);
// As AllocateChecked, drawing offsets from `random` instead of the
// operating system's cryptographic source.
base::Result<netip::Addr> AllocateWithRandom(const netip::Prefix& prefix, const CheckedTakenFn& taken,
                                             const RandomFn& random);

}  // namespace kestramar::ipam
