// Change impact: the devices near a changed device or user, the devices
// whose access rows a new load of the organisation changed, or every device
// when the change can reach anyone.

#include "internal/policy/impact.h"

#include <algorithm>

#include "internal/policy/compiler.h"
#include "internal/policy/entry.h"
#include "internal/policy/same_rows.h"
#include "internal/policy/wireguard.h"

namespace kestramar::policy {
namespace {

using Set = std::set<std::string>;

void AddAll(const OrgState& s, Set& out) {
  for (DevIdx i = 0; i < s.DeviceCount(); ++i) out.insert(s.DeviceAt(i).ID);
}

void AddPeers(const OrgState& s, std::string_view id, TimePoint now, Set& out) {
  for (std::string& p : peersOf(s, id, now)) out.insert(std::move(p));
}

// The devices near device d, from both snapshots.
void DeviceRule(const OrgState& a, const OrgState& b, const std::string& d, TimePoint now, Set& out) {
  const OrgState* both[] = {&a, &b};
  out.insert(d);
  for (const OrgState* s : both) AddPeers(*s, d, now, out);

  // External exits that d runs, and the gateway that runs d.
  for (const OrgState* s : both) {
    for (const auto& [x, ext] : s->external_exits()) {
      if (ext.Gateway != d) continue;
      out.insert(x);
      for (const OrgState* t : both) AddPeers(*t, x, now, out);
    }
    if (const ExternalExit* own = s->external_exits().Find(d); own && !own->Gateway.empty()) {
      out.insert(own->Gateway);
    }
  }

  for (const std::string& gw : wireGuardHosts(d, &a, &b)) out.insert(gw);

  // Exits that d uses. An exit marked down still lists d's traffic in its
  // exit service but has no flow with d, so it is not among d's peers.
  for (const OrgState* s : both) {
    std::shared_ptr<Access> acc = s->accessAt(now);
    if (auto di = s->DeviceIndex(d); di && *di < acc->exits.size()) {
      for (const auto& [x, use] : acc->exits[*di]) out.insert(s->DeviceAt(x).ID);
    }
  }

  // Devices that list a resource that d carries: one it hosts or is the
  // gateway of (the index), or a subnet that one of its routes covers.
  for (const OrgState* s : both) {
    auto di = s->DeviceIndex(d);
    std::vector<AppIdx> carried;
    if (const std::vector<AppIdx>* own = s->tables().apps_of_device.Find(d)) {
      for (AppIdx ai : *own) {
        const App& app = s->apps().At(ai).second;
        if (app.GatewayDevice == d) {
          for (DevIdx t : targets(*s, app, now)) out.insert(s->DeviceAt(t).ID);
        }
        carried.push_back(ai);
      }
    }
    const std::vector<Route>* routes = di ? &s->RoutesOf(*di) : nullptr;
    for (AppIdx ai = 0; routes && !routes->empty() && ai < s->apps().size(); ++ai) {
      const App& app = s->apps().At(ai).second;
      if (app.Kind != AppKind::kSubnet || app.HostDevice == d || app.GatewayDevice == d) continue;
      if (std::any_of(routes->begin(), routes->end(), [&](const Route& r) { return covers(r.CIDR, app.CIDR); })) {
        carried.push_back(ai);
      }
    }
    if (carried.empty()) continue;
    std::shared_ptr<Access> acc = s->accessAt(now);
    for (DevIdx e = 0; e < acc->res.size(); ++e) {
      const auto& states = acc->res[e];
      if (std::any_of(carried.begin(), carried.end(), [&](AppIdx ai) { return states.contains(ai); })) {
        out.insert(s->DeviceAt(e).ID);
      }
    }
  }
}

bool IsOrgNode(const OrgState& a, const OrgState& b, std::string_view d) {
  return a.org_nodes().Find(d) || b.org_nodes().Find(d);
}

bool SameDevices(const OrgState& a, const OrgState& b) {
  if (a.DeviceCount() != b.DeviceCount()) return false;
  for (DevIdx i = 0; i < a.DeviceCount(); ++i) {
    if (&a.DeviceAt(i) != &b.DeviceAt(i) && !(a.DeviceAt(i) == b.DeviceAt(i))) return false;
  }
  return true;
}

// Whether the partners are the same organisations with the same rows and
// device records (their own rules included).
bool SamePartners(const OrgState& a, const OrgState& b) {
  if (a.has_partners() != b.has_partners()) return false;
  const auto& x = a.partners();
  const auto& y = b.partners();
  if (x.size() != y.size()) return false;
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (x[k].first != y[k].first || !x[k].second != !y[k].second) return false;
    if (!x[k].second) continue;
    const OrgState& p = *x[k].second;
    const OrgState& q = *y[k].second;
    if (p.has_partners() || q.has_partners() || !SameRowsBesidesRules(p.tables(), q.tables()) ||
        !SameRules(p.access_rules(), q.access_rules()) || !SameDevices(p, q)) {
      return false;
    }
  }
  return true;
}

const std::map<DevIdx, ExitUse> kNoExits;
const std::vector<InternetUse> kNoInternet;
const std::map<AppIdx, ResState> kNoStates;
const std::map<AppIdx, LocalUse> kNoLocal;

template <class Row>
const Row& RowOf(const std::vector<Row>& rows, DevIdx i, const Row& none) {
  return i < rows.size() ? rows[i] : none;
}

const std::map<AppIdx, LocalUse>& LocalOf(const Access& acc, DevIdx i) {
  auto it = acc.local.find(i);
  return it == acc.local.end() ? kNoLocal : it->second;
}

bool SameFlows(const Access& x, const Access& y, DevIdx i) {
  std::span<const std::uint32_t> a = x.FlowsOf(0, i);
  std::span<const std::uint32_t> b = y.FlowsOf(0, i);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](std::uint32_t p, std::uint32_t q) {
           return SameFlow(x.flows[p], y.flows[q]);
         });
}

