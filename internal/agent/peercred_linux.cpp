// The caller's identity on the local API: the peer credentials that the
// Unix-domain listener read from the socket (SO_PEERCRED) when it accepted
// the connection. Connections of any other kind carry none.

#include "internal/agent/local.h"

namespace kestramar::agent {

std::optional<std::uint32_t> peerUID(const http::ConnInfo& c) { return c.peer_uid; }

}  // namespace kestramar::agent
