#pragma once
// Addresses as the host's socket calls take and give them.

#include <sys/socket.h>

#include "platform/netip/netip.h"

namespace kestramar::netip {

// Writes `ap` into `ss` and gives the length to pass along: a sockaddr_in
// for an IPv4 address (an IPv4-mapped one included), a sockaddr_in6 for an
// IPv6 one; with `v6_socket`, always a sockaddr_in6 (IPv4 addresses
// mapped), as a socket of the IPv6 family takes.
socklen_t ToSockaddr(const AddrPort& ap, sockaddr_storage& ss, bool v6_socket = false);
// The address and port in `ss`, IPv4-mapped addresses unmapped; an invalid
// address for a family that is neither.
AddrPort FromSockaddr(const sockaddr_storage& ss);

}  // namespace kestramar::netip
