/*
 * Picks the resolvers for a name by its routed suffix and derives the host's DNS settings from the
 * same configuration.
 */
#include "platform/mesh/dns_config.h"

#include "platform/dns/message.h"
#include "platform/mesh/service_addresses.h"

namespace kestramar::mesh {

OsDnsConfig DeriveOsDnsConfig(const DnsConfig& config, bool has_v4, bool has_v6, bool split_dns) {
  OsDnsConfig out;
  if (config.Empty()) return out;
  if (has_v4) out.nameservers.push_back(kDnsServiceV4);
  if (has_v6) out.nameservers.push_back(kDnsServiceV6);
  out.search_domains = config.search_domains;
  if (split_dns && config.default_resolvers.empty()) {
    for (const auto& r : config.routes) out.match_domains.push_back(r.suffix);
  }
  return out;
}

const std::vector<netip::AddrPort>* ResolversFor(const DnsConfig& config, std::string_view name) {
  const DnsRoute* best = nullptr;
  for (const auto& r : config.routes) {
    if (!dns::IsSubdomain(name, r.suffix)) continue;
    // For a.corp.example. the route corp.example. (13 characters) beats example. (8); between
    // equal lengths the earlier route stays.
    if (best == nullptr || r.suffix.size() > best->suffix.size()) best = &r;
  }
  // Points into config, so it lasts only as long as that does.
  if (best != nullptr) return &best->resolvers;
  if (!config.default_resolvers.empty()) return &config.default_resolvers;
  return nullptr;
}

}  // namespace kestramar::mesh
