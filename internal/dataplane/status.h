#pragma once
// What the engine reports of its own endpoints and of each peer: the list
// form of the endpoints the traversal socket finds and the order of the
// peer list.

#include <vector>

#include "internal/dataplane/engine.h"
#include "platform/netip/netip.h"

namespace kestramar::dataplane {

// Sorted by address, then port, without duplicates.
std::vector<netip::AddrPort> liveEndpoints(std::vector<netip::AddrPort> endpoints);

// By name in byte order.
bool peerStatusBefore(const PeerStatus& a, const PeerStatus& b);

}  // namespace kestramar::dataplane
