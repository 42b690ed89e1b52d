// The three writes of resources: create, update and delete, each one write
// transaction after validation, answering with the view read after the
// commit.

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/core/app_icons.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/ownership.h"
#include "internal/core/resources.h"
#include "internal/core/share_partners.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {

using base::Fail;

constexpr std::string_view kResourceExists = "a resource with this name exists";

// The owner check of a resource's devices: the host, else the gateway; then
// the failover exit.
Status RequireTargetOwners(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                           const ResourceInput& in) {
  KM_TRY(requireDeviceOwner(ctx, q, p, in.HostDeviceID.empty() ? in.GatewayDeviceID : in.HostDeviceID));
  return requireDeviceOwner(ctx, q, p, in.FailoverDeviceID);
}

Status InsertPort(const base::Context& ctx, const store::OrgQ& q, std::string_view resource_id, const PortSpec& p,
                  std::int64_t now) {
  return q.CreateResourcePort(ctx, {.ID = secrets::NewID(), .OrgID = "", .ResourceID = std::string(resource_id),
                                    .Protocol = p.Protocol, .PortFrom = p.From, .PortTo = p.To, .Mode = p.Mode,
                                    .Name = p.Name, .Scheme = p.Scheme, .CreatedAt = now});
}

}  // namespace

Status setInternetDomains(const base::Context& ctx, const store::OrgQ& q, std::string_view resource_id, bool fresh,
                          const ResourceInput& in) {
  if (in.Kind != kKindInternet) return base::Ok();
  bool had = false;
  if (!fresh) {
    KM_ASSIGN_OR_RETURN(auto all, q.ListInternetDomains(ctx));
    std::vector<std::string> stored;
    for (auto& d : all) {
      if (d.ResourceID == resource_id) stored.push_back(base::ToLower(d.Pattern));
    }
    if (stored == in.Domains) return base::Ok();
    had = !stored.empty();
    KM_TRY(q.ClearInternetDomains(ctx, resource_id));
    KM_TRY(q.DeleteDNSMappingsOfResource(ctx, resource_id));
  }
  for (const auto& pattern : in.Domains) {
    KM_TRY(q.AddInternetDomain(ctx, {.OrgID = "", .ResourceID = std::string(resource_id), .Pattern = pattern}));
  }
  const auto set = [&](std::optional<std::string> v4, std::optional<std::string> v6) -> Status {
    KM_ASSIGN_OR_RETURN(auto changed, q.SetResourceBlocks(ctx, {.BlockV4 = std::move(v4), .BlockV6 = std::move(v6),
                                                                .OrgID = "", .ID = std::string(resource_id)}));
    static_cast<void>(changed);
    return base::Ok();
  };
  if (in.Domains.empty()) return fresh ? base::Ok() : set(std::nullopt, std::nullopt);
  if (had) return base::Ok();
  KM_ASSIGN_OR_RETURN(auto blocks, allocBlocks(ctx, q));
  return set(nullStr(blocks.first), nullStr(blocks.second));
}

Result<ResourceView> Service::CreateResource(const base::Context& ctx, const authn::Principal& p, ResourceInput in) {
  KM_TRY(in.validate());
  const std::string org = p.OrgID;
  const std::string id = secrets::NewID();
  if (in.Icon) KM_TRY(keepUpload(*in.Icon, ""));
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_TRY(RequireTargetOwners(ctx, q, p, in));
    KM_TRY(checkTargets(ctx, tx, q, in));
    const std::int64_t now = tx.NowMillis();
    KM_TRY(uniqueErr(q.CreateResource(ctx, {.ID = id, .OrgID = "", .Name = in.Name, .Description = in.Description,
                                            .Kind = in.Kind, .HostDeviceID = nullStr(in.HostDeviceID),
                                            .GatewayDeviceID = nullStr(in.GatewayDeviceID),
                                            .HostAddress = nullStr(in.HostAddress), .HostType = in.HostType,
                                            .ContainerNetwork = in.ContainerNetwork, .CIDR = nullStr(in.CIDR),
                                            .FailureMode = nullStr(in.FailureMode),
                                            .FailoverDeviceID = nullStr(in.FailoverDeviceID),
                                            .Icon = in.Icon.value_or(""), .CreatedAt = now, .UpdatedAt = now}),
                     "resource_exists", kResourceExists));
    KM_TRY(setInternetDomains(ctx, q, id, true, in));
    for (const auto& port : in.Ports) KM_TRY(InsertPort(ctx, q, id, port, now));
    tx.Emit(events::kOrgAccess, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "resource.create", "resource", id, appDetails(in));
  }));
  return GetResource(ctx, p, id);
}

