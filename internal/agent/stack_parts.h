#pragma once
// Pieces of the hosted stacks that stand on their own: the interface name
// of a stack's own OpenVPN tunnel, and the guard in front of the forwarding
// of stacks that must reach only public addresses.

#include <string>
#include <string_view>

#include "platform/packet/datagram_conn.h"

namespace kestramar::agent {

// "kmx" and the first 4 bytes of the SHA-256 of `name` in lower-case hex:
// the same name always gives the same 11 characters.
std::string stackTunnelName(std::string_view name);

// Forwarding that refuses every destination that is not a public address
// ("the address is not public") and hands the others to `dial` as "ip:port".
packet::ConnDialFunc publicOnly(packet::ConnDialFunc dial);

}  // namespace kestramar::agent
