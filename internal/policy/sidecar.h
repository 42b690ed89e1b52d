#pragma once
// Sidecar sites: the TLS fronts that a node runs for the applications it
// hosts or forwards to, with the domains terminated at each address, who
// may use each domain, and who may use the raw passthrough on port 443.

#include <map>
#include <string>
#include <vector>

#include "internal/policy/policy.h"

namespace kestramar::policy {

struct Access;

// Sidecars serve the domain: it is internal, or external and verified.
bool served(const Domain& d);

// One of the application's ports is TCP with a range that holds 443.
bool rawPort(const App& a);

// The device's IPv4 addresses, in their order.
std::vector<Addr> ownV4(const Device& d);

// Each address as the prefix of its full length, IPv4 first, then by
// length and address, without repeats.
std::vector<Prefix> prefixes(const std::vector<Addr>& addrs);

// Who reaches the sidecars of the device: per domain id the source
// addresses, and per target address the sources of the raw passthrough.
// Repeats are kept.
struct SidecarSources {
  std::map<std::string, std::vector<Addr>> domains;
  std::map<Addr, std::vector<Addr>> raw;
};
SidecarSources sidecarSources(const OrgState& o, const Device& d, const Access& acc);

}  // namespace kestramar::policy
