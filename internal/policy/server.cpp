// Server-reach flows from the diagnostic stacks and the addresses at which
// the server reaches the listed resource ports.

#include "internal/policy/server.h"

#include "internal/policy/compiler.h"
#include "internal/policy/health.h"

namespace kestramar::policy {

std::optional<AppPort> serverPort(const App& a, std::uint16_t port) {
  for (AppPort p : a.Ports) {
    if (p.Proto != 6 || isSSH(p) || port < p.First || port > p.Last) continue;
    // p is a copy, so the resource keeps its full range: asking for 8080 in 8000-8100 returns
    // 8080-8080 with the other fields unchanged.
    p.First = p.Last = port;
    return p;
  }
  return std::nullopt;
}

void serverFlows(const OrgState& o, Access& acc, TimePoint now) {
  if (o.server_reach().empty()) return;
  // Computed once and shared by the probes of all listed resources.
  std::vector<DevIdx> stacks = diagStacks(o, now);
  for (const ServerReach& r : o.server_reach()) {
    const App* a = o.FindApp(r.AppID);
    if (!a || a->Kind != AppKind::kApp) continue;
    std::optional<AppPort> port = serverPort(*a, r.Port);
    if (!port) continue;
    probeFlows(o, acc, stacks, *a, *port, now, false);
  }
}

std::map<ServerReach, AddrPort> ServerTargets(const OrgState& o, TimePoint now) {
  std::shared_ptr<Access> acc = o.accessAt(now);
  std::map<ServerReach, AddrPort> out;
  for (const Flow& f : acc->flows) {
    if (!f.server || !f.app || f.ports.empty()) continue;
    ServerReach key{f.app->ID, f.ports.front().First};
    if (out.contains(key)) continue;
    // Without an address nothing is stored, so a later flow for the same resource and port can
    // still supply one. The first address found wins.
    if (std::optional<Addr> a = healthAddr(o, *f.app, deviceOf(o, f.dst))) {
      AddrPort at(*a, key.Port);
      out.emplace(std::move(key), at);
    }
  }
  return out;
}

}  // namespace kestramar::policy
