// Stages of the compiler that hang off the access computation and the map
// frame live in files of their own: resource states (resources.cpp), exits
// (exits.cpp), SSH and hosted stacks (ssh.cpp), entry points (entry.cpp),
// sidecars (sidecar.cpp), health checks and server reach (health.cpp,
// server.cpp), WireGuard hosting (wireguard.cpp) and the DNS view (dns.cpp).

#include "internal/policy/compiler.h"
