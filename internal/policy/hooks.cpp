// Stages of the compiler that hang off the access computation and the map
// frame: resource states, exits, SSH, entry points, sidecars, health checks,
// WireGuard hosting and the DNS view. The stages that are not built yet
// contribute nothing; their signatures are final. Resource states, exits,
// entry points and WireGuard hosting live in their own files.

#include "internal/policy/compiler.h"

namespace kestramar::policy {

std::vector<controlproto::FilterRule> compileSSH(const OrgState&, controlproto::Netmap&,
                                                 const Device&, const Access&) {
  return {};
}

bool SSHActive(const Device& d) { return HasCapability(d, "ssh"); }

std::vector<controlproto::HostedStack> hostedStacks(const OrgState&, const Device&, TimePoint) {
  return {};
}

void compileSidecar(const OrgState&, controlproto::Netmap&, const Device&, const Access&, TimePoint) {}

std::pair<std::vector<std::string>, std::vector<std::string>> sidecarReach(const OrgState&,
                                                                           const Flow&) {
  return {};
}

void healthFlows(const OrgState&, Access&, TimePoint) {}

void serverFlows(const OrgState&, Access&, TimePoint) {}

std::vector<std::string> viewDomains(const OrgState&, const Device&, const Access&) { return {}; }

bool filtered(const OrgState&, const Device&) { return false; }

}  // namespace kestramar::policy
