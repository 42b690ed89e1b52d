// Change impact: the devices near a changed device or user, or every device
// when the change can reach anyone.

#include "internal/policy/impact.h"

#include <algorithm>

#include "internal/policy/compiler.h"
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

  // Devices that list a resource that d carries.
  for (const OrgState* s : both) {
    auto di = s->DeviceIndex(d);
    std::vector<AppIdx> carried;
    for (AppIdx ai = 0; ai < s->apps().size(); ++ai) {
      const App& app = s->apps().At(ai).second;
      if (app.GatewayDevice == d) {
        for (DevIdx t : targets(*s, app, now)) out.insert(s->DeviceAt(t).ID);
      }
      bool carries = app.HostDevice == d || app.GatewayDevice == d;
      if (!carries && app.Kind == AppKind::kSubnet && di) {
        const auto& routes = s->RoutesOf(*di);
        carries = std::any_of(routes.begin(), routes.end(), [&](const Route& r) { return covers(r.CIDR, app.CIDR); });
      }
      if (carries) carried.push_back(ai);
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

}  // namespace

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
