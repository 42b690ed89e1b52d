/*
 * Manages an organisation's networks: their names, their managers and the devices placed in them.
 * Reads fetch plain rows and pass them through networkViews, which adds the managers and whether
 * the caller may manage each one. Creating, updating and deleting each run in one Store.Write
 * transaction that changes the rows, emits events and ends with the audit entry, so a failing step
 * returns before the later ones. setManagers and setDeviceNetwork work in a transaction the caller
 * has already opened.
 */
#include "internal/core/networks.h"

#include <set>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {

const authz::Permission kNetworksManage = "networks.manage";

// The list query has its own row type, converted here so that both reads share networkViews. The
// values are given by position, so they must follow the field order of GetNetworkRow.
sqlcgen::GetNetworkRow AsNetworkRow(sqlcgen::ListNetworksRow r) {
  return {std::move(r.ID),     std::move(r.OrgID), std::move(r.Name), std::move(r.Description),
          r.CreatedAt,         r.UpdatedAt,        r.DeviceCount};
}

base::Failure errNameRequired() { return ErrBadRequest("invalid_name", "name", "name is required"); }

constexpr std::string_view kNetworkExists = "a network with this name exists";

audit::Value::List AuditList(const std::vector<std::string>& texts) {
  audit::Value::List out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

// One query covers the whole organisation and the rows are grouped in memory. A network without
// managers has no entry, so callers must use find and accept a miss.
base::Result<ManagersByNetwork> networkManagers(const base::Context& ctx, const store::OrgQ& q) {
  KM_ASSIGN_OR_RETURN(auto rows, q.ListNetworkManagers(ctx));
  ManagersByNetwork out;
  out.reserve(rows.size());
  // The rows come by creation time, then id: the order the managers were named.
  for (auto& m : rows) {
    out[m.NetworkID].push_back({std::move(m.SubjectType), std::move(m.SubjectID), std::move(m.SubjectName)});
  }
  return out;
}

base::Result<std::vector<NetworkView>> networkViews(const base::Context& ctx, const store::OrgQ& q,
                                                    const authn::Principal& p,
                                                    std::vector<sqlcgen::GetNetworkRow> rows) {
  // Ownership and managers are read once for the whole list, not once per network.
  KM_ASSIGN_OR_RETURN(auto own, ownership(ctx, q, p));
  KM_ASSIGN_OR_RETURN(auto managers, networkManagers(ctx, q));
  std::vector<NetworkView> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    NetworkView v{std::move(row), {}, false};
    // The list is moved out of the map, so the ids in rows must be distinct: a repeated network
    // would come out without managers. The id is read from v because row has already been moved
    // from.
    if (auto it = managers.find(v.ID); it != managers.end()) v.Managers = std::move(it->second);
    v.CanManage = own.Network(v.ID);
    out.push_back(std::move(v));
  }
  return out;
}

// Goes through the list version so that both build views the same way. One row in gives one view
// out, which is why front() can be used without a check.
base::Result<NetworkView> networkView(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                      sqlcgen::GetNetworkRow row) {
  std::vector<sqlcgen::GetNetworkRow> rows;
  rows.push_back(std::move(row));
  KM_ASSIGN_OR_RETURN(auto views, networkViews(ctx, q, p, std::move(rows)));
  return std::move(views.front());
}

// Replaces the whole manager list: the old rows go first, then one is written per distinct
// subject, so an empty list leaves the network without managers. Returns the written ones as
// type:id for the audit entry; user u1, team t1, user u1 gives user:u1 and team:t1.
base::Result<std::vector<std::string>> setManagers(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                                   std::string_view network_id,
                                                   const std::vector<SubjectRef>& subjects) {
  auto q = tx.Org(org_id);
  KM_TRY(q.DeleteNetworkManagers(ctx, network_id));
  // The set holds views into subjects, which is not changed while the set lives.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::vector<std::string> written;
  for (const auto& s : subjects) {
    if (!seen.emplace(s.Type, s.ID).second) continue;
    KM_TRY(checkSubject(ctx, q, s.Type, s.ID, "managers"));
    sqlcgen::CreateNetworkManagerParams row;
    row.ID = secrets::NewID();
    row.NetworkID = std::string(network_id);
    // Exactly one of the three id columns is set. Whatever is neither user nor team goes to
    // TeamRoleID, so a new subject type needs its own branch.
    if (s.Type == "user") row.UserID = s.ID;
    else if (s.Type == "team") row.TeamID = s.ID;
    else row.TeamRoleID = s.ID;
    row.CreatedAt = tx.NowMillis();
    KM_TRY(q.CreateNetworkManager(ctx, std::move(row)));
    written.push_back(s.Type + ":" + s.ID);
  }
  return written;
}

