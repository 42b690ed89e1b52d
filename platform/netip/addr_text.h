#pragma once
// Writing an address's text form into a buffer the caller already holds,
// for writers of long texts that would otherwise allocate per address.

#include <string>

#include "platform/netip/netip.h"

namespace kestramar::netip {

// Appends `a.ToString()` to `out`, allocating only as `out` grows.
void AppendAddr(std::string& out, const Addr& a);

}  // namespace kestramar::netip
