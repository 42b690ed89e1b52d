/*
 * Picks a free address by drawing random offsets into a prefix and, when those all miss, walking
 * forward from one more random offset. The allocating entry points differ only in the taken test
 * and the random source, and they meet in AllocateWithRandom, which masks the prefix to its
 * network form and treats both families as 128-bit integers. Nothing is remembered between calls,
 * so two calls can return the same address unless the taken test learns of the first in between.
 */
#include "internal/ipam/ipam.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestramar::ipam {
namespace {

using base::Fail;
using base::Result;
using base::Status;
using netip::Addr;
using netip::Prefix;
using U128 = unsigned __int128;

const Addr kReserved[] = {kDnsServiceV4, kIdPServiceV4, kDnsServiceV6, kIdPServiceV6};

Status SystemRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop
    // resumes at `done` until the whole span is filled.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("random source: {}", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return base::Ok();
}

// The address of `family_bits` bits (32 or 128) whose value is `v`.
Addr FromValue(U128 v, int family_bits) {
  if (family_bits == 32) return Addr::V4(static_cast<std::uint32_t>(v));
  std::array<std::uint8_t, 16> b;
  for (int i = 15; i >= 0; --i) {
    b[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return Addr::V6(b);
}

U128 ValueOf(const Addr& a) {
  U128 v = 0;
  if (a.Is4()) {
    for (auto byte : a.As4()) v = v << 8 | byte;
  } else {
    for (auto byte : a.As16()) v = v << 8 | byte;
  }
  return v;
}

// One range in network form: the host count is mask + 1, which for an IPv6
// /0 is 2^128 and does not fit in 128 bits, so offsets are kept modulo it by
// masking.
struct Range {
  U128 base;
  U128 mask;
  int family_bits;

  Addr At(U128 offset) const { return FromValue(base + (offset & mask), family_bits); }
};

Range RangeOf(const Prefix& network) {
  int family_bits = network.addr().BitLen();
  int host_bits = family_bits - network.bits();
  // Shifting a 128-bit value by 128 is undefined, so the IPv6 /0 gets its all-ones mask directly.
  // A /24 of IPv4 has 8 host bits and mask 255; a /32 has none and mask 0.
  U128 mask = host_bits == 128 ? ~U128{0} : (U128{1} << host_bits) - 1;
  return Range{ValueOf(network.addr()), mask, family_bits};
}

Result<U128> RandomOffset(const Range& r, const RandomFn& random) {
  std::array<std::uint8_t, 16> buf{};
  // The host count is a power of two, so masking uniform bytes leaves each offset equally likely
  // and no draw has to be rejected. Four bytes already cover the largest IPv4 range.
  std::span<std::uint8_t> want(buf.data(), r.family_bits == 32 ? 4 : 16);
  KM_TRY(random(want));
  U128 v = 0;
  for (auto byte : want) v = v << 8 | byte;
  return v & r.mask;
}

bool UsableInNetwork(const Prefix& network, const Addr& addr) {
  if (!network.Contains(addr) || Reserved(addr)) return false;
  // The network address is refused at every length, so a /32 or /128 has no usable address at all.
  if (addr == network.addr()) return false;
  if (network.Is4() && network.bits() <= 30 && addr == network.Last()) return false;
  return true;
}

}  // namespace

bool Reserved(const Addr& addr) {
  return std::find(std::begin(kReserved), std::end(kReserved), addr) != std::end(kReserved);
}

bool Contains(const Prefix& prefix, const Addr& addr) {
  if (!prefix.IsValid()) return false;
  return UsableInNetwork(prefix.Masked(), addr);
}

Result<Addr> Allocate(const Prefix& prefix, const TakenFn& taken) {
  return AllocateWithRandom(
      prefix, [&](const Addr& a) -> Result<bool> { return taken(a); }, SystemRandom);
}

Result<Addr> AllocateChecked(const Prefix& prefix, const CheckedTakenFn& taken) {
  return AllocateWithRandom(prefix, taken, SystemRandom);
}

Result<Addr> AllocateWithRandom(const Prefix& prefix, const CheckedTakenFn& taken, const RandomFn& random) {
  if (!prefix.IsValid()) return Fail("invalid address range");
  const Prefix network = prefix.Masked();
  const Range range = RangeOf(network);

  const bool no_broadcast = network.Is4() && network.bits() <= 30;

  // Whether the address at `offset` is usable and free. Candidates are inside
  // the range by construction, so only the network, broadcast and reserved
  // addresses need ruling out.
  auto try_offset = [&](U128 offset, Addr& out) -> Result<bool> {
    offset &= range.mask;
    if (offset == 0) return false;
    // In a /31 offset 1 equals the mask but stays usable, because no_broadcast is false there.
    if (no_broadcast && offset == range.mask) return false;
    out = range.At(offset);
    if (Reserved(out)) return false;
    KM_ASSIGN_OR_RETURN(bool is_taken, taken(out));
    return !is_taken;
  };

  Addr found;
  for (int i = 0; i < kRandomTries; ++i) {
    KM_ASSIGN_OR_RETURN(U128 offset, RandomOffset(range, random));
    KM_ASSIGN_OR_RETURN(bool ok, try_offset(offset, found));
    if (ok) return found;
  }

  // The scan starts at a fresh random offset and wraps through the mask in try_offset. A range of
  // up to kScanLimit addresses is therefore visited completely, each offset once, wherever the
  // scan starts.
  KM_ASSIGN_OR_RETURN(U128 start, RandomOffset(range, random));
  // min(host count, limit); the host count is mask + 1.
  const U128 visits = range.mask < kScanLimit ? range.mask + 1 : U128{kScanLimit};
  for (U128 i = 0; i < visits; ++i) {
    KM_ASSIGN_OR_RETURN(bool ok, try_offset(start + i, found));
    if (ok) return found;
  }
  return Fail(kExhausted);
}

}  // namespace kestramar::ipam
