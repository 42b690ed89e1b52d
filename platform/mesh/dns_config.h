#pragma once
// What the mesh DNS answerer forwards where, and the host configuration
// that follows from it.

#include <string>
#include <vector>

#include "platform/mesh/os_dns.h"
#include "platform/netip/netip.h"

namespace kestramar::mesh {

struct DnsRoute {
  std::string suffix;  // fully qualified, lower case ("corp.example.")
  std::vector<netip::AddrPort> resolvers;
  friend bool operator==(const DnsRoute&, const DnsRoute&) = default;
};

struct DnsConfig {
  std::vector<netip::AddrPort> default_resolvers;
  std::vector<DnsRoute> routes;
  std::vector<std::string> search_domains;
  bool Empty() const { return default_resolvers.empty() && routes.empty() && search_domains.empty(); }
  friend bool operator==(const DnsConfig&, const DnsConfig&) = default;
};

// The host configuration for `config` on a node with addresses of the
// given families: empty when nothing is configured (the host's own comes
// back); else the DNS service address of each family as nameservers, the
// search domains, and, with split DNS and no default resolver, the routed
// suffixes as match domains.
OsDnsConfig DeriveOsDnsConfig(const DnsConfig& config, bool has_v4, bool has_v6, bool split_dns);

// The resolvers for `name`: those of its longest routed suffix, else the
// default ones; empty when neither applies.
const std::vector<netip::AddrPort>* ResolversFor(const DnsConfig& config, std::string_view name);

}  // namespace kestramar::mesh
