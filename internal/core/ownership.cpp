/*
 * Decides whether a principal may change a network, device, resource or team by tracing the object
 * back to the networks behind it. The `ownership` function turns the principal into role flags and
 * a set of managed network ids. The guards then read the object's row and follow it, resource to
 * device to network, until that value can answer. Lists take another path: netAccess and
 * teamRights load their rows first and then answer from memory. checkSubject stands apart and only
 * tells whether a named user, team or team role exists.
 */
#include "internal/core/ownership.h"

#include <utility>
#include <vector>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

namespace {

const authz::Permission kResourcesManage = "resources.manage";
const authz::Permission kTeamsManage = "teams.manage";

base::Failure errNetworkTeam() {
  return ErrForbidden("network_team",
                      "only the managers of its networks and org owners change a team that manages networks");
}

base::Failure errTeamOutsideNetworks() {
  return ErrForbidden("network_team", "network managers change only teams that manage their networks");
}

}  // namespace

base::Result<Ownership> ownership(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p) {
  Ownership own;
  own.writes = p.Can(kResourcesManage);
  own.owner = p.Role == authz::kOwner;
  own.user = p.Role == authz::kUser;
  // An empty user id skips the read and leaves nets empty, so Network() can then be true only
  // through the owner flag.
  if (!p.UserID.empty()) {
    KM_ASSIGN_OR_RETURN(auto ids, q.ListNetworksManagedBy(ctx, p.UserID));
    for (auto& id : ids) own.nets.insert(std::move(id));
  }
  return own;
}

base::Result<netAccess> netAccess::Load(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p) {
  netAccess access;
  KM_ASSIGN_OR_RETURN(access.Ownership, ownership(ctx, q, p));
  KM_ASSIGN_OR_RETURN(auto rows, q.ListNetworks(ctx));
  access.networks.reserve(rows.size());
  for (auto& row : rows) {
    // The key is a copy, so the stored row still carries its own ID after the move.
    std::string id = row.ID;
    access.networks.emplace(std::move(id), std::move(row));
  }
  return access;
}

bool netAccess::sees(const authn::Principal& p, const authz::Permission& permission,
                     std::string_view network_id) const {
  // Must come before the map lookup: an org-wide reader also sees rows outside networks and rows
  // whose network id is not in the map.
  if (p.OrgWide(permission)) return true;
  if (network_id.empty() || !networks.contains(network_id) || !p.Can(permission)) return false;
  if (Ownership.owner) return true;
  // Managing the network is not enough by itself; the principal also needs "resources.manage", the
  // same pair that Ownership::Network asks for.
  return Ownership.writes && Ownership.nets.contains(network_id);
}

base::Failure errNotNetworkOwner() {
  return ErrForbidden("not_network_owner", "only the network's managers and org owners manage it");
}

base::Status requireNetwork(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                            std::string_view network_id) {
  // Existence first: an unknown network is a 404 to every caller.
  if (auto row = q.GetNetwork(ctx, network_id); !row) return base::Fail(notFound(row.error(), "network"));
  KM_ASSIGN_OR_RETURN(auto own, ownership(ctx, q, p));
  if (!own.Network(network_id)) return base::Fail(errNotNetworkOwner());
  return base::Ok();
}

base::Status requireDeviceOwner(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                std::string_view device_id) {
  if (device_id.empty()) return base::Ok();
  auto device = q.GetDevice(ctx, device_id);
  if (!device) {
    if (device.error().Is(db::kNoRows)) return base::Ok();
    return base::Fail(device.error());
  }
  // Null and the empty string both count as outside networks.
  if (device->NetworkID && !device->NetworkID->empty()) return requireNetwork(ctx, q, p, *device->NetworkID);
  // Tests the role rather than a permission, because a user who manages networks still has the
  // role "user" and has no say outside them.
  if (p.Role == authz::kUser) return base::Fail(errNotNetworkOwner());
  return base::Ok();
}

