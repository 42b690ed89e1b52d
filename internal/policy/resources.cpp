// Resource states: what the access rules give each device, with the state
// the node shows its user, the resource list of a device's map, and the
// organisation-wide reasons why a resource cannot be used.

#include "internal/policy/resources.h"

#include <algorithm>

#include "internal/policy/compiler.h"
#include "internal/policy/exits.h"
#include "internal/policy/posture.h"
#include "internal/policy/wireguard.h"

namespace kestramar::policy {
namespace {

// Lower is better; a text outside the table ranks 0.
int StateRank(std::string_view s) {
  if (s == "blocked") return 1;
  if (s == "pending") return 2;
  if (s == "scheduled") return 3;
  if (s == "unavailable") return 4;
  return 0;
}

int InternetRank(std::string_view m) {
  if (m == "default") return 1;
  if (m == "optional") return 2;
  if (m.empty()) return 3;
  return 0;
}

// The first approved route of the device with a virtual prefix that
// satisfies `fits`, in stored order.
template <class Fits>
const Route* VirtualRoute(const OrgState& o, std::string_view device_id, Fits fits) {
  auto i = o.DeviceIndex(device_id);
  if (!i) return nullptr;
  for (const Route& r : o.RoutesOf(*i))
    if (r.Approved && r.Virtual.IsValid() && fits(r)) return &r;
  return nullptr;
}

void Reach(const OrgState& o, controlproto::Resource& r, const App& a) {
  if (a.Kind == AppKind::kSubnet) {
    r.cidr = a.CIDR.ToString();
    const Route* rt = VirtualRoute(o, a.GatewayDevice, [&](const Route& x) { return covers(x.CIDR, a.CIDR); });
    if (rt) {
      if (auto p = Prefix::Make(translate(a.CIDR.addr(), rt->CIDR, rt->Virtual), a.CIDR.bits())) {
        r.virtual_ = p->ToString();
      }
    }
    return;
  }
  if (a.Kind == AppKind::kInternet) {
    r.domains = a.Patterns;
    r.exit = a.GatewayDevice;
    return;
  }
  if (const Device* host = o.FindDevice(a.HostDevice)) {
    auto v4 = std::find_if(host->Addrs.begin(), host->Addrs.end(), [](const Addr& x) { return x.Is4(); });
    if (v4 != host->Addrs.end()) r.address = v4->ToString();
  } else {
    r.address = a.Host;
    const Addr* assigned = o.app_addrs().Find(a.ID);
    if (assigned && named(o, &a)) {
      r.virtual_ = assigned->ToString();
    } else if (std::optional<Addr> ip = parseHostAddr(a.Host)) {
      const Route* rt = VirtualRoute(o, a.GatewayDevice, [&](const Route& x) { return x.CIDR.Contains(*ip); });
      if (rt) r.virtual_ = translate(*ip, rt->CIDR, rt->Virtual).ToString();
    }
  }
  r.ports.reserve(a.Ports.size());
  for (const AppPort& p : a.Ports) r.ports.push_back(controlproto::ResourcePort{p.Proto, p.First, p.Last, p.Mode});
  for (const auto& [id, dom] : o.domains()) {
    if (dom.AppID == a.ID && (!dom.External || dom.Verified)) r.names.push_back(dom.FQDN);
  }
  std::sort(r.names.begin(), r.names.end());
  r.names.erase(std::unique(r.names.begin(), r.names.end()), r.names.end());
}

}  // namespace

void noteStates(const OrgState& o, Access& acc, const AccessRule& r, bool active, TimePoint now) {
  if (r.Path == "external_only") return;
  if (r.ValidUntil && !(*r.ValidUntil > now)) return;
  std::string_view base;
  if (r.NeedsApproval && !r.Approved) {
    base = "pending";
  } else if (!active) {
    base = "scheduled";
  }
  if (r.ValidUntil) acc.at(*r.ValidUntil, now);
  auto app_idx = o.apps().Index(r.AppID);
  if (!app_idx) return;
  const App* app = &o.apps().At(*app_idx).second;
  const DeviceCheck* check = r.DeviceCheckID.empty() ? nullptr : o.device_checks().Find(r.DeviceCheckID);
  for (DevIdx di : devicesOf(o, r.Subject)) {
    const Device& d = o.DeviceAt(di);
    if (!o.usable(di, now)) continue;
    ResState note;
    note.state = base;
    if (!d.WireGuard.empty() && !wireGuardReach(o, *app)) note.state = "unavailable";
    if (note.state.empty()) {
      if (conditionsMet(o, d, r.DeviceCheckID, o.device_checks(), r.MaxSessionAge, now, acc)) {
        note.state = "granted";
        note.internet = r.Internet;
      } else {
        note.state = "blocked";
        if (check && !Satisfied(*check, d)) note.check = check->Name;
      }
    }
    auto [it, fresh] = acc.res[di].try_emplace(*app_idx, note);
    if (fresh) continue;
    ResState& kept = it->second;
    if (StateRank(note.state) < StateRank(kept.state)) {
      kept = std::move(note);
    } else if (note.state == kept.state && InternetRank(note.internet) < InternetRank(kept.internet)) {
      kept.internet = std::move(note.internet);
    }
  }
}

std::vector<controlproto::Resource> resourcesOf(const OrgState& o, const Device& d, const Access& acc) {
  std::vector<controlproto::Resource> out;
  auto self = o.DeviceIndex(d.ID);
  if (!self || *self >= acc.res.size()) return out;
  const bool wg = !d.WireGuard.empty();
  for (const auto& [app_idx, note] : acc.res[*self]) {
    const App* app = &o.apps().At(app_idx).second;
    controlproto::Resource r;
    r.id = app->ID;
    r.name = app->Name;
    r.kind = std::string(AppKindText(app->Kind));
    r.description = app->Description;
    r.icon = app->Icon;
    r.state = note.state;
    r.deviceCheck = note.check;
    if (note.state == "granted") {
      Reach(o, r, *app);
      if (wg) {
        if (std::optional<Addr> v = wireGuardVirtual(o, *app)) r.virtual_ = v->ToString();
      }
      if (std::optional<Addr> v = localAddr(o, &d, app, acc)) r.virtual_ = v->ToString();
      if (app->Kind == AppKind::kInternet && app->Patterns.empty()) {
        r.internet = note.internet.empty() ? "optional" : note.internet;
      }
    }
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const controlproto::Resource& a, const controlproto::Resource& b) {
    return std::tie(a.name, a.id) < std::tie(b.name, b.id);
  });
  return out;
}

