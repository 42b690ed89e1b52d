// Stages of the compiler that hang off the access computation and the map
// frame: resource states, exits, SSH, entry points, sidecars, health checks,
// WireGuard hosting and the DNS view. The stages that are not built yet
// contribute nothing; their signatures are final.

#include "internal/policy/compiler.h"

namespace kestramar::policy {

void noteStates(const OrgState&, Access&, const AccessRule&, bool, TimePoint) {}

std::vector<controlproto::Resource> resourcesOf(const OrgState&, const Device&, const Access&) {
  return {};
}

void internetFlows(const OrgState&, Access&, const AccessRule&, const App&, TimePoint) {}

std::vector<controlproto::FilterRule> compileExits(const OrgState&, controlproto::Netmap&,
                                                   const Device&, const Access&) {
  return {};
}

std::vector<controlproto::FilterRule> compileSSH(const OrgState&, controlproto::Netmap&,
                                                 const Device&, const Access&) {
  return {};
}

bool SSHActive(const Device& d) { return HasCapability(d, "ssh"); }

std::vector<controlproto::HostedStack> hostedStacks(const OrgState&, const Device&, TimePoint) {
  return {};
}

void entryFlows(const OrgState&, Access&, TimePoint) {}

void compileEntry(const OrgState&, controlproto::Netmap&, const Device&, Access&, TimePoint) {}

void compileSidecar(const OrgState&, controlproto::Netmap&, const Device&, const Access&, TimePoint) {}

std::pair<std::vector<std::string>, std::vector<std::string>> sidecarReach(const OrgState&,
                                                                           const Flow&) {
  return {};
}

void healthFlows(const OrgState&, Access&, TimePoint) {}

void serverFlows(const OrgState&, Access&, TimePoint) {}

std::optional<controlproto::WireGuardService> wireGuardService(const OrgState&, const Device&) {
  return std::nullopt;
}

std::vector<std::string> viewDomains(const OrgState&, const Device&, const Access&) { return {}; }

bool filtered(const OrgState&, const Device&) { return false; }

// Which resources a hosted WireGuard device can reach at all: only through
// addresses the organisation assigns, never the resource's own network.
bool wireGuardReach(const OrgState& o, const App& a) {
  if (a.Kind == "internet") return false;
  if (!a.HostDevice.empty()) return true;
  if (a.Kind != "subnet") {
    if (a.Container || hostname(&a)) return named(o, &a);
    std::optional<Addr> host = parseHostAddr(a.Host);
    return host && host->Is4();
  }
  for (DevIdx i : o.route_devices()) {
    if (!serves(o, o.DeviceAt(i), a)) continue;
    for (const Route& r : o.RoutesOf(i)) {
      if (r.Approved && r.Virtual.IsValid() && covers(r.CIDR, a.CIDR)) return true;
    }
  }
  return false;
}

WireGuardPathResult wireGuardPath(const OrgState& o, const App& a, const Device& t) {
  WireGuardPathResult out;
  if (!a.HostDevice.empty() || named(o, &a)) {
    out.ok = true;
    return out;
  }
  if (a.Kind == "subnet") {
    if (auto ti = o.DeviceIndex(t.ID)) {
      for (const Route& r : o.RoutesOf(*ti)) {
        if (r.Approved && r.Virtual.IsValid() && covers(r.CIDR, a.CIDR)) {
          out.ok = true;
          break;
        }
      }
    }
    return out;
  }
  std::optional<Addr> host = parseHostAddr(a.Host);
  if (!host || !host->Is4()) return out;
  if (const Addr* v = o.app_addrs().Find(a.ID)) {
    out.addr = *v;
    out.ok = true;
    return out;
  }
  out.need = true;
  return out;
}

}  // namespace kestramar::policy