// Moves a device into a network, or out of any when network_id is empty. The row passed in is
// updated as well, but only once the database writes have succeeded, so the caller can go on using
// it.
base::Status setDeviceNetwork(const base::Context& ctx, store::Tx& tx, const authn::Principal& p,
                              std::string_view network_id, sqlcgen::GetDeviceRow& device) {
  const std::string current = device.NetworkID.value_or("");
  // An unchanged network ends here, before any check, write or event.
  if (network_id == current) return base::Ok();
  if (network_id.empty() && device.Kind == "stationary_network") {
    return base::Fail(ErrBadRequest("server_needs_network", "networkId",
                                    "a server belongs to a network; move it to another one or remove it"));
  }
  auto q = tx.Org(device.OrgID);
  if (!network_id.empty()) {
    if (device.Kind != "stationary_user" && device.Kind != "stationary_network") {
      return base::Fail(
          ErrBadRequest("network_needs_stationary", "networkId", "only stationary devices belong to a network"));
    }
    if (auto allowed = requireNetwork(ctx, q, p, network_id); !allowed) {
      const Error* e = AsError(allowed.error());
      // An unknown network is a bad field in the request, so its 404 becomes a 400 on networkId;
      // passed on as it is, it could be taken for a missing device. Other refusals go back
      // unchanged.
      if (e && e->Status == 404) return base::Fail(ErrBadRequest("invalid_network", "networkId", "unknown network"));
      return allowed;
    }
  }
  // Leaving networks is stored as no value, not as an empty id.
  std::optional<std::string> target;
  if (!network_id.empty()) target = std::string(network_id);

  KM_ASSIGN_OR_RETURN(auto changed, q.SetDeviceNetwork(ctx, {.NetworkID = target, .UpdatedAt = tx.NowMillis(),
                                                             .OrgID = "", .ID = device.ID}));
  // No row changed means the device is no longer there, although the caller had read it.
  if (changed == 0) return base::Fail(ErrNotFound("device"));

  // The VPN exits the device hosts go where it goes; out of networks they
  // belong to the device's owner.
  KM_ASSIGN_OR_RETURN(auto exits, q.ListExternalExits(ctx));
  for (const auto& x : exits) {
    if (x.GatewayDeviceID != device.ID) continue;
    sqlcgen::SetExternalExitOwnerParams change;
    change.NetworkID = target;
    // An exit is given either a network or an owning user, never both: with a target, OwnerUserID
    // stays unset.
    if (!target) change.OwnerUserID = device.OwnerUserID;
    change.UpdatedAt = tx.NowMillis();
    change.ID = x.DeviceID;
    KM_ASSIGN_OR_RETURN(auto moved, q.SetExternalExitOwner(ctx, std::move(change)));
    static_cast<void>(moved);  // the row was just listed as an exit
  }

  device.NetworkID = target;
  device.UpdatedAt = tx.NowMillis();
  // Both ends of a move are told: from n1 to n2 emits n1, then n2, while joining or leaving emits
  // just one. current is a copy taken at the start, so it still names the old network after device
  // was updated.
  if (!current.empty()) tx.Emit(events::kOrgNetworks, device.OrgID, current);
  if (target) tx.Emit(events::kOrgNetworks, device.OrgID, *target);
  return base::Ok();
}

// ---- Service operations.

Result<std::vector<NetworkView>> Service::ListNetworks(const base::Context& ctx, const authn::Principal& p) {
  // The caller does not narrow the list; what p may change shows only in each view's CanManage.
  auto q = Store.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(auto rows, q.ListNetworks(ctx));
  std::vector<sqlcgen::GetNetworkRow> networks;
  networks.reserve(rows.size());
  for (auto& r : rows) networks.push_back(AsNetworkRow(std::move(r)));
  return networkViews(ctx, q, p, std::move(networks));
}

Result<NetworkDetails> Service::GetNetwork(const base::Context& ctx, const authn::Principal& p,
                                           std::string_view id) {
  auto q = Store.Org(p.OrgID);
  // Read first, so that an unknown id ends as not found before managers and devices are queried.
  KM_ASSIGN_OR_RETURN(auto row, notFound(q.GetNetwork(ctx, id), "network"));
  NetworkDetails out;
  KM_ASSIGN_OR_RETURN(out.Network, networkView(ctx, q, p, std::move(row)));
  KM_ASSIGN_OR_RETURN(out.Devices, q.ListDevicesOfNetwork(ctx, std::string(id)));
  return out;
}

