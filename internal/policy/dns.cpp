// Mesh DNS verdicts: internal domains, device names in the zones, public
// domains the device may use, personal rules, filter lists and exit mapping,
// and the inputs of a node's DNS view.

#include "internal/policy/dns.h"

#include <algorithm>

#include "internal/policy/compiler.h"
#include "internal/policy/exits.h"
#include "internal/policy/tables.h"
#include "internal/policy/wireguard.h"

namespace kestramar::policy {
namespace {

// Settles how one device sees one DNS name by asking its sources in a fixed order: internal
// domains and zone names, verified external domains, personal rules and filter lists, then exit
// routes; what none of them claims is forwarded. Resolve takes one Access for the given moment and
// passes it down, so its steps judge by the same flows and local uses. Within Resolve, Authorized
// gates RecordsFor, whereas appRecords leaves that check to its caller. Matching compares bytes,
// so resolveInternal and blocked need an already normalised name, while Resolve and MatchRule
// normalise it themselves.
template <class V, class X>
bool Contains(const std::vector<V>& v, const X& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

Verdict Nx() { return Verdict{VerdictKind::NXDomain, {}, {}, {}}; }
Verdict Records(std::vector<Addr> addrs) { return Verdict{VerdictKind::Answer, std::move(addrs), {}, {}}; }
Verdict Alias(std::string target) { return Verdict{VerdictKind::Answer, {}, std::move(target), {}}; }

// The domain with exactly this (normalised) name; names are unique in an
// organisation.
const Domain* ByFQDN(const OrgState& o, std::string_view name) {
  const auto& index = o.tables().domains_by_fqdn;
  // The binary search relies on the index being sorted by name. It lands on the first entry not
  // less than the name, so the equality test afterwards tells a hit from the next larger
  // neighbour.
  auto it = std::lower_bound(index.begin(), index.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  return it != index.end() && it->first == name ? it->second : nullptr;
}

// A name normalised as NormalizeName does, kept on the stack when it is
// plain ASCII and short enough for any DNS name (the common case), so that
// a verdict builds no string.
class Normalised {
 public:
  explicit Normalised(std::string_view name) {
    bool ascii = name.size() <= sizeof buf_;
    for (std::size_t i = 0; ascii && i < name.size(); ++i) {
      const char c = name[i];
      // A byte outside ASCII ends the loop with buf_ partly filled; the other branch then starts
      // again from the original name.
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      else buf_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    if (ascii) {
      std::size_t n = name.size();
      // Drops one trailing dot only: "Host.Corp." becomes "host.corp", "a.." becomes "a." and "."
      // becomes empty. The check on n keeps an empty name from reading before the buffer.
      if (n > 0 && buf_[n - 1] == '.') --n;
      view_ = std::string_view(buf_, n);
    } else {
      heap_ = NormalizeName(name);
      view_ = heap_;
    }
  }
  // A copy's view_ would still point into the buffer or string of the object it was copied from.
  Normalised(const Normalised&) = delete;
  Normalised& operator=(const Normalised&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[256];
  std::string heap_;
  std::string_view view_;
};

// `name` ends with "." + suffix.
bool Below(std::string_view name, std::string_view suffix) {
  // The strict size test excludes the suffix itself and keeps the index from wrapping. For
  // "eu.corp.test" (12) and "corp.test" (9) the index is 2, the dot; for "mycorp.test" it is 1, a
  // "y", so that name is not below.
  return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

// The longest zone that the name equals or lies below. Zones may nest
// ("corp.test" and "eu.corp.test"); the most specific one decides.
const std::string* ZoneOf(const OrgState& o, std::string_view name) {
  const std::string* best = nullptr;
  for (const std::string& z : o.zones()) {
    if ((name == z || Below(name, z)) && (!best || z.size() > best->size())) best = &z;
  }
  return best;
}

// The device shares a flow with the device at index `other`. Both devices'
// lists hold every flow between them, so the shorter one is searched (a
// busy client has far more flows than most of its peers).
bool IsPeer(DevIdx self, DevIdx other, const Access& acc) {
  std::span<const std::uint32_t> mine = acc.FlowsOf(0, self);
  std::span<const std::uint32_t> theirs = acc.FlowsOf(0, other);
  const DevIdx from = theirs.size() < mine.size() ? other : self;
  const DevIdx to = from == self ? other : self;
  for (std::uint32_t fi : from == self ? mine : theirs) {
    const Flow& f = acc.flows[fi];
    // Direction does not matter: whichever end is not `from` is the far one, so a flow started by
    // either device makes them peers.
    const End& far = f.src.is(from) ? f.dst : f.src;
    if (far.is(to)) return true;
  }
  return false;
}

// Declared ahead because Internal calls both, and their definitions come later in the file.
bool Authorized(const OrgState& o, DevIdx self, const Domain& dom, const Access& acc);
Verdict RecordsFor(const OrgState& o, DevIdx self, const Device& d, const Domain& dom, const Access& acc,
                   TimePoint now);

InternalVerdict Internal(const OrgState& o, DevIdx self, const Device& d, std::string_view name,
                         const Domain* dom, const Access& acc, TimePoint now) {
  // An internal domain is decided here even when the device may not use it, so an unauthorised
  // name ends as NXDomain and is never forwarded. An external domain goes on to the zone check,
  // and inside a zone it is treated like any other zone name.
  if (dom && !dom->External) {
    return {Authorized(o, self, *dom, acc) ? RecordsFor(o, self, d, *dom, acc, now) : Nx(), true};
  }
  const std::string* zone = ZoneOf(o, name);
  if (!zone) return {};
  // The zone's own name exists but has no addresses, hence an empty answer and not NXDomain.
  if (name == *zone) return {Records({}), true};
  // Cuts off the zone and the dot before it: "laptop.corp.test" in "corp.test" keeps 16 - 9 - 1 =
  // 6 characters, "laptop".
  std::string_view label = name.substr(0, name.size() - zone->size() - 1);
  if (label.empty() || label.find('.') != std::string_view::npos) return {Nx(), true};
  // The devices of that name, by index (as a scan in index order would meet
  // them); the first visible one answers.
  const auto& index = o.tables().devices_by_name;
  auto it = std::lower_bound(index.begin(), index.end(), label,
                             [](const auto& e, std::string_view l) { return e.first < l; });
  for (; it != index.end() && it->first == label; ++it) {
    const DevIdx i = it->second;
    // A device sees its own name without any flow; another device must be usable now and share a
    // flow with it. An invisible device gives the same NXDomain as a name that does not exist.
    bool visible = i == self || (o.usable(i, now) && IsPeer(self, i, acc));
    if (visible) return {Records(o.DeviceAt(i).Addrs), true};
  }
  return {Nx(), true};
}

bool MatchNormalised(std::string_view pattern, std::string_view name) {
  if (pattern.size() >= 2 && pattern.starts_with("*.")) return Below(name, pattern.substr(2));
  return name == pattern || Below(name, pattern);
}

// Whether some domain pattern of the internet resources the device may use
// matches the normalised name as an exit's domain route would. Building the
// routes costs far more than this, and most forwarded names match none.
bool MayMapThroughExit(const Access& acc, DevIdx self, std::string_view name) {
  // A device index past the end of the table has no internet use to match.
  if (self >= acc.internet.size()) return false;
  // What MatchPattern would compare: the name normalised once more, which
  // for a normalised name only drops one more trailing dot.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  for (const InternetUse& u : acc.internet[self]) {
    for (const std::string& p : u.app->Patterns) {
      if (p.size() >= 2 && p.starts_with("*.")) {
        // Keeps the dot of the pattern, so "*.x.test" compares the ending ".x.test" and does not
        // match "x.test". Unlike in MatchNormalised, a pattern without the star matches only the
        // exact name.
        if (name.ends_with(std::string_view(p).substr(1))) return true;
      } else if (name == p) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Verdict Resolve(const OrgState& o, std::string_view device_id, std::string_view name, TimePoint now,
                bool skip_exit_mapping, Filters* filters) {
  const Normalised normalised(name);
  const std::string_view n = normalised.view();
  std::optional<DevIdx> self = o.DeviceIndex(device_id);
  // An unknown device, like an unusable one below, gets NXDomain for every name; nothing is
  // forwarded for it.
  if (!self) return Nx();
  const Device* d = &o.DeviceAt(*self);
  if (!o.usable(*self, now)) return Nx();
  // Holding the pointer in a local keeps the Access alive while references to it are passed down.
  std::shared_ptr<Access> acc = o.accessAt(now);
  const Domain* dom = ByFQDN(o, n);
  InternalVerdict in = Internal(o, *self, *d, n, dom, *acc, now);
  // Internal names leave before the filters are asked, so neither a personal rule nor a filter
  // list can block them.
  if (in.decided) return std::move(in.verdict);
  // Without authorisation an external domain is not refused, as an internal one is, but continues
  // as an ordinary public name through filters and exits.
  if (dom && dom->External && dom->Verified && Authorized(o, *self, *dom, *acc)) {
    return RecordsFor(o, *self, *d, *dom, *acc, now);
  }
  // Runs before the exit mapping, so a blocked name is never mapped.
  if (blocked(o, *d, n, filters)) return Verdict{VerdictKind::Blocked, {}, {}, {}};
  // The cheap test only saves building the routes; RouteFor still decides, and a name it does not
  // match is forwarded.
  if (!skip_exit_mapping && MayMapThroughExit(*acc, *self, n)) {
    std::vector<controlproto::DomainRoute> routes = domainRoutes(o, *self, *acc);
    if (const controlproto::DomainRoute* r = RouteFor(routes, n)) {
      return Verdict{VerdictKind::ExitMapping, {}, {}, r->id};
    }
  }
  return Verdict{};
}

InternalVerdict resolveInternal(const OrgState& o, const Device& d, std::string_view name,
                                const Access& acc, TimePoint now) {
  auto self = o.DeviceIndex(d.ID);
  if (!self) return {Nx(), true};
  return Internal(o, *self, d, name, ByFQDN(o, name), acc, now);
}

bool domainAuthorized(const OrgState& o, const Device& d, const Domain& dom, const Access& acc) {
  auto self = o.DeviceIndex(d.ID);
  return self && Authorized(o, *self, dom, acc);
}

Verdict appRecords(const OrgState& o, const Device& d, const Domain& dom, const Access& acc,
                   TimePoint now) {
  auto self = o.DeviceIndex(d.ID);
  if (!self) return Nx();
  return RecordsFor(o, *self, d, dom, acc, now);
}

namespace {

bool Authorized(const OrgState& o, DevIdx self, const Domain& dom, const Access& acc) {
  if (auto it = acc.local.find(self); it != acc.local.end()) {
    if (auto ai = o.apps().Index(dom.AppID)) {
      if (auto u = it->second.find(*ai); u != it->second.end()) {
        if (u->second.all || Contains(u->second.domains, dom.ID)) return true;
      }
    }
  }
  for (std::uint32_t fi : acc.FlowsOf(0, self)) {
    const Flow& f = acc.flows[fi];
    // Only a flow that the device itself starts towards the domain's app counts; being the
    // destination of a flow authorises nothing.
    if (!f.src.is(self) || !f.app || !f.dst.local() || f.app->ID != dom.AppID) continue;
    // A flow without a domain list covers all domains of its app.
    if (f.domains.empty() || Contains(f.domains, dom.ID)) return true;
  }
  return false;
}

// The first case that fits decides, so the order matters: use on the device itself, a host device,
// a named app, a container, a WireGuard device, and last the app's plain host. Where no address
// can be given the answer is mostly empty and not NXDomain, because the domain exists for this
// device.
Verdict RecordsFor(const OrgState& o, DevIdx self, const Device& d, const Domain& dom, const Access& acc,
                   TimePoint now) {
  auto ai = o.apps().Index(dom.AppID);
  if (!ai) return Nx();
  const App* app = &o.apps().At(*ai).second;
  // The device reaches the resource on itself.
  const LocalUse* use = nullptr;
  if (auto it = acc.local.find(self); it != acc.local.end()) {
    if (auto u = it->second.find(*ai); u != it->second.end()) use = &u->second;
  }
  if (use) {
    std::optional<Addr> local = localAddr(o, &d, app, acc);
    if (local && (app->Container || Contains(use->sidecar, dom.ID))) return Records({*local});
    // When a host device is set, local use without a local address falls through to the host
    // device case below.
    if (app->HostDevice.empty()) {
      if (app->Container) return Records({});
      if (std::optional<Addr> host = parseHostAddr(app->Host)) return Records({*host});
      // A host that does not parse as an address is taken as a name and returned as an alias.
      return Alias(app->Host);
    }
  }
  if (!app->HostDevice.empty()) {
    const Device* h = o.FindDevice(app->HostDevice);
    if (h && o.usable(*h, now) && !h->Addrs.empty()) return Records(h->Addrs);
    return Records({});
  }
  if (named(o, app)) {
    const Addr* a = o.app_addrs().Find(app->ID);
    return a ? Records({*a}) : Records({});
  }
  if (app->Container) return Records({});
  // A WireGuard device gets the virtual address or an empty answer; it never reaches the collision
  // handling below.
  if (!d.WireGuard.empty()) {
    std::optional<Addr> v = wireGuardVirtual(o, *app);
    return v ? Records({*v}) : Records({});
  }
  std::optional<Addr> host = parseHostAddr(app->Host);
  if (!host) return Alias(app->Host);
  // A host inside a subnet that collides with the device's own networks is
  // answered under the subnet's virtual prefix.
  for (DevIdx i : o.route_devices()) {
    for (const Route& r : o.RoutesOf(i)) {
      if (!r.Approved || !r.Virtual.IsValid() || !r.CIDR.Contains(*host)) continue;
      if (std::none_of(d.Collisions.begin(), d.Collisions.end(),
                       [&](const Prefix& c) { return c.Overlaps(r.CIDR); })) {
        continue;
      }
      Addr t = translateAddr(*host, r.CIDR, r.Virtual);
      // A failed translation moves on to the next route; if none succeeds, the real address is
      // returned.
      if (t.IsValid()) return Records({t});
    }
  }
  return Records({*host});
}

}  // namespace

Addr translateAddr(const Addr& a, const Prefix& real, const Prefix& virt) {
  // Equal lengths are required because the host bits are carried over unchanged. Whether the
  // address lies in the real prefix is not tested here; RecordsFor checks that before calling.
  if (!a.Is4() || !virt.IsValid() || !virt.addr().Is4() || !real.IsValid() || real.bits() != virt.bits()) {
    return Addr();
  }
  const std::uint32_t n = static_cast<std::uint32_t>(virt.bits());
  auto to_int = [](const Addr& x) {
    auto b = x.As4();
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  };
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For length 24
  // the mask is 0xFFFFFF00, so the top three bytes come from the virtual prefix and the last from
  // the address.
  const std::uint32_t mask = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
  return Addr::V4((to_int(virt.addr()) & mask) | (to_int(a) & ~mask));
}

std::vector<std::string> viewDomains(const OrgState& o, const Device& d, const Access& acc) {
  std::vector<std::string> out;
  for (const auto& [id, dom] : o.domains()) {
    if (dom.External && !dom.Verified) continue;
    if (inZone(o, dom.FQDN)) continue;
    if (domainAuthorized(o, d, dom, acc)) out.push_back(dom.FQDN);
  }
  if (!o.tunnel_host().empty() && IdPTunnel(d)) out.push_back(o.tunnel_host());
  std::sort(out.begin(), out.end());
  // Removes only adjacent repeats, so the sort must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool inZone(const OrgState& o, std::string_view name) {
  return std::any_of(o.zones().begin(), o.zones().end(),
                     [&](const std::string& z) { return name == z || Below(name, z); });
}

bool ruleCovers(const OrgState& o, std::string_view scope, std::string_view team_id,
                std::string_view user_id, const Device& d) {
  if (scope == "org") return true;
  if (scope == "team") {
    // A team scope without a team covers nobody, and no Subject with an empty team reaches covers.
    if (team_id.empty()) return false;
    auto i = o.DeviceIndex(d.ID);
    Subject s;
    s.TeamID = std::string(team_id);
    return i && covers(o, *i, s);
  }
  // The owner test keeps a device without an owner from matching an empty user id.
  if (scope == "user") return !d.OwnerUserID.empty() && d.OwnerUserID == user_id;
  return false;
}

bool filtered(const OrgState& o, const Device& d) {
  if (!d.OwnerUserID.empty()) {
    const std::vector<DNSRule>* rules = o.dns_rules().Find(d.OwnerUserID);
    if (rules && !rules->empty()) return true;
  }
  return std::any_of(o.subscriptions().begin(), o.subscriptions().end(), [&](const Subscription& s) {
    return ruleCovers(o, s.Scope, s.TeamID, s.UserID, d);
  });
}

bool blocked(const OrgState& o, const Device& d, std::string_view name, Filters* filters) {
  if (!d.OwnerUserID.empty()) {
    if (const std::vector<DNSRule>* rules = o.dns_rules().Find(d.OwnerUserID)) {
      bool block = false;
      for (const DNSRule& r : *rules) {
        if (!MatchNormalised(r.Pattern, name)) continue;
        // An allowing rule wins wherever it stands, so a blocking match only sets the flag and the
        // loop goes on. With a block on "ads.test" and an allow on "ok.ads.test", the name
        // "ok.ads.test" matches both and passes. This return also skips the filter lists.
        if (r.Allow) return false;
        block = true;
      }
      if (block) return true;
    }
  }
  if (!filters) return false;
  bool block = false;
  for (const Subscription& s : o.subscriptions()) {
    if (!ruleCovers(o, s.Scope, s.TeamID, s.UserID, d)) continue;
    FilterVerdict v = filters->Verdict(s.ListID, name);
    // Lists follow the same principle: one covering list that allows the name overrules others
    // that block it, whatever their order.
    if (v.allowed) return false;
    block = block || v.blocked;
  }
  return block;
}

std::vector<std::string> SubscribedLists(const OrgState& o, const Device& d) {
  std::vector<std::string> out;
  for (const Subscription& s : o.subscriptions())
    if (ruleCovers(o, s.Scope, s.TeamID, s.UserID, d)) out.push_back(s.ListID);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool MatchRule(std::string_view pattern, std::string_view name) {
  return MatchNormalised(pattern, NormalizeName(name));
}

}  // namespace kestramar::policy
