// Resources reached by name, local sites and the addresses still missing.

#include <algorithm>
#include <set>

#include "internal/policy/compiler.h"

namespace kestramar::policy {

std::optional<Addr> parseHostAddr(std::string_view text) {
  std::size_t pct = text.find('%');
  bool zoned = pct != std::string_view::npos;
  if (zoned) {
    if (pct + 1 == text.size()) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto a = Addr::Parse(text);
  if (!a || (zoned && !a->Is6())) return std::nullopt;
  return *a;
}

// True when the host text is not an address and only a gateway reaches the resource; an empty
// gateway or a set host device rules it out.
bool hostname(const App* a) {
  return a && a->Kind == AppKind::kApp && a->HostDevice.empty() && !a->GatewayDevice.empty() &&
         !parseHostAddr(a->Host);
}

std::string_view nameCap(const App& a) { return a.Container ? "docker" : "jump_names"; }

// Adds to hostname() that the gateway exists in `o` and has the capability for this kind of
// resource, so `o` must be the organisation that holds the gateway.
bool named(const OrgState& o, const App* a) {
  if (!hostname(a)) return false;
  const Device* gw = o.FindDevice(a->GatewayDevice);
  return gw && HasCapability(*gw, nameCap(*a));
}

// The gateway is looked up in the destination's organisation. A share flow never falls back to the
// address table: without a valid virtual_ it has no address.
std::optional<Addr> namedAddr(const OrgState& o, const Flow& f) {
  if (!named(orgOf(o, f.dst), f.app)) return std::nullopt;
  if (f.share) {
    if (f.virtual_.IsValid()) return f.virtual_;
    return std::nullopt;
  }
  if (const Addr* a = o.app_addrs().Find(f.app->ID)) return *a;
  return std::nullopt;
}

std::optional<controlproto::Translation> localSite(const OrgState& o, const Device* d, const App* a,
                                                   const LocalUse& u) {
  if (!d || !a || a->Kind != AppKind::kApp) return std::nullopt;
  if (!HasCapability(*d, "jump") || !HasCapability(*d, "local_sites")) return std::nullopt;
  // A use with `all` set but no sidecar is enough only for a container.
  if (!a->Container && u.sidecar.empty()) return std::nullopt;
  controlproto::Translation t;
  if (!a->HostDevice.empty()) {
    if (a->HostDevice != d->ID) return std::nullopt;
    // Takes the first IPv4 address even when an IPv6 one is listed before it.
    auto v4 = std::find_if(d->Addrs.begin(), d->Addrs.end(), [](const Addr& x) { return x.Is4(); });
    if (v4 == d->Addrs.end()) return std::nullopt;
    t.real = Host32(*v4);
    return t;
  }
  if (named(o, a)) {
    // A container's name is served only by its own gateway; other names by any device that passed
    // the checks above.
    if (a->Container && a->GatewayDevice != d->ID) return std::nullopt;
    t.host = a->Host;
    t.container = a->Container;
    t.network = a->Network;
    return t;
  }
  std::optional<Addr> host = parseHostAddr(a->Host);
  if (host && host->Is4()) {
    t.real = Host32(*host);
    return t;
  }
  return std::nullopt;
}

// Needs a recorded use of this resource on this device, and runs localSite again on that use
// before reading the address table.
std::optional<Addr> localAddr(const OrgState& o, const Device* d, const App* a, const Access& acc) {
  if (!d || !a) return std::nullopt;
  auto di = o.DeviceIndex(d->ID);
  auto ai = o.apps().Index(a->ID);
  if (!di || !ai) return std::nullopt;
  auto dev = acc.local.find(*di);
  if (dev == acc.local.end()) return std::nullopt;
  auto use = dev->second.find(*ai);
  if (use == dev->second.end()) return std::nullopt;
  if (!localSite(o, d, a, use->second)) return std::nullopt;
  if (const Addr* v = o.local_app_addrs().Find(a->ID)) return *v;
  return std::nullopt;
}

void namedNeeds(const OrgState& o, Access& acc) {
  const std::string& g = o.org().ID;
  std::set<const App*> met;
  for (const Flow& f : acc.flows) {
    if (f.share || !f.app || !named(o, f.app)) continue;
    // Several flows can lead to one resource; the set keeps it to one need in this loop.
    if (!met.insert(f.app).second) continue;
    if (!o.app_addrs().Find(f.app->ID)) acc.appNeed.push_back(AppNeed{g, g, f.app->ID, false});
  }
  for (const auto& [di, uses] : acc.local) {
    const Device* d = &o.DeviceAt(di);
    for (const auto& [ai, u] : uses) {
      const App* a = &o.apps().At(ai).second;
      if (localSite(o, d, a, u) && !o.local_app_addrs().Find(a->ID)) {
        acc.needApp(AppNeed{g, g, a->ID, true});
      }
    }
  }
}

}  // namespace kestramar::policy