// Adds each exit whose use by the device differs between the two rows.
void ExitsThatDiffer(const OrgState& s, const std::map<DevIdx, ExitUse>& a, const std::map<DevIdx, ExitUse>& b,
                     Set& out) {
  for (const auto& [x, use] : a) {
    auto other = b.find(x);
    if (other == b.end() || !SameExitUse(use, other->second)) out.insert(s.DeviceAt(x).ID);
  }
  for (const auto& [x, use] : b)
    if (!a.contains(x)) out.insert(s.DeviceAt(x).ID);
}

// The devices whose maps read rows that differ between the two access
// records of snapshots with the same devices: a device's map reads its own
// rows, and an exit's map also reads every device's use of it.
void RowsThatDiffer(const OrgState& s, const Access& x, const Access& y, Set& out) {
  for (DevIdx i = 0; i < s.DeviceCount(); ++i) {
    const auto& ex = RowOf(x.exits, i, kNoExits);
    const auto& ey = RowOf(y.exits, i, kNoExits);
    const bool exits_differ = ex.size() != ey.size() ||
                              !std::equal(ex.begin(), ex.end(), ey.begin(), [](const auto& p, const auto& q) {
                                return p.first == q.first && SameExitUse(p.second, q.second);
                              });
    if (exits_differ) ExitsThatDiffer(s, ex, ey, out);
    if (exits_differ || !SameFlows(x, y, i) ||
        !SameInternet(RowOf(x.internet, i, kNoInternet), RowOf(y.internet, i, kNoInternet)) ||
        !SameResStates(RowOf(x.res, i, kNoStates), RowOf(y.res, i, kNoStates)) ||
        !SameLocal(LocalOf(x, i), LocalOf(y, i))) {
      out.insert(s.DeviceAt(i).ID);
    }
  }
}

}  // namespace

std::optional<std::set<std::string>> AffectedByReload(const OrgState& before, const OrgState& after,
                                                      TimePoint now) {
  const OrgTables& a = before.tables();
  const OrgTables& b = after.tables();
  if (a.device_ids != b.device_ids || !SameRowsBesidesRules(a, b) || !SamePartners(before, after)) {
    return std::nullopt;
  }
  Set out;
  for (DevIdx i = 0; i < after.DeviceCount(); ++i) {
    const Device& was = before.DeviceAt(i);
    const Device& is = after.DeviceAt(i);
    if (&was == &is || was == is) continue;
    if (IsOrgNode(before, after, is.ID)) return std::nullopt;
    DeviceRule(before, after, is.ID, now, out);
  }
  if (!SameRules(a.access_rules, b.access_rules)) {
    for (const OrgState* s : {&before, &after}) {
      for (DevIdx i = 0; i < s->DeviceCount(); ++i)
        if (EntryActive(*s, s->DeviceAt(i), now)) out.insert(s->DeviceAt(i).ID);
    }
  }
  std::shared_ptr<Access> x = before.accessAt(now);
  std::shared_ptr<Access> y = after.accessAt(now);
  if (x != y) RowsThatDiffer(after, *x, *y, out);
  return out;
}

std::set<std::string> Affected(const OrgState& before, const OrgState& after, int kind, std::string_view id,
                               TimePoint now) {
  Set out;
  auto all = [&] {
    AddAll(before, out);
    AddAll(after, out);
    return out;
  };
  if (kind == static_cast<int>(ChangeKind::Device)) {
    if (IsOrgNode(before, after, id)) return all();
    DeviceRule(before, after, std::string(id), now, out);
    return out;
  }
  if (kind == static_cast<int>(ChangeKind::User)) {
    for (const OrgState* s : {&before, &after}) {
      for (DevIdx i : s->DevicesOfUser(id)) {
        const std::string& d = s->DeviceAt(i).ID;
        if (IsOrgNode(before, after, d)) AddAll(before, out), AddAll(after, out);
        DeviceRule(before, after, d, now, out);
      }
    }
    return out;
  }
  return all();
}

}  // namespace kestramar::policy
