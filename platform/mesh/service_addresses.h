#pragma once
// The fixed addresses the mesh serves itself: DNS at 100.100.100.100 and
// fd7a:115c:a1e0::53 (port 53 there is answered by the node).

#include "platform/netip/netip.h"

namespace kestramar::mesh {

inline const netip::Addr kDnsServiceV4 = netip::Addr::V4(100, 100, 100, 100);
inline const netip::Addr kDnsServiceV6 =
    netip::Addr::V6({0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53});

inline bool IsDnsService(const netip::Addr& a) { return a == kDnsServiceV4 || a == kDnsServiceV6; }

}  // namespace kestramar::mesh
