// Hosting of plain WireGuard devices by gateways, and what such devices can
// reach: only addresses the organisation assigns, never a resource's own
// network.

#include "internal/policy/wireguard.h"

#include <algorithm>

#include "internal/policy/compiler.h"

namespace kestramar::policy {

// Both the flag and the capability of that name are required; a gateway with just one of them gets
// no service from wireGuardService.
bool WireGuardActive(const Device& d) {
  return std::find(d.Flags.begin(), d.Flags.end(), "wireguard") != d.Flags.end() &&
         HasCapability(d, "wireguard");
}

bool WireGuardHostable(const OrgState& o, const Device* d) {
  if (!d || d->WireGuard.empty() || !o.org().Active || o.wireguard_off() || !d->Approved || d->Blocked) {
    return false;
  }
  if (d->OwnerUserID.empty()) return true;
  // An owner id that matches no user counts like an inactive owner, so the device is not hosted.
  const User* u = o.FindUser(d->OwnerUserID);
  return u && u->Active;
}

// Nullopt means that the gateway does not host at all, while an active gateway with nothing
// hostable still gets a service, with an empty device list.
std::optional<controlproto::WireGuardService> wireGuardService(const OrgState& o, const Device& d) {
  if (!WireGuardActive(d)) return std::nullopt;
  controlproto::WireGuardService svc;
  svc.port = d.WireGuardPort != 0 ? d.WireGuardPort : 51820;
  for (const auto& [id, w] : o.wireguard()) {
    if (w.Gateway == d.ID && WireGuardHostable(o, o.FindDevice(id))) svc.devices.push_back(w.Hosted);
  }
  // Sorting by id keeps the list independent of the order in which the hosting records are walked.
  std::stable_sort(svc.devices.begin(), svc.devices.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return svc;
}

// Asks whether any device offers a way in, whereas wireGuardPath asks about one target. A plain
// IPv4 host counts as reachable even before an address is assigned to it; a plain IPv6 host does
// not.
bool wireGuardReach(const OrgState& o, const App& a) {
  if (a.Kind == AppKind::kInternet) return false;
  if (!a.HostDevice.empty()) return true;
  if (a.Kind != AppKind::kSubnet) {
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

// Has three outcomes: `ok`, with `addr` set if an assigned address is used; `need`, when just that
// address is lacking; and neither, when `t` offers no way. For a subnet only the routes of `t`
// itself count.
WireGuardPathResult wireGuardPath(const OrgState& o, const App& a, const Device& t) {
  WireGuardPathResult out;
  if (!a.HostDevice.empty() || named(o, &a)) {
    out.ok = true;
    return out;
  }
  if (a.Kind == AppKind::kSubnet) {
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

std::optional<Addr> wireGuardVirtual(const OrgState& o, const App& a) {
  if (!a.HostDevice.empty() || a.GatewayDevice.empty() || a.Kind != AppKind::kApp || a.Container ||
      !parseHostAddr(a.Host)) {
    return std::nullopt;
  }
  if (const Addr* v = o.app_addrs().Find(a.ID)) return *v;
  return std::nullopt;
}

std::vector<std::string> WireGuardUnavailable(const OrgState& o, std::string_view user_id, TimePoint now) {
  std::vector<std::string> out;
  bool any = false;
  for (DevIdx i : o.DevicesOfUser(user_id)) {
    const Device& d = o.DeviceAt(i);
    if (!o.usable(d, now)) continue;
    // One usable device of another sort settles the answer, and the list is still empty here.
    if (d.WireGuard.empty()) return out;
    any = true;
  }
  if (!any) return out;
  for (const auto& [id, app] : o.apps())
    if (!wireGuardReach(o, app)) out.push_back(id);
  return out;
}

bool IdPTunnel(const Device& d) { return HasCapability(d, "idp_tunnel") && d.WireGuard != "network"; }

std::vector<std::string> wireGuardHosts(std::string_view device_id, const OrgState* old_state,
                                        const OrgState* new_state) {
  std::vector<std::string> out;
  for (const OrgState* s : {old_state, new_state}) {
    if (!s) continue;
    const WireGuardDevice* w = s->wireguard().Find(device_id);
    // A record with an empty gateway contributes nothing, so the result holds between zero and two
    // ids.
    if (w && !w->Gateway.empty()) out.push_back(w->Gateway);
  }
  return out;
}

}  // namespace kestramar::policy
