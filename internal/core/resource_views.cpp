// Resource views: which resources a caller sees in full, its own access
// state from the access rules, the links and addresses to use a resource,
// and the live hooks (health, availability, WireGuard-only reachability).
// A listing reads every table once for the whole organisation and then
// makes one pass over the resources.

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/controlproto/json.h"
#include "internal/core/core.h"
#include "internal/core/device_checks.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/ownership.h"
#include "internal/core/resources.h"
#include "internal/core/tables.h"
#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/app_groups.h"
#include "internal/db/sqlcgen/device_checks.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/shares.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/policy/posture.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/base/abort.h"

namespace kestramar::core {

namespace {

using netip::Addr;
using netip::Prefix;

const authz::Permission kResourcesRead = "resources.read";
const authz::Permission kResourcesManage = "resources.manage";

// The prefix a target text stands for: an address as its single-address
// prefix, else a prefix; an invalid value when neither parses.
Prefix TargetPrefix(std::string_view target) {
  if (auto a = Addr::Parse(target)) {
    if (auto p = Prefix::Make(*a, a->BitLen())) return *p;
    return {};
  }
  if (auto p = Prefix::Parse(target)) return *p;
  return {};
}

std::uint32_t V4(const Addr& a) {
  const auto b = a.As4();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

namespace {

template <class V>
using ByID = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace

bool validScheme(std::string_view s) { return MatchesHandlerScheme(s) && !RefusedHandlerScheme(s); }

std::string schemeURL(std::string_view host, const PortSpec& port) {
  std::string_view scheme = port.Scheme;
  if (scheme.empty() && port.From >= 0 && port.From <= 65535) {
    scheme = SchemeOfPort(static_cast<std::uint16_t>(port.From)).value_or("");
  }
  if (scheme.empty() || port.From != port.To || port.Protocol != "tcp" || !validScheme(scheme)) return "";
  const auto default_port = WellKnownPort(scheme);
  if (default_port && *default_port == port.From) return fmt::format("{}://{}", scheme, host);
  return fmt::format("{}://{}:{}", scheme, host, port.From);
}

std::vector<AppLink> appLinks(const std::vector<const sqlcgen::ListDomainsRow*>& domains,
                              const std::vector<PortSpec>& ports) {
  std::vector<AppLink> out;
  for (const auto* d : domains) {
    const bool external = d->Kind == "external";
    if (external && d->VerificationStatus.value_or("") != "verified") continue;
    std::vector<const PortSpec*> considered;
    for (const auto& p : ports) {
      if (!d->ResourcePortID || *d->ResourcePortID == p.ID) considered.push_back(&p);
    }
    if (std::any_of(considered.begin(), considered.end(), [](const PortSpec* p) { return p->Mode != "raw"; })) {
      out.push_back({.Label = d->FQDN, .URL = "https://" + d->FQDN + "/", .Public = external && d->InternalOnly == 0,
                     .domain = d->ID});
    }
    if (external) continue;
    for (const auto* p : considered) {
      if (p->Mode != "raw") continue;
      std::string label = p->From == p->To ? fmt::format("{}:{}", d->FQDN, p->From)
                                           : fmt::format("{}:{}-{}", d->FQDN, p->From, p->To);
      out.push_back({.Label = std::move(label), .URL = schemeURL(d->FQDN, *p), .Public = false, .domain = d->ID});
    }
  }
  return out;
}

Addr translate(const Addr& addr, const Prefix& real, const Prefix& virt) {
  const int bits = real.bits();
  const std::uint32_t host_mask = bits >= 32 ? 0u : (bits <= 0 ? 0xffff'ffffu : (0xffff'ffffu >> bits));
  const std::uint32_t net = V4(virt.Masked().addr()) & ~host_mask;
  return Addr::V4(net | (V4(addr) & host_mask));
}

std::string virtualAddr(std::string_view target, const std::vector<sqlcgen::ListRoutesRow>& routes) {
  const Prefix t = TargetPrefix(target);
  if (!t.IsValid() || !t.Is4()) return "";
  for (const auto& r : routes) {
    if (r.Status != "approved" || !r.VirtualCIDR) continue;
    auto real = Prefix::Parse(r.CIDR);
    auto virt = Prefix::Parse(*r.VirtualCIDR);
    if (!real || !virt || !real->Is4() || !virt->Is4()) continue;
    if (real->bits() > t.bits() || !real->Contains(t.addr())) continue;
    const Addr moved = translate(t.addr(), *real, *virt);
    if (t.IsSingleIP()) return moved.ToString();
    return fmt::format("{}/{}", moved.ToString(), t.bits());
  }
  return "";
}

base::Result<std::map<std::string, AppGroupRef, std::less<>>> appGroupsOf(const base::Context& ctx,
                                                                         const store::OrgQ& q) {
  KM_ASSIGN_OR_RETURN(auto groups, q.ListAppGroups(ctx));
  KM_ASSIGN_OR_RETURN(auto members, q.ListAppGroupMembers(ctx));
  ByID<AppGroupRef> by_id;
  for (auto& g : groups) by_id.emplace(g.ID, AppGroupRef{.ID = g.ID, .Name = g.Name, .Position = g.Position});
  std::map<std::string, AppGroupRef, std::less<>> out;
  for (auto& m : members) {
    if (auto it = by_id.find(m.AppGroupID); it != by_id.end()) out.emplace(std::move(m.ResourceID), it->second);
  }
  return out;
}

base::Result<std::vector<policy::Device>> userDevices(const base::Context& ctx, const store::OrgQ& q,
                                                      std::string_view user_id) {
  KM_ASSIGN_OR_RETURN(auto rows, q.ListDevicesOfUser(ctx, std::string(user_id)));
  std::vector<policy::Device> out;
  for (auto& d : rows) {
    if (d.Approved != 1 || d.Blocked != 0) continue;
    policy::Device pd;
    pd.OS = std::move(d.OS);
    pd.OSVersion = std::move(d.OSVersion);
    pd.AgentVersion = std::move(d.AgentVersion);
    controlproto::Posture posture;
    if (!d.Posture.empty() && controlproto::FromJSON(d.Posture, posture)) pd.Posture = posture;
    out.push_back(std::move(pd));
  }
  return out;
}

base::Result<std::map<std::string, policy::DeviceCheck, std::less<>>> deviceChecks(const base::Context& ctx,
                                                                                   const store::OrgQ& q) {
  KM_ASSIGN_OR_RETURN(auto rows, q.ListDeviceChecks(ctx));
  std::map<std::string, policy::DeviceCheck, std::less<>> out;
  for (auto& c : rows) {
    policy::DeviceCheck check;
    check.Name = c.Name;
    check.MinAgentVersion = c.MinAgentVersion;
    check.OS = parseOSRequirements(c.OSRequirements);
    check.DiskEncryption = c.RequireDiskEncryption == 1;
    check.ScreenLock = c.RequireScreenLock == 1;
    check.ForbidRoot = c.ForbidRoot == 1;
    out.emplace(std::move(c.ID), std::move(check));
  }
  return out;
}

Result<std::map<std::string, myState, std::less<>>> Service::myAccess(const base::Context& ctx, const store::OrgQ& q,
                                                                      std::string_view user_id) {
  KM_ASSIGN_OR_RETURN(auto rules, q.ListAccessRules(ctx));
  KM_ASSIGN_OR_RETURN(auto rule_domains, q.ListAllAccessRuleDomains(ctx));
  KM_ASSIGN_OR_RETURN(auto memberships, q.ListMembershipsOfUser(ctx, user_id));
  KM_ASSIGN_OR_RETURN(const auto devices, userDevices(ctx, q, user_id));
  KM_ASSIGN_OR_RETURN(const auto checks, deviceChecks(ctx, q));
  const std::int64_t now = ms(Store.Now());

  TextSet teams, roles;
  for (const auto& m : memberships) {
    teams.insert(m.TeamID);
    if (m.TeamRoleID) roles.insert(*m.TeamRoleID);
  }
  ByID<std::vector<std::string>> domains_of_rule;
  for (auto& d : rule_domains) domains_of_rule[d.AccessRuleID].push_back(std::move(d.DomainID));

  std::map<std::string, myState, std::less<>> out;
  for (const auto& r : rules) {
    const bool applies = (r.UserID && *r.UserID == user_id) || (r.TeamID && teams.contains(*r.TeamID)) ||
                         (r.TeamRoleID && roles.contains(*r.TeamRoleID));
    if (!applies || (r.ValidUntil && *r.ValidUntil < now)) continue;
    std::string state, check_name;
    if (r.ApprovalRequired == 1 && r.ApprovedBy.empty()) {
      state = "pending";
    } else if (r.ValidFrom > now) {
      state = "scheduled";
    } else {
      state = "granted";
      if (r.DeviceCheckID) {
        if (auto c = checks.find(*r.DeviceCheckID); c != checks.end() && !devices.empty()) {
          const bool any = std::any_of(devices.begin(), devices.end(),
                                       [&](const policy::Device& d) { return policy::Satisfied(c->second, d); });
          if (!any) {
            state = "blocked";
            check_name = c->second.Name;
          }
        }
      }
    }
    myState& s = out[r.ResourceID];
    if (AccessStateRank(s.State) < AccessStateRank(state)) {
      s.State = state;
      s.DeviceCheck = check_name;
    }
    if (state == "granted" && !r.DeviceCheckID) {
      if (r.Path == "any" || r.Path == "external_only") {
        s.publicAll = true;
      } else if (r.Path == "domains") {
        if (auto it = domains_of_rule.find(r.ID); it != domains_of_rule.end()) {
          s.publicDomains.insert(it->second.begin(), it->second.end());
        }
      }
    }
  }
  return out;
}

void Service::SetResourceHealth(std::string_view org_id, std::optional<OrgHealth> health) {
  if (!health) {
    health_.Delete(org_id);
    return;
  }
  health_.Store(std::string(org_id), std::move(*health));
}

std::shared_ptr<const OrgHealth> Service::resourceHealth(std::string_view org_id) const {
  return health_.Load(org_id);
}

std::optional<std::map<std::string, std::string>> Service::resourceAvailability(const base::Context& ctx,
                                                                                std::string_view org_id) const {
  auto fn = avail_.Get();
  if (!fn) return std::nullopt;
  return (*fn)(ctx, std::string(org_id));
}

std::optional<std::set<std::string>> Service::wireGuardOnly(const base::Context& ctx, std::string_view org_id,
                                                            std::string_view user_id) const {
  auto fn = wgOnly_.Get();
  if (!fn) return std::nullopt;
  return (*fn)(ctx, std::string(org_id), std::string(user_id));
}

Result<std::vector<ResourceView>> Service::ListResources(const base::Context& ctx, const authn::Principal& p) {
  requireOrg(p.OrgID);
  const std::string& org = p.OrgID;
  auto q = Store.Org(org);
  KM_ASSIGN_OR_RETURN(auto resources, q.ListResources(ctx));
  KM_ASSIGN_OR_RETURN(auto all_ports, q.ListAllResourcePorts(ctx));
  KM_ASSIGN_OR_RETURN(const auto routes, q.ListRoutes(ctx));
  KM_ASSIGN_OR_RETURN(const auto domains, q.ListDomains(ctx));
  KM_ASSIGN_OR_RETURN(auto patterns, q.ListInternetDomains(ctx));
  KM_ASSIGN_OR_RETURN(auto app_addrs, q.ListAppAddresses(ctx));

  ByID<std::vector<PortSpec>> ports;
  for (const auto& port : all_ports) ports[port.ResourceID].push_back(portSpec(port));
  ByID<std::vector<const sqlcgen::ListDomainsRow*>> names;
  for (const auto& d : domains) names[d.ResourceID].push_back(&d);
  ByID<std::vector<std::string>> domain_lists;
  for (auto& d : patterns) domain_lists[d.ResourceID].push_back(base::ToLower(d.Pattern));
  for (auto& [id, list] : domain_lists) std::sort(list.begin(), list.end());
  ByID<std::string> app_addr;
  for (auto& a : app_addrs) app_addr.emplace(std::move(a.ResourceID), std::move(a.IPv4));

  std::map<std::string, myState, std::less<>> states;
  const bool with_user = !p.UserID.empty();
  if (with_user) {
    KM_ASSIGN_OR_RETURN(states, myAccess(ctx, q, p.UserID));
    if (auto wg = wireGuardOnly(ctx, org, p.UserID)) {
      for (const auto& id : *wg) {
        if (auto it = states.find(id); it != states.end() && it->second.State == "granted") {
          it->second.State = "unavailable";
        }
      }
    }
  }
  KM_ASSIGN_OR_RETURN(const netAccess access, netAccess::Load(ctx, q, p));
  KM_ASSIGN_OR_RETURN(const auto groups, appGroupsOf(ctx, q));
  const auto health = resourceHealth(org);
  const auto avail = resourceAvailability(ctx, org);
  const bool manages = p.Can(kResourcesManage);

  std::vector<ResourceView> out;
  out.reserve(resources.size());
  static const std::vector<PortSpec> kNoPorts;
  static const std::vector<const sqlcgen::ListDomainsRow*> kNoNames;
  for (auto& r : resources) {
    const bool sees = access.sees(p, kResourcesRead, r.NetworkID);
    ResourceView v;
    v.ID = r.ID;
    v.Name = r.Name;
    v.Description = r.Description;
    v.Kind = r.Kind;
    v.Icon = r.Icon;
    if (auto g = groups.find(r.ID); g != groups.end()) v.Group = g->second;
    v.CreatedAt = FromMs(r.CreatedAt);
    const myState* state = nullptr;
    if (with_user) {
      if (auto it = states.find(r.ID); it != states.end() && !it->second.State.empty()) state = &it->second;
      v.MyAccess = state ? state->State : "none";
      if (state) v.MyDeviceCheck = state->DeviceCheck;
    }
    if (sees || v.MyAccess == "granted") {
      const auto pit = ports.find(r.ID);
      const auto& rports = pit != ports.end() ? pit->second : kNoPorts;
      const auto nit = names.find(r.ID);
      v.Links = appLinks(nit != names.end() ? nit->second : kNoNames, rports);
      if (with_user) {
        std::erase_if(v.Links, [&](const AppLink& l) {
          return l.Public && !(state && (state->publicAll || state->publicDomains.contains(l.domain)));
        });
      }
      if (auto a = app_addr.find(r.ID); a != app_addr.end()) {
        v.VirtualAddress = a->second;
      } else {
        const std::string& target = r.HostAddress && !r.HostAddress->empty() ? *r.HostAddress : r.CIDR.value_or("");
        v.VirtualAddress = virtualAddr(target, routes);
      }
      for (const std::string* a : {&r.HostDeviceIPv4, r.HostAddress ? &*r.HostAddress : nullptr,
                                   r.CIDR ? &*r.CIDR : nullptr}) {
        if (a != nullptr && !a->empty()) {
          v.Address = *a;
          break;
        }
      }
      v.Ports = rports;
      if (auto d = domain_lists.find(r.ID); d != domain_lists.end()) v.Domains = d->second;
      v.CIDR = r.CIDR.value_or("");
      if (health) {
        if (auto h = health->find(r.ID); h != health->end()) v.Health = h->second;
      }
      if (avail) {
        if (auto u = avail->find(r.ID); u != avail->end()) v.Unavailable = u->second;
      }
    }
    const auto net = access.networks.find(r.NetworkID);
    const bool has_net = !r.NetworkID.empty() && net != access.networks.end();
    if (sees) {
      if (has_net) v.Network = NetworkRef{.ID = net->second.ID, .Name = net->second.Name};
      v.CanManage = manages && (has_net ? access.Ownership.Network(r.NetworkID) : !access.Ownership.user);
      v.HostDeviceID = r.HostDeviceID.value_or("");
      v.HostDeviceName = r.HostDeviceName;
      v.GatewayDeviceID = r.GatewayDeviceID.value_or("");
      v.GatewayDeviceName = r.GatewayDeviceName;
      v.HostAddress = r.HostAddress.value_or("");
      v.HostType = r.HostType;
      v.ContainerNetwork = r.ContainerNetwork;
      v.FailureMode = r.FailureMode.value_or("");
      v.FailoverDeviceID = r.FailoverDeviceID.value_or("");
      v.FailoverDeviceName = r.FailoverDeviceName;
    } else {
      v.Limited = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<ResourceView> Service::GetResource(const base::Context& ctx, const authn::Principal& p,
                                          std::string_view resource_id) {
  KM_ASSIGN_OR_RETURN(auto all, ListResources(ctx, p));
  for (auto& v : all) {
    if (v.ID == resource_id) return std::move(v);
  }
  return base::Fail(ErrNotFound("resource"));
}

}  // namespace kestramar::core
