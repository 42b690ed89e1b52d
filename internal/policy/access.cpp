// The access computation: which device may reach which, for which resource
// and on which ports, at one moment.

#include "internal/policy/access.h"

#include <algorithm>

#include "internal/policy/compiler.h"
#include "internal/policy/posture.h"

namespace kestramar::policy {
namespace {

// Turns the rules, shares and device states of one organisation into a list of flows for a single
// moment. computeAccess drives the work: for each active rule or share it resolves the subject to
// source devices and the app to target devices, then adds one flow per pair that passes the
// checks. Builders share one Access record, which also collects missing addresses and, through
// at(), the earliest later moment noted as able to change the answer. Slot 0 stands for the own
// organisation and slot n + 1 for partner n. index() has to run after the last add(), because
// per-device lookup relies on positions in the finished flow list.
const std::vector<Addr> kNoAddrs;

bool IsSSHPort(const AppPort& p) { return p.Mode == "ssh"; }

std::vector<AppPort> WithoutSSH(std::vector<AppPort> ports) {
  std::erase_if(ports, IsSSHPort);
  return ports;
}

}  // namespace

// --- The access record.

void Access::at(TimePoint t, TimePoint now_) {
  // Keeps the earliest moment strictly after now and drops the rest. With now at 10, calls with
  // 30, 20 and 5 leave 20.
  if (t > now_ && (!next || t < *next)) next = t;
}

void Access::add(Flow f) { flows.push_back(std::move(f)); }

// Files flow positions by device with a counting sort, one table per slot. Each flow end must have
// a slot below device_counts.size() and an index below that slot's count, since neither is checked
// here. One flow from device 0 to device 1 of two gives counts [0,1,1], sums [0,1,2] and the list
// [0,0], so each device owns one entry.
void Access::index(const std::vector<std::size_t>& device_counts) {
  byDev.assign(device_counts.size(), {});
  for (std::size_t slot = 0; slot < device_counts.size(); ++slot) {
    byDev[slot].start.assign(device_counts[slot] + 1, 0);
  }
  // Counts per device, then their running sums, then the indices in order.
  auto each_end = [&](auto&& visit) {
    for (std::uint32_t fi = 0; fi < flows.size(); ++fi) {
      const Flow& f = flows[fi];
      visit(f.src, fi);
      // A flow whose two ends are the same device is filed once, so a lookup doesn't return it
      // twice.
      if (f.dst != f.src) visit(f.dst, fi);
    }
  };
  // Counting at idx + 1 makes start[idx], after the running sum, the place where that device's
  // entries begin.
  each_end([&](const End& e, std::uint32_t) { ++byDev[e.slot].start[e.idx + 1]; });
  std::vector<std::vector<std::uint32_t>> next(byDev.size());
  for (std::size_t slot = 0; slot < byDev.size(); ++slot) {
    auto& start = byDev[slot].start;
    for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    byDev[slot].flows.resize(start.back());
    // The write positions are a copy, because start itself must stay unchanged for FlowsOf. The
    // final entry is the total and belongs to no device.
    next[slot].assign(start.begin(), start.end() - 1);
  }
  each_end([&](const End& e, std::uint32_t fi) { byDev[e.slot].flows[next[e.slot][e.idx]++] = fi; });
}

// Merges repeated grants for the same device and app. A null domain_ids sets the unrestricted
// mark, which later calls never clear, while an empty list adds nothing. Duplicate ids are kept.
void Access::addLocal(DevIdx device, AppIdx app, const std::vector<std::string>* domain_ids,
                      const std::vector<std::string>& sidecar_ids) {
  LocalUse& u = local[device][app];
  if (!domain_ids) {
    u.all = true;
  } else {
    u.domains.insert(u.domains.end(), domain_ids->begin(), domain_ids->end());
  }
  u.sidecar.insert(u.sidecar.end(), sidecar_ids.begin(), sidecar_ids.end());
}

// Records a need once, as several sources and targets can ask for the same app address.
void Access::needApp(AppNeed need) {
  if (std::find(appNeed.begin(), appNeed.end(), need) == appNeed.end()) {
    appNeed.push_back(std::move(need));
  }
}

// Returns an empty span for an unknown slot or index, and also before index() has run. The span
// points into this record, so another index() call invalidates it.
std::span<const std::uint32_t> Access::FlowsOf(std::uint16_t slot, DevIdx idx) const {
  if (slot >= byDev.size() || idx + 1 >= byDev[slot].start.size()) return {};
  const DeviceFlows& d = byDev[slot];
  return std::span<const std::uint32_t>(d.flows).subspan(d.start[idx], d.start[idx + 1] - d.start[idx]);
}

// --- Helpers of the flow builders.

End endOf(const OrgState& o, const OrgState& s, DevIdx idx) {
  // Own devices are recognised by the object's address, not by organisation ID, so the caller must
  // pass o itself for a local end. A partner at position 2 gets slot 3.
  End e;
  e.idx = idx;
  if (&s != &o) e.slot = static_cast<std::uint16_t>(o.PartnerIndex(s.org().ID) + 1);
  return e;
}

// Reverses the slot numbering of endOf. The partner entry is dereferenced unchecked, so the end
// must come from a partner whose state is present.
const OrgState& orgOf(const OrgState& s, const End& e) {
  return e.local() ? s : *s.partners()[e.slot - 1].second;
}

const Device& deviceOf(const OrgState& s, const End& e) { return orgOf(s, e).DeviceAt(e.idx); }

// The window includes its start and excludes its end: a rule is active at ValidFrom and inactive
// at ValidUntil. Whichever boundary comes next is noted in acc, except for rules already refused
// on path or approval.
bool ruleActive(const OrgState&, const AccessRule& r, TimePoint now, Access& acc) {
  if (r.Path != "any" && r.Path != "internal_only" && r.Path != "domains") return false;
  if (r.NeedsApproval && !r.Approved) return false;
  if (r.ValidFrom > now) {
    acc.at(r.ValidFrom, now);
    return false;
  }
  if (r.ValidUntil) {
    if (!(*r.ValidUntil > now)) return false;
    acc.at(*r.ValidUntil, now);
  }
  return true;
}

// The checks are passed apart from the organisation because a share uses the source's checks on a
// device and user of the target. A session age of zero or less means no limit. With a login at
// 08:00 and a limit of 8 hours, the device passes until just before 16:00, and 16:00 is noted as a
// change.
bool conditionsMet(const OrgState& o, const Device& d, std::string_view check_id,
                   const IdMap<DeviceCheck>& checks, Duration max_session_age, TimePoint now,
                   Access& acc) {
  if (!check_id.empty()) {
    const DeviceCheck* c = checks.Find(check_id);
    // A check id that can't be found refuses the device instead of being ignored.
    if (!c || !Satisfied(*c, d)) return false;
  }
  if (max_session_age <= Duration::zero()) return true;
  if (d.OwnerUserID.empty()) return false;
  const User* u = o.FindUser(d.OwnerUserID);
  if (!u || !u->LastLogin) return false;
  TimePoint until = *u->LastLogin + std::chrono::duration_cast<TimePoint::duration>(max_session_age);
  if (until > now) {
    acc.at(until, now);
    return true;
  }
  return false;
}

// The first filled field decides, in the order user, device, team, role, and later ones are
// ignored. A subject with no field set covers nothing. devicesOf uses the same order, and the two
// must stay in step.
bool covers(const OrgState& o, DevIdx i, const Subject& s) {
  const Device& d = o.DeviceAt(i);
  if (!s.UserID.empty()) return d.OwnerUserID == s.UserID;
  if (!s.DeviceID.empty()) return d.ID == s.DeviceID;
  if (!s.TeamID.empty() || !s.RoleID.empty()) {
    if (d.OwnerUserID.empty()) return false;
    for (const Membership& m : o.OwnerMemberships(i)) {
      if (!s.TeamID.empty() ? m.TeamID == s.TeamID : m.RoleID == s.RoleID) return true;
    }
  }
  return false;
}

std::vector<DevIdx> devicesOf(const OrgState& o, const Subject& s) {
  if (!s.UserID.empty()) return o.DevicesOfUser(s.UserID);
  if (!s.DeviceID.empty()) {
    if (auto i = o.DeviceIndex(s.DeviceID)) return {*i};
    return {};
  }
  if (!s.TeamID.empty()) return o.DevicesOfTeam(s.TeamID);
  if (!s.RoleID.empty()) return o.DevicesOfRole(s.RoleID);
  return {};
}

bool covers(const Prefix& outer, const Prefix& inner) {
  if (!inner.IsValid() || !outer.IsValid() || inner.bits() < outer.bits()) return false;
  return outer.Contains(inner.addr());
}

const std::vector<AppPort>& SubnetPorts() {
  static const std::vector<AppPort> kPorts = {
      AppPort{"", 6, 0, 65535, "raw"},
      AppPort{"", 17, 0, 65535, "raw"},
  };
  return kPorts;
}

// An empty id list means all ports of the app, while a list with only unknown ids yields none.
// Subnet apps ignore the list.
std::vector<AppPort> portsOf(const App& a, const std::vector<std::string>& ids) {
  if (a.Kind == AppKind::kSubnet) return SubnetPorts();
  if (ids.empty()) return a.Ports;
  std::vector<AppPort> out;
  for (const AppPort& p : a.Ports)
    if (std::find(ids.begin(), ids.end(), p.ID) != ids.end()) out.push_back(p);
  return out;
}

bool isSSH(const AppPort& p) { return IsSSHPort(p); }

// Narrows ports to those the domains are bound to and never adds one the caller left out. One
// valid domain without a port id opens the whole given list. Unknown domains and those of another
// app are skipped, so if nothing else remains the result is empty.
std::vector<AppPort> domainPorts(const OrgState& o, const App& a, const std::vector<AppPort>& ports,
                                 const std::vector<std::string>& domain_ids) {
  std::vector<std::string_view> port_ids;
  for (const std::string& id : domain_ids) {
    const Domain* dom = o.domains().Find(id);
    if (!dom || dom->AppID != a.ID) continue;
    if (dom->PortID.empty()) return ports;
    port_ids.push_back(dom->PortID);
  }
  std::vector<AppPort> out;
  for (const AppPort& p : ports)
    if (std::find(port_ids.begin(), port_ids.end(), p.ID) != port_ids.end()) out.push_back(p);
  return out;
}

bool JumpActive(const Device& d) { return HasCapability(d, "jump"); }

bool serves(const OrgState& o, const Device& d, const App& a) {
  const Device* gw = o.FindDevice(a.GatewayDevice);
  if (!gw) return false;
  if (!gw->NetworkID.empty()) return d.NetworkID == gw->NetworkID;
  // The owner must be non-empty, otherwise two devices without an owner would count as belonging
  // together.
  return d.NetworkID.empty() && !d.OwnerUserID.empty() && d.OwnerUserID == gw->OwnerUserID;
}

// Finds the devices that can deliver the app, trying the cases in order: host device, subnet,
// container, then a host behind a gateway. Each device appears at most once, since the route loops
// stop at the first match. An empty result means no flow can be built.
std::vector<DevIdx> targets(const OrgState& o, const App& a, TimePoint now) {
  std::vector<DevIdx> out;
  if (!a.HostDevice.empty()) {
    auto i = o.DeviceIndex(a.HostDevice);
    if (i && o.usable(*i, now)) out.push_back(*i);
    return out;
  }
  auto candidate = [&](DevIdx i) {
    const Device& d = o.DeviceAt(i);
    return o.usable(i, now) && JumpActive(d) && serves(o, d, a);
  };
  if (a.Kind == AppKind::kSubnet) {
    for (DevIdx i : o.route_devices()) {
      if (!candidate(i)) continue;
      for (const Route& r : o.RoutesOf(i)) {
        // The route must hold the app's whole range; a route to only part of it doesn't qualify.
        if (r.Approved && covers(r.CIDR, a.CIDR)) {
          out.push_back(i);
          break;
        }
      }
    }
    return out;
  }
  if (a.Container) {
    auto i = o.DeviceIndex(a.GatewayDevice);
    if (i) {
      const Device& gw = o.DeviceAt(*i);
      if (o.usable(*i, now) && JumpActive(gw) && named(o, &a)) out.push_back(*i);
    }
    return out;
  }
  std::optional<Addr> host = parseHostAddr(a.Host);
  auto gw_idx = o.DeviceIndex(a.GatewayDevice);
  std::vector<Prefix> gw_prefixes;
  if (!host && gw_idx) {
    for (const Route& r : o.RoutesOf(*gw_idx))
      if (r.Approved) gw_prefixes.push_back(r.CIDR);
  }
  bool by_name = named(o, &a);
  for (DevIdx i : o.route_devices()) {
    if (!candidate(i)) continue;
    if (by_name && !HasCapability(o.DeviceAt(i), "jump_names")) continue;
    for (const Route& r : o.RoutesOf(i)) {
      if (!r.Approved) continue;
      bool match;
      if (!host) {
        // Even the gateway itself gets here only with an approved route, because unapproved ones
        // are skipped above.
        match = (gw_idx && *gw_idx == i) ||
                std::find(gw_prefixes.begin(), gw_prefixes.end(), r.CIDR) != gw_prefixes.end();
      } else {
        match = r.CIDR.Contains(*host);
      }
      if (match) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

// Looks up the address an app has inside the given organisation: one table serves the own
// organisation, another, keyed by organisation, the partners. No value means none has been
// assigned yet.
std::optional<Addr> appAddrIn(const OrgState& o, std::string_view org_id, std::string_view app_id) {
  if (org_id == o.org().ID) {
    if (const Addr* a = o.foreign_app_addrs().Find(app_id)) return *a;
    return std::nullopt;
  }
  if (const IdMap<Addr>* m = o.app_addrs_abroad().Find(org_id)) {
    if (const Addr* a = m->Find(app_id)) return *a;
  }
  return std::nullopt;
}

// Gives the addresses by which a device is known inside organisation owner. At home these are its
// own addresses; elsewhere they come from the foreign or abroad tables. An empty span means none
// are known. The span borrows from the organisation state and must not outlive it.
std::span<const Addr> addrsIn(const OrgState& o, std::string_view owner, std::string_view device_org,
                              std::string_view device_id) {
  if (owner == device_org) {
    const OrgState* s = owner == o.org().ID ? &o : o.FindPartner(owner);
    const Device* d = s ? s->FindDevice(device_id) : nullptr;
    return d ? std::span<const Addr>(d->Addrs) : std::span<const Addr>(kNoAddrs);
  }
  if (owner == o.org().ID) {
    const auto* v = o.foreign_addrs().Find(device_id);
    return v ? std::span<const Addr>(*v) : std::span<const Addr>(kNoAddrs);
  }
  if (const auto* m = o.addrs_abroad().Find(owner)) {
    if (const auto* v = m->Find(device_id)) return *v;
  }
  return kNoAddrs;
}

std::span<const Addr> sourceAddrs(const OrgState& o, const End& e) {
  const Device& d = deviceOf(o, e);
  if (e.local()) return d.Addrs;
  return addrsIn(o, o.org().ID, orgOf(o, e).org().ID, d.ID);
}

// Two devices of different organisations need an address in each other's organisation. The loop
// goes on after the first miss so that both needs are recorded in one pass.
bool masqReady(const OrgState& o, Access& acc, const Device& d, const OrgState& ds, const Device& t,
               const OrgState& ts) {
  bool ok = true;
  AddrNeed first{ts.org().ID, ds.org().ID, d.ID};
  AddrNeed second{ds.org().ID, ts.org().ID, t.ID};
  for (AddrNeed* n : {&first, &second}) {
    if (addrsIn(o, n->Owner, n->DeviceOrg, n->DeviceID).empty()) {
      acc.needs.push_back(*n);
      ok = false;
    }
  }
  return ok;
}

// Gives devices of tgt access to an app of src; one of the two is o. SSH ports are removed first,
// so a share with only those yields nothing.
void shareFlows(const OrgState& o, Access& acc, const Share& sh, const OrgState& src,
                const OrgState& tgt, TimePoint now) {
  const App* app = src.FindApp(sh.AppID);
  if (!app || !src.org().Active || !tgt.org().Active) return;
  if (sh.ValidUntil) {
    if (!(*sh.ValidUntil > now)) return;
    acc.at(*sh.ValidUntil, now);
  }
  std::vector<AppPort> ports = WithoutSSH(portsOf(*app, sh.Ports));
  if (ports.empty()) return;
  std::vector<DevIdx> dests = targets(src, *app, now);
  if (!app->GatewayDevice.empty()) {
    std::optional<Addr> host = parseHostAddr(app->Host);
    // Behind a gateway, a literal host must not be IPv6, and any other host must pass named().
    if (host ? host->Is6() : !named(src, app)) return;
  }
  // Marks devices already handled, so one that matches two subjects of the share doesn't get its
  // flows twice.
  std::vector<bool> taken(tgt.DeviceCount(), false);
  for (const Subject& subject : sh.Subjects) {
    for (DevIdx di : devicesOf(tgt, subject)) {
      if (taken[di]) continue;
      const Device& d = tgt.DeviceAt(di);
      if (!tgt.usable(di, now) ||
          !conditionsMet(tgt, d, sh.DeviceCheckID, src.device_checks(), Duration::zero(), now, acc)) {
        continue;
      }
      taken[di] = true;
      Addr virt;
      if (!app->GatewayDevice.empty()) {
        std::optional<Addr> a = appAddrIn(o, tgt.org().ID, app->ID);
        if (!a) {
          // Without an address for the app in the target organisation no flow can be built, so the
          // need is recorded and the device skipped.
          acc.appNeed.push_back(AppNeed{tgt.org().ID, src.org().ID, app->ID, false});
          continue;
        }
        virt = *a;
      }
      for (DevIdx ti : dests) {
        const Device& t = src.DeviceAt(ti);
        if (!masqReady(o, acc, d, tgt, t, src)) continue;
        Flow f;
        f.src = endOf(o, tgt, di);
        f.dst = endOf(o, src, ti);
        f.app = app;
        f.ports = ports;
        f.host = app->Host;
        f.virtual_ = virt;
        f.share = true;
        acc.add(std::move(f));
      }
    }
  }
}

// Links each usable diagnostic device to each usable ordinary one, in that direction only. Two
// diagnostic and three ordinary devices give six flows; diagnostic devices get none among
// themselves.
void diagFlows(const OrgState& o, Access& acc, TimePoint now) {
  std::vector<DevIdx> diagnostic, diagnosed;
  for (DevIdx i = 0; i < o.DeviceCount(); ++i) {
    const Device& d = o.DeviceAt(i);
    if (!o.usable(i, now)) continue;
    if (d.Diagnostic) {
      diagnostic.push_back(i);
    } else if (d.Kind != DeviceKind::kGatewayStack && d.Kind != DeviceKind::kExternalExit) {
      diagnosed.push_back(i);
    }
  }
  for (DevIdx s : diagnostic) {
    for (DevIdx t : diagnosed) {
      Flow f;
      f.src = endOf(o, o, s);
      f.dst = endOf(o, o, t);
      f.diag = true;
      acc.add(std::move(f));
    }
  }
}

Addr translate(const Addr& a, const Prefix& real, const Prefix& virt) {
  if (!virt.IsValid() || !a.IsValid()) return a;
  Addr vnet = virt.Masked().addr();
  if (vnet.BitLen() != a.BitLen()) return a;
  int bits = real.IsValid() ? real.bits() : 0;
  if (a.Is4()) {
    auto ab = a.As4();
    auto vb = vnet.As4();
    for (int i = 0; i < 4; ++i) {
      // n is how many leading bits of this byte belong to the network. For a length of 20 the
      // bytes get 8, 8, 4 and 0, and the cast turns 0xff00 >> 4 into the mask 0xf0.
      int n = std::clamp(bits - 8 * i, 0, 8);
      auto mask = static_cast<std::uint8_t>(0xff00 >> n);
      ab[i] = static_cast<std::uint8_t>((vb[i] & mask) | (ab[i] & ~mask));
    }
    return Addr::V4(ab);
  }
  auto ab = a.As16();
  const auto& vb = vnet.As16();
  for (int i = 0; i < 16; ++i) {
    int n = std::clamp(bits - 8 * i, 0, 8);
    auto mask = static_cast<std::uint8_t>(0xff00 >> n);
    ab[i] = static_cast<std::uint8_t>((vb[i] & mask) | (ab[i] & ~mask));
  }
  return Addr::V6(ab);
}

// Starts from the partner's own view of the device and rewrites what differs from here: its
// addresses become those known in o, and selfMasq those of self in the partner's organisation. The
// end must not be local.
controlproto::Node foreignNode(const OrgState& o, const End& e, const Device& self) {
  const OrgState& p = orgOf(o, e);
  const Device& d = p.DeviceAt(e.idx);
  controlproto::Node n = p.node(e.idx);
  const auto* fa = o.foreign_addrs().Find(d.ID);
  n.addresses = fa ? *fa : std::vector<Addr>{};
  n.org = p.org().Slug;
  // Cleared first, so that without an entry for self the list stays empty instead of keeping what
  // the partner's node carried.
  n.selfMasq.clear();
  if (const auto* m = o.addrs_abroad().Find(p.org().ID)) {
    if (const auto* v = m->Find(self.ID)) n.selfMasq = *v;
  }
  if (n.homeRelay >= 900) n.homeRelay = remapRegion(n.homeRelay, o.PartnerIndex(p.org().ID));
  return n;
}

// --- The computation.

std::shared_ptr<Access> computeAccess(const OrgState& o, TimePoint now) {
  auto acc = std::make_shared<Access>();
  acc->now = now;
  const auto& partners = o.partners();
  std::vector<std::size_t> device_counts(1 + partners.size(), 0);
  device_counts[0] = o.DeviceCount();
  acc->exits.resize(o.DeviceCount());
  acc->internet.resize(o.DeviceCount());
  acc->res.resize(o.DeviceCount());
  for (std::size_t i = 0; i < partners.size(); ++i) {
    // A partner without state keeps its slot with a count of 0, so later partners still line up
    // with the slots from endOf.
    if (partners[i].second) device_counts[i + 1] = partners[i].second->DeviceCount();
  }

  // Key expiries of every device, whatever its status.
  auto note_expiries = [&](const OrgState& s) {
    for (DevIdx i = 0; i < s.DeviceCount(); ++i) {
      if (const auto& e = s.DeviceAt(i).KeyExpiry) acc->at(*e, now);
    }
  };
  note_expiries(o);
  for (const auto& [id, p] : partners)
    if (p) note_expiries(*p);

  const std::string& org_id = o.org().ID;
  for (const AccessRule& r : o.access_rules()) {
    auto app_idx = o.apps().Index(r.AppID);
    if (!app_idx) continue;
    const App& app = o.apps().At(*app_idx).second;
    bool active = ruleActive(o, r, now, *acc);
    // Runs before the active test, so inactive rules are passed on too.
    noteStates(o, *acc, r, active, now);
    if (!active) continue;
    if (app.Kind == AppKind::kInternet) {
      internetFlows(o, *acc, r, app, now);
      continue;
    }
    std::vector<AppPort> ports = portsOf(app, r.Ports);
    // Must be decided before the next statement removes the SSH ports, which would leave nothing
    // to find. SSH needs named users, an app on a host device and a rule that isn't limited to
    // domains.
    bool ssh = !r.SSHUsers.empty() && !app.HostDevice.empty() && r.Path != "domains" &&
               std::any_of(ports.begin(), ports.end(), IsSSHPort);
    ports = WithoutSSH(std::move(ports));
    const std::vector<std::string>* domains = nullptr;
    if (r.Path == "domains") {
      domains = &r.Domains;
      ports = domainPorts(o, app, ports, r.Domains);
      if (ports.empty()) continue;
    }
    Flow probe;
    probe.app = &app;
    probe.ports = ports;
    if (domains) probe.domains = *domains;
    auto [sidecar, taken] = sidecarReach(o, probe);
    // Ports that sidecarReach reports as taken are dropped from the direct ones. The rule goes on
    // if direct ports, sidecar entries or SSH remain.
    std::erase_if(ports, [&](const AppPort& p) {
      return std::find(taken.begin(), taken.end(), p.ID) != taken.end();
    });
    if (ports.empty() && sidecar.empty() && !ssh) continue;

    std::vector<DevIdx> dests = targets(o, app, now);
    for (DevIdx di : devicesOf(o, r.Subject)) {
      const Device& d = o.DeviceAt(di);
      if (!o.usable(di, now) ||
          !conditionsMet(o, d, r.DeviceCheckID, o.device_checks(), r.MaxSessionAge, now, *acc)) {
        continue;
      }
      bool wg = !d.WireGuard.empty();
      if (wg && !wireGuardReach(o, app)) continue;
      for (DevIdx ti : dests) {
        if (ti == di) {
          // A device that is its own target needs no flow; the use is recorded locally, unless
          // only SSH is left.
          if (!ports.empty() || !sidecar.empty()) acc->addLocal(di, *app_idx, domains, sidecar);
          continue;
        }
        const Device& t = o.DeviceAt(ti);
        Addr virt;
        if (wg) {
          WireGuardPathResult path = wireGuardPath(o, app, t);
          // The need is recorded before the path is judged, so it isn't lost when the target is
          // skipped.
          if (path.need) acc->needApp(AppNeed{org_id, org_id, app.ID, false});
          if (!path.ok) continue;
          virt = path.addr;
        }
        if (!ports.empty() || !sidecar.empty()) {
          Flow f;
          f.src = endOf(o, o, di);
          f.dst = endOf(o, o, ti);
          f.app = &app;
          f.ports = ports;
          f.host = app.Host;
          f.virtual_ = virt;
          if (domains) f.domains = *domains;
          f.sidecar = sidecar;
          acc->add(std::move(f));
        }
        if (ssh && SSHActive(t)) {
          // SSH travels in a flow of its own that carries users but no app or ports, so one pair
          // can receive two flows from one rule.
          Flow f;
          f.src = endOf(o, o, di);
          f.dst = endOf(o, o, ti);
          f.sshUsers = r.SSHUsers;
          acc->add(std::move(f));
        }
      }
    }
  }

  for (const Share& sh : o.shares()) {
    const OrgState* src;
    const OrgState* tgt;
    if (sh.Source == org_id) {
      src = &o;
      tgt = o.FindPartner(sh.Target);
    } else {
      src = o.FindPartner(sh.Source);
      tgt = &o;
    }
    if (!src || !tgt) continue;
    shareFlows(o, *acc, sh, *src, *tgt, now);
  }

  entryFlows(o, *acc, now);
  diagFlows(o, *acc, now);
  healthFlows(o, *acc, now);
  serverFlows(o, *acc, now);
  namedNeeds(o, *acc);
  // Comes after all the builders: a flow added later would not be found by FlowsOf.
  acc->index(device_counts);
  return acc;
}

}  // namespace kestramar::policy
