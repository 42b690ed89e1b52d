#pragma once
// Writing an address's text form into a buffer the caller already holds,
// for writers of long texts that would otherwise allocate per address.

#include <cstddef>
#include <string>

#include "platform/netip/netip.h"

namespace kestramar::netip {

// The longest text of an address: eight groups of four hex digits.
inline constexpr std::size_t kMaxAddrText = 39;

// Appends `a.ToString()` to `out`, allocating only as `out` grows.
void AppendAddr(std::string& out, const Addr& a);
// Writes `a.ToString()` at `p`, which has room for kMaxAddrText bytes;
// returns the end.
char* PutAddr(char* p, const Addr& a);

}  // namespace kestramar::netip