base::Status requireResourceOwner(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                  std::string_view resource_id) {
  if (resource_id.empty()) return base::Ok();
  auto resource = q.GetResource(ctx, resource_id);
  if (!resource) {
    if (resource.error().Is(db::kNoRows)) return base::Ok();
    return base::Fail(resource.error());
  }
  const auto& host = resource->HostDeviceID;
  const auto& gateway = resource->GatewayDeviceID;
  // The host decides alone when it is set. With a host in network A and a gateway in network B,
  // only the right on A is asked.
  if (host && !host->empty()) return requireDeviceOwner(ctx, q, p, *host);
  if (gateway && !gateway->empty()) return requireDeviceOwner(ctx, q, p, *gateway);
  return base::Ok();
}

base::Status requireTeam(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                         std::string_view team_id) {
  KM_ASSIGN_OR_RETURN(auto networks, q.ListNetworksNamingTeam(ctx, std::string(team_id)));
  // An empty list needs its own answer, since the loop below would run zero times and let everyone
  // pass.
  if (networks.empty()) {
    if (p.OrgWide(kTeamsManage)) return base::Ok();
    return base::Fail(errTeamOutsideNetworks());
  }
  KM_ASSIGN_OR_RETURN(auto own, ownership(ctx, q, p));
  // One unmanaged network is enough to refuse: if the team manages A and B, a principal who
  // manages only A fails at B.
  for (const auto& n : networks) {
    if (!own.Network(n)) return base::Fail(errNetworkTeam());
  }
  return base::Ok();
}

// The returned function owns its map and Ownership and holds both permission answers as plain
// values, so it may outlive `p` and `managers`.
TeamRightsFunc teamRights(const authn::Principal& p, Ownership own,
                          const std::vector<sqlcgen::ListNetworkTeamsRow>& managers) {
  // Team id -> the networks it manages, itself or through one of its roles.
  std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>> team_nets;
  for (const auto& m : managers) team_nets[m.TeamID].push_back(m.NetworkID);
  const bool can = p.Can(kTeamsManage);
  const bool org_wide = p.OrgWide(kTeamsManage);
  return [team_nets = std::move(team_nets), own = std::move(own), can, org_wide](std::string_view team_id) {
    auto it = team_nets.find(team_id);
    // No entry means the team manages no network, the case requireTeam sees as an empty list.
    if (it == team_nets.end()) return org_wide;
    // requireTeam leaves this permission to the REST layer, but the function returned here is
    // asked directly and has to test it itself.
    if (!can) return false;
    for (const auto& n : it->second) {
      if (!own.Network(n)) return false;
    }
    return true;
  };
}

base::Status checkSubject(const base::Context& ctx, const store::OrgQ& q, std::string_view type,
                          std::string_view id, std::string_view field) {
  bool found = false;
  if (type == "user") {
    auto user = q.GetUser(ctx, id);
    // A deleted user keeps its row but is no one to name any more.
    found = user && user->Status != "deleted";
  } else if (type == "team") {
    found = q.GetTeam(ctx, id).has_value();
  } else if (type == "team_role") {
    found = q.GetTeamRoleByID(ctx, id).has_value();
  } else {
    // Returns at once, so a wrong type is reported as such even when the id exists, and "unknown
    // {}" below is only filled with one of the three known types.
    return base::Fail(ErrBadRequest("invalid_subject", field, "subject type must be user, team or team_role"));
  }
  if (!found) return base::Fail(ErrBadRequest("invalid_subject", field, "unknown {}", type));
  return base::Ok();
}

Result<core::Ownership> Service::Ownership(const base::Context& ctx, const authn::Principal& p) {
  return ownership(ctx, Store.Org(p.OrgID), p);
}

// Costs at most two reads, however many teams the returned function is asked about afterwards.
Result<TeamRightsFunc> Service::TeamRights(const base::Context& ctx, const authn::Principal& p) {
  auto q = Store.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(auto own, ownership(ctx, q, p));
  KM_ASSIGN_OR_RETURN(auto managers, q.ListNetworkTeams(ctx));
  return teamRights(p, std::move(own), managers);
}

}  // namespace kestramar::core