Result<ResourceView> Service::UpdateResource(const base::Context& ctx, const authn::Principal& p,
                                             std::string_view resource_id, ResourceInput in) {
  KM_TRY(in.validate());
  const std::string org = p.OrgID;
  std::string id;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto stored, notFound(q.GetResource(ctx, resource_id), "resource"));
    id = stored.ID;
    if (stored.Kind != in.Kind) {
      return Fail(ErrBadRequest("kind_fixed", "kind", "the kind of a resource cannot change"));
    }
    KM_TRY(requireResourceOwner(ctx, q, p, stored.ID));
    KM_TRY(RequireTargetOwners(ctx, q, p, in));
    KM_TRY(checkTargets(ctx, tx, q, in));
    const std::int64_t now = tx.NowMillis();
    KM_ASSIGN_OR_RETURN(
        auto changed,
        uniqueErr(q.UpdateResource(ctx, {.Name = in.Name, .Description = in.Description,
                                         .HostDeviceID = nullStr(in.HostDeviceID),
                                         .GatewayDeviceID = nullStr(in.GatewayDeviceID),
                                         .HostAddress = nullStr(in.HostAddress), .HostType = in.HostType,
                                         .ContainerNetwork = in.ContainerNetwork, .CIDR = nullStr(in.CIDR),
                                         .FailureMode = nullStr(in.FailureMode),
                                         .FailoverDeviceID = nullStr(in.FailoverDeviceID), .UpdatedAt = now,
                                         .OrgID = "", .ID = id}),
                  "resource_exists", kResourceExists));
    if (changed == 0) return Fail(ErrNotFound("resource"));
    KM_TRY(setIconTx(ctx, q, id, in.Icon, now, stored.Icon));
    KM_TRY(setInternetDomains(ctx, q, id, false, in));

    KM_ASSIGN_OR_RETURN(auto ports, q.ListPortsOfResource(ctx, id));
    std::unordered_set<std::string> kept;
    for (const auto& port : in.Ports) {
      if (port.ID.empty()) {
        KM_TRY(InsertPort(ctx, q, id, port, now));
        continue;
      }
      const bool ours = std::any_of(ports.begin(), ports.end(), [&](const auto& s) { return s.ID == port.ID; });
      if (!ours) return Fail(ErrBadRequest("invalid_port", "ports", "unknown port id"));
      KM_ASSIGN_OR_RETURN(auto n, q.UpdateResourcePort(ctx, {.Protocol = port.Protocol, .PortFrom = port.From,
                                                             .PortTo = port.To, .Mode = port.Mode, .Name = port.Name,
                                                             .Scheme = port.Scheme, .OrgID = "", .ID = port.ID,
                                                             .ResourceID = id}));
      static_cast<void>(n);  // read above in this transaction
      kept.insert(port.ID);
    }
    for (const auto& s : ports) {
      if (kept.contains(s.ID)) continue;
      auto deleted = q.DeleteResourcePort(ctx, s.ID);
      if (!deleted && isFKErr(deleted.error())) {
        return Fail(ErrConflict("port_in_use", "port {}/{} is named by a rule or share; change those first",
                                s.Protocol, s.PortFrom));
      }
      KM_TRY(deleted);
    }

    KM_TRY(releaseRoutes(ctx, tx, org, stored.GatewayDeviceID.value_or(""), stored.Name, p.Actor()));
    tx.Emit(events::kOrgAccess, org, id);
    emitSharePartners(ctx, tx, org);
    return audit::Org(ctx, tx, org, p.Actor(), "resource.update", "resource", id, appDetails(in));
  }));
  return GetResource(ctx, p, id);
}

Status Service::DeleteResource(const base::Context& ctx, const authn::Principal& p, std::string_view resource_id) {
  const std::string org = p.OrgID;
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto stored, notFound(q.GetResource(ctx, resource_id), "resource"));
    KM_TRY(requireResourceOwner(ctx, q, p, stored.ID));
    emitSharePartners(ctx, tx, org);
    // A client whose link disappeared would admit every user of the
    // organisation: the clients go before the resource can.
    KM_ASSIGN_OR_RETURN(auto links, q.ListOIDCClientResources(ctx));
    for (const auto& link : links) {
      if (link.ResourceID != stored.ID) continue;
      KM_ASSIGN_OR_RETURN(auto client, q.GetOIDCClient(ctx, link.ClientID));
      KM_ASSIGN_OR_RETURN(auto n, q.DeleteOIDCClient(ctx, client.ID));
      static_cast<void>(n);
      tx.Emit(events::kOrgOIDCClients, org, client.ID);
      KM_TRY(audit::Org(ctx, tx, org, p.Actor(), "oidc_client.delete", "oidc_client", client.ID,
                        {{"name", client.Name}, {"resource_id", stored.ID}}));
    }
    KM_ASSIGN_OR_RETURN(auto deleted, q.DeleteResource(ctx, stored.ID));
    if (deleted == 0) return Fail(ErrNotFound("resource"));
    KM_TRY(releaseRoutes(ctx, tx, org, stored.GatewayDeviceID.value_or(""), stored.Name, p.Actor()));
    tx.Emit(events::kOrgAccess, org, stored.ID);
    return audit::Org(ctx, tx, org, p.Actor(), "resource.delete", "resource", stored.ID, {{"name", stored.Name}});
  });
}

}  // namespace kestramar::core