Result<NetworkView> Service::CreateNetwork(const base::Context& ctx, const authn::Principal& p,
                                           std::string_view name, std::string_view description,
                                           const std::optional<std::vector<SubjectRef>>& managers) {
  // Network managers pass the REST layer's check but create no networks.
  if (!p.OrgWide(kNetworksManage)) {
    return base::Fail(ErrForbidden("forbidden", "missing permission {}", kNetworksManage));
  }
  const std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(errNameRequired());
  std::vector<SubjectRef> subjects;
  // A missing list and an empty one differ: without a list the creating user becomes the manager,
  // while an empty list creates a network with none. A caller without a user id adds nobody.
  if (managers) subjects = *managers;
  else if (!p.UserID.empty()) subjects.push_back({"user", p.UserID});

  const std::string org = p.OrgID;
  const std::string id = secrets::NewID();
  sqlcgen::GetNetworkRow row;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_TRY(uniqueErr(q.CreateNetwork(ctx, {.ID = id, .OrgID = "", .Name = trimmed,
                                           .Description = std::string(description),
                                           .CreatedAt = tx.NowMillis(), .UpdatedAt = tx.NowMillis()}),
                     "network_exists", kNetworkExists));
    // The manager rows carry the network's id, so the network is created first.
    KM_ASSIGN_OR_RETURN(auto written, setManagers(ctx, tx, org, id, subjects));
    // Read back in the same transaction, to return what was stored, including the device count.
    KM_ASSIGN_OR_RETURN(row, q.GetNetwork(ctx, id));
    tx.Emit(events::kOrgNetworks, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "network.create", "network", id,
                      {{"name", trimmed}, {"managers", AuditList(written)}});
  }));
  // Built after the transaction, so ownership and managers include the rows just written.
  return networkView(ctx, Store.Org(org), p, std::move(row));
}

Result<NetworkView> Service::UpdateNetwork(const base::Context& ctx, const authn::Principal& p, std::string_view id,
                                           std::string_view name, std::string_view description,
                                           const std::optional<std::vector<SubjectRef>>& managers) {
  const std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(errNameRequired());
  const std::string org = p.OrgID;
  sqlcgen::GetNetworkRow row;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    // The right is checked inside the transaction, next to the write that depends on it.
    KM_TRY(requireNetwork(ctx, q, p, id));
    KM_ASSIGN_OR_RETURN(auto changed,
                        uniqueErr(q.UpdateNetwork(ctx, {.Name = trimmed, .Description = std::string(description),
                                                        .UpdatedAt = tx.NowMillis(), .OrgID = "",
                                                        .ID = std::string(id)}),
                                  "network_exists", kNetworkExists));
    static_cast<void>(changed);  // requireNetwork has just read the row
    audit::Details details{{"name", trimmed}};
    // Without a list the managers stay as they are and the audit entry does not mention them; an
    // empty list removes them all.
    if (managers) {
      KM_ASSIGN_OR_RETURN(auto written, setManagers(ctx, tx, org, id, *managers));
      details["managers"] = AuditList(written);
    }
    KM_ASSIGN_OR_RETURN(row, q.GetNetwork(ctx, id));
    tx.Emit(events::kOrgNetworks, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "network.update", "network", id, std::move(details));
  }));
  return networkView(ctx, Store.Org(org), p, std::move(row));
}

Status Service::DeleteNetwork(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  const std::string org = p.OrgID;
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_TRY(requireNetwork(ctx, q, p, id));
    // Read before the deletion because the audit entry at the end needs the name.
    KM_ASSIGN_OR_RETURN(auto network, notFound(q.GetNetwork(ctx, id), "network"));
    const std::optional<std::string> net = std::string(id);
    KM_ASSIGN_OR_RETURN(auto servers, q.CountServersOfNetwork(ctx, net));
    // Servers can't exist outside a network, as setDeviceNetwork also insists, so they block the
    // deletion instead of being detached like the other devices.
    if (servers > 0) {
      return base::Fail(ErrConflict("network_has_servers", "remove the network's servers and VPN exits first"));
    }
    // Devices are detached and auth keys deleted before the network row they refer to.
    KM_TRY(q.ClearNetworkDevices(ctx, net));
    KM_TRY(q.DeleteNetworkAuthKeys(ctx, id));
    // The guard above proved the row; its managers go with it.
    KM_ASSIGN_OR_RETURN(auto deleted, q.DeleteNetwork(ctx, id));
    static_cast<void>(deleted);
    tx.Emit(events::kOrgNetworks, org, id);
    // The detached devices changed too, so a device event goes out beside the network one.
    tx.Emit(events::kOrgDevice, org, "");
    return audit::Org(ctx, tx, org, p.Actor(), "network.delete", "network", id, {{"name", network.Name}});
  });
}

}  // namespace kestramar::core
