#pragma once
// Per-object rights: who may change which network and what lies in it.
//
// Rights are decided in two layers. The REST API admits an operation when
// the principal's `Can` grants its permission (for a user who manages a
// network that includes the network-manager permissions); the guards here
// then decide for the one object concerned:
//
//   KM_TRY(requireDeviceOwner(ctx, tx.Org(org), principal, device_id));
//
// Organisation owners manage every network. Everyone else, admins included,
// manages only the networks whose managers name them: their user, a team
// they are a member of, or a team role they hold through a membership. A
// principal without a user id (a service account, support access) manages
// no network.
//
//   principal               network N    device outside   team managing   team managing
//                           and its      networks         networks        none
//                           contents
//   owner                   yes          yes              yes             yes
//   admin                   manages N    yes              manages all     yes
//   auditor                 no           yes              no              no
//   user, manages networks  manages N    no               manages all     no
//   user                    no           no               no              no
//
// Every guard takes the organisation scope it reads through: inside a write
// the transaction's own (tx.Org(org)), so that the check sees the state the
// write changes; outside one the store's scope over the read pool. Nothing
// here is cached: a change of managers counts from the next call on.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/authn/authn.h"
#include "internal/core/networks_fwd.h"
#include "internal/db/sqlcgen/networks.h"
#include "platform/base/context.h"
#include "platform/base/failure.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
}  // namespace kestramar::store

namespace kestramar::core {

// Hashing that lets string_view look up string keys without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A principal's rights on the networks of its organisation, loaded per call.
struct Ownership {
  bool owner = false;   // the organisation role is "owner"
  bool user = false;    // the organisation role is "user"
  bool writes = false;  // `Can` "resources.manage": through the role or as a network manager
  TextSet nets;         // the networks the principal manages

  // Whether the principal may change network `id` and what lies in it.
  bool Network(std::string_view id) const { return owner || (writes && nets.contains(id)); }
};

// The Ownership of `p` in the organisation of `q`: one read of the networks
// its user manages (none when it has no user id).
base::Result<Ownership> ownership(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p);

// An Ownership with the organisation's networks, for filtering lists: built
// once per list (at most two reads), then asked per row without reads.
struct netAccess {
  core::Ownership Ownership;
  // Every network of the organisation by id.
  std::unordered_map<std::string, sqlcgen::ListNetworksRow, TextHash, std::equal_to<>> networks;

  static base::Result<netAccess> Load(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p);

  // Whether `p` sees an object of network `network_id` ("" for one outside
  // networks) in a list that needs `permission`: always when the role holds
  // the permission; otherwise, through the network-manager permissions,
  // only objects of the networks `p` manages, and nothing outside networks.
  bool sees(const authn::Principal& p, const authz::Permission& permission, std::string_view network_id) const;
};

// 403 not_network_owner: the refusal of a network right.
base::Failure errNotNetworkOwner();

// Network `network_id` exists (else 404 "network not found", to every
// caller) and `p` manages it (else errNotNetworkOwner).
base::Status requireNetwork(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                            std::string_view network_id);

// `p` may change device `device_id`: a device in a network needs that
// network's right (requireNetwork); a device outside networks is refused
// to role "user" only. An empty id, or one of no device, passes: telling
// the caller of an unknown device is the operation's own answer. Any other
// failed read is returned, never taken as permission.
base::Status requireDeviceOwner(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                std::string_view device_id);

// `p` may change resource `resource_id`: its rights are those of its host
// device, or of its gateway device when it has no host. A resource with
// neither, and an unknown or empty id, pass.
base::Status requireResourceOwner(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                  std::string_view resource_id);

// `p` may change team `team_id`. A team that manages networks, itself or
// through one of its roles, may be changed only by a principal that
// manages every one of them; a team that manages none only by a principal
// whose role holds "teams.manage". Both refusals are 403 network_team. The
// operation's own "teams.manage" is the REST layer's check.
base::Status requireTeam(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                         std::string_view team_id);

// The team-rights function of `p` (TeamRightsFunc: whether it may change
// a team, by team id): the same answers as requireTeam, without a read per
// team. Built from its Ownership and the team behind every manager row of
// the organisation that names a team or a team role (ListNetworkTeams);
// Service::TeamRights reads both and returns it.
TeamRightsFunc teamRights(const authn::Principal& p, Ownership own,
                          const std::vector<sqlcgen::ListNetworkTeamsRow>& managers);

// ---- Subjects: users, teams and team roles named by network managers,
// access rules, shares and OIDC clients.

// A subject as a caller gives it. Manager subjects have the type "user",
// "team" or "team_role"; other areas add types of their own.
struct SubjectRef {
  std::string Type;
  std::string ID;

  friend bool operator==(const SubjectRef&, const SubjectRef&) = default;
};

// A subject as shown. Name is a user's e-mail address, a team's name, or
// for a team role its team's name, " / " and the role's name.
struct SubjectView {
  std::string Type;
  std::string ID;
  std::string Name;

  friend bool operator==(const SubjectView&, const SubjectView&) = default;
};

// The subject exists in the organisation of `q`: a user (not deleted), a
// team or a team role. Else 400 invalid_subject on `field`: "subject type
// must be user, team or team_role" for another type, "unknown <type>" when
// the lookup fails for any reason.
base::Status checkSubject(const base::Context& ctx, const store::OrgQ& q, std::string_view type,
                          std::string_view id, std::string_view field);

}  // namespace kestramar::core