bool exitOnline(const OrgState& o, const Device& x) {
  if (x.Kind == DeviceKind::kExternalExit) {
    const ExternalExit* e = o.external_exits().Find(x.ID);
    const Device* gw = e ? o.FindDevice(e->Gateway) : nullptr;
    return gw && gw->Online;
  }
  return x.Online;
}

namespace {

// Whether some device has an approved route to the app, and whether one of
// those devices is online.
struct Routing {
  bool routed = false;
  bool online = false;
};

Routing routing(const OrgState& o, const App& a) {
  std::optional<Addr> ip = a.Kind == AppKind::kApp ? parseHostAddr(a.Host) : std::nullopt;
  const bool by_name = a.Kind == AppKind::kApp && !ip && named(o, &a);
  Routing out;
  for (DevIdx i : o.route_devices()) {
    for (const Route& r : o.RoutesOf(i)) {
      if (!r.Approved) continue;
      if (a.Kind == AppKind::kSubnet ? covers(r.CIDR, a.CIDR) : (ip ? r.CIDR.Contains(*ip) : by_name)) {
        out.routed = true;
        out.online = out.online || o.DeviceAt(i).Online;
        break;
      }
    }
    if (out.online) break;
  }
  return out;
}

}  // namespace

bool routed(const OrgState& o, const App& a) { return routing(o, a).routed; }

std::string unavailable(const OrgState& o, const App& a, TimePoint now) {
  if (a.Kind == AppKind::kInternet) {
    const Device* x = o.FindDevice(a.GatewayDevice);
    if (x && o.usable(*x, now) && IsExit(o, *x, now) && exitOnline(o, *x)) return "";
    return "exit_unavailable";
  }
  std::vector<DevIdx> t = targets(o, a, now);
  if (!t.empty()) {
    for (DevIdx i : t)
      if (o.DeviceAt(i).Online) return "";
    return a.HostDevice.empty() ? "gateway_offline" : "host_offline";
  }
  if (!a.HostDevice.empty()) return "host_offline";
  // No gateway carries it. "gateway_offline" only when the gateways that
  // would are all offline: an online one that does not carry it (it lacks
  // the capability the resource needs, or serves another network) leaves
  // the resource without a route.
  if (a.Container) {
    const Device* gw = o.FindDevice(a.GatewayDevice);
    return gw && gw->Online ? "no_route" : "gateway_offline";
  }
  const Routing r = routing(o, a);
  return r.routed && !r.online ? "gateway_offline" : "no_route";
}

std::map<std::string, std::string> Availability(const OrgState& o, TimePoint now) {
  std::map<std::string, std::string> out;
  for (const auto& [id, app] : o.apps()) {
    std::string why = unavailable(o, app, now);
    if (!why.empty()) out.emplace(id, std::move(why));
  }
  return out;
}

}  // namespace kestramar::policy
