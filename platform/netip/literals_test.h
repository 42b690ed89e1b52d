#pragma once
// Tests only: addresses, prefixes and address-port pairs from literals the
// test knows to be well formed (a malformed one throws, failing the test).

#include <string_view>

#include "platform/netip/netip.h"

namespace kestramar::netip::testutil {

inline Addr A(std::string_view s) { return Addr::Parse(s).value(); }
inline Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }
inline AddrPort AP(std::string_view s) { return AddrPort::Parse(s).value(); }

}  // namespace kestramar::netip::testutil
