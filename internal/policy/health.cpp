// Health-check flows from the diagnostic stacks and the probe targets.

#include "internal/policy/health.h"

#include <algorithm>
#include <set>

#include "internal/policy/compiler.h"

namespace kestramar::policy {

std::vector<DevIdx> diagStacks(const OrgState& o, TimePoint now) {
  std::vector<DevIdx> out;
  for (DevIdx i = 0; i < o.DeviceCount(); ++i) {
    const Device& d = o.DeviceAt(i);
    if (d.Diagnostic && o.usable(i, now)) out.push_back(i);
  }
  return out;
}

// A resource reached by name takes its address from the snapshot's table and has none until one is
// assigned there. Otherwise the target matters only when the resource sits on a host device, where
// an IPv6-only device gives nothing.
std::optional<Addr> healthAddr(const OrgState& o, const App& a, const Device& target) {
  if (named(o, &a)) {
    if (const Addr* v = o.app_addrs().Find(a.ID)) return *v;
    return std::nullopt;
  }
  if (!a.HostDevice.empty()) {
    for (const Addr& x : target.Addrs)
      if (x.Is4()) return x;
    return std::nullopt;
  }
  return parseHostAddr(a.Host);
}

std::optional<AppPort> healthPort(const App& a) {
  for (const AppPort& p : a.Ports)
    if (p.Proto == 6 && !isSSH(p)) return p;
  return std::nullopt;
}

void probeFlows(const OrgState& o, Access& acc, const std::vector<DevIdx>& stacks, const App& a,
                const AppPort& port, TimePoint now, bool health) {
  const bool by_name = named(o, &a);
  for (DevIdx t : targets(o, a, now)) {
    // A missing address rules a target out only when the resource is not reached by name; named
    // ones get flows before they have an address.
    if (!by_name && !healthAddr(o, a, o.DeviceAt(t))) continue;
    for (DevIdx s : stacks) {
      if (s == t) continue;
      Flow f;
      f.src = endOf(o, o, s);
      f.dst = endOf(o, o, t);
      // The flow keeps this pointer, so the resource must outlive the access record.
      f.app = &a;
      f.ports = {port};
      f.host = a.Host;
      f.health = health;
      f.server = !health;
      acc.add(std::move(f));
    }
  }
}

void healthFlows(const OrgState& o, Access& acc, TimePoint now) {
  if (!o.health_checks()) return;
  std::vector<DevIdx> stacks = diagStacks(o, now);
  if (stacks.empty()) return;
  // The table is in id order.
  for (const auto& [id, a] : o.apps()) {
    if (a.Kind != AppKind::kApp) continue;
    std::optional<AppPort> port = healthPort(a);
    if (!port) continue;
    // Narrows the copy, not the resource's own port: a range 8000-8010 is probed at 8000 only.
    port->Last = port->First;
    probeFlows(o, acc, stacks, a, *port, now, true);
  }
}

std::vector<HealthTarget> HealthTargets(const OrgState& o, TimePoint now) {
  std::shared_ptr<Access> acc = o.accessAt(now);
  std::vector<HealthTarget> out;
  std::set<const App*> done;
  for (const Flow& f : acc->flows) {
    if (!f.health || !f.app || f.ports.empty() || done.contains(f.app)) continue;
    std::optional<Addr> a = healthAddr(o, *f.app, deviceOf(o, f.dst));
    // A named resource still without an address has flows but yields no target.
    if (!a) continue;
    // With two stacks a resource has at least two flows per target, so the first one with an
    // address decides and later ones are skipped.
    done.insert(f.app);
    out.push_back(HealthTarget{f.app->ID, AddrPort(*a, f.ports.front().First), f.ports.front().Mode});
  }
  return out;
}

}  // namespace kestramar::policy
