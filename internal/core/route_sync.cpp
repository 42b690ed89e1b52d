// Routes that follow other changes: the prefixes agents advertise, and the
// virtual ranges and app addresses when the organisation's pools change.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/core/addresses.h"
#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/core/routes.h"
#include "internal/db/sqlcgen/shares.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

namespace {

using netip::Prefix;

// Whether a stored address text parses and lies inside `pool`.
bool InPool(const std::string& text, const Prefix& pool) {
  auto addr = netip::Addr::Parse(text);
  return addr && pool.Contains(*addr);
}

// Whether a stored address text parses and may be held under `p`.
bool ValidIn(const pools& p, const std::string& text) {
  auto addr = netip::Addr::Parse(text);
  return addr && p.valid(*addr);
}

}  // namespace

Result<advertisedChanges> advertisedRouteChanges(const base::Context& ctx, const store::OrgQ& q,
                                                 std::string_view device_id,
                                                 const std::vector<Prefix>& advertised) {
  auto device = q.GetDevice(ctx, device_id);
  if (!device) return advertisedChanges{};  // gone or unreadable: nothing to reconcile
  return advertisedRouteChanges(ctx, q, std::move(*device), advertised);
}

Result<advertisedChanges> advertisedRouteChanges(const base::Context& ctx, const store::OrgQ& q,
                                                 sqlcgen::GetDeviceRow device,
                                                 const std::vector<Prefix>& advertised) {
  KM_ASSIGN_OR_RETURN(advertisedChanges out, advertisedRouteChangesOf(ctx, q, device.Kind, device.ID, advertised));
  if (stationaryKind(device.Kind)) out.Device = std::move(device);
  return out;
}

Result<advertisedChanges> advertisedRouteChangesOf(const base::Context& ctx, const store::OrgQ& q,
                                                   std::string_view kind, std::string_view device_id,
                                                   const std::vector<Prefix>& advertised) {
  advertisedChanges out;
  if (!stationaryKind(kind)) return out;
  KM_ASSIGN_OR_RETURN(const auto settings, q.GetOrgSettings(ctx));
  std::set<std::string, std::less<>> wanted;
  for (const auto& prefix : advertised) {
    auto masked = routeCIDR(prefix.ToString(), settings);
    if (masked) wanted.insert(masked->ToString());  // refused prefixes are left out
  }
  KM_ASSIGN_OR_RETURN(auto routes, q.ListRoutesOfDevice(ctx, std::string(device_id)));
  std::set<std::string, std::less<>> held;
  for (auto& r : routes) {
    held.insert(r.CIDR);
    if (r.Source == kRouteAgent && r.Status == kRoutePending && !wanted.contains(r.CIDR)) {
      out.Withdraw.push_back(std::move(r));
    }
  }
  for (const auto& cidr : wanted) {
    if (!held.contains(cidr)) out.Add.push_back(cidr);  // the set keeps byte order
  }
  return out;
}

Result<bool> Service::syncAdvertisedRoutes(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                           std::string_view device_id, const std::vector<Prefix>& advertised) {
  auto q = tx.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto changes, advertisedRouteChanges(ctx, q, device_id, advertised));
  if (changes.Empty()) return false;
  const auto& device = *changes.Device;
  const audit::Actor system = audit::SystemActor();
  for (const auto& r : changes.Withdraw) {
    KM_ASSIGN_OR_RETURN(auto deleted, q.DeleteRoute(ctx, r.ID));
    static_cast<void>(deleted);  // listed above in this transaction
    KM_TRY(audit::Org(ctx, tx, org_id, system, "route.withdraw", "route", r.ID,
                      {{"device", device.Name}, {"cidr", r.CIDR}}));
  }
  for (const auto& cidr : changes.Add) {
    const std::string id = secrets::NewID();
    KM_TRY(q.CreateRoute(ctx, {.ID = id, .OrgID = "", .DeviceID = device.ID, .CIDR = cidr,
                               .Source = std::string(kRouteAgent), .Status = std::string(kRoutePending),
                               .ApprovedBy = "", .ApprovedAt = std::nullopt, .Masquerade = 1,
                               .Priority = kRouteDefaultPriority, .CreatedAt = tx.NowMillis(),
                               .UpdatedAt = tx.NowMillis()}));
    KM_TRY(audit::Org(ctx, tx, org_id, system, "route.advertise", "route", id,
                      {{"device", device.Name}, {"cidr", cidr}}));
  }
  tx.Emit(events::kOrgAccess, org_id, device.ID);
  return true;
}

Status Service::renumberAccess(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                               std::string_view virtual_pool, const pools& device_pools) {
  auto q = tx.Org(org_id);

  // Addresses partners' devices hold here: a partner with one address
  // outside the device pools loses all of them and is told to ask again.
  KM_ASSIGN_OR_RETURN(auto foreign, q.ListForeignAddresses(ctx));
  for (const auto& row : foreign) {
    if (ValidIn(device_pools, row.IPv4) && ValidIn(device_pools, row.IPv6)) continue;
    KM_ASSIGN_OR_RETURN(auto released, q.DeleteForeignAddressesOf(ctx, row.DeviceOrgID));
    static_cast<void>(released);
    tx.Emit(events::kOrgAccess, row.DeviceOrgID, "");
  }

  KM_ASSIGN_OR_RETURN(const Prefix pool_given, Prefix::Parse(virtual_pool));
  const Prefix pool = pool_given.Masked();

  KM_ASSIGN_OR_RETURN(auto foreign_apps, q.ListForeignAppAddresses(ctx));
  for (const auto& row : foreign_apps) {
    if (InPool(row.IPv4, pool)) continue;
    KM_TRY(q.DeleteForeignAppAddressesOf(ctx, row.AppOrgID));
    tx.Emit(events::kOrgAccess, row.AppOrgID, "");
  }
  KM_ASSIGN_OR_RETURN(auto apps, q.ListAppAddresses(ctx));
  for (const auto& row : apps) {
    if (InPool(row.IPv4, pool)) continue;
    KM_TRY(q.DeleteAppAddress(ctx, row.ResourceID));
    tx.Emit(events::kOrgAccess, org_id, "");
  }
  KM_ASSIGN_OR_RETURN(auto local_apps, q.ListLocalAppAddresses(ctx));
  for (const auto& row : local_apps) {
    if (InPool(row.IPv4, pool)) continue;
    KM_TRY(q.DeleteLocalAppAddress(ctx, row.ResourceID));
    tx.Emit(events::kOrgAccess, org_id, "");
  }

  // Virtual ranges that left the pool: each CIDR gets one new range, which
  // every route of that CIDR then holds.
  KM_ASSIGN_OR_RETURN(auto routes, q.ListRoutes(ctx));
  KM_ASSIGN_OR_RETURN(const auto settings, q.GetOrgSettings(ctx));
  std::map<std::string, std::string, std::less<>> moved;
  for (const auto& r : routes) {
    if (!r.VirtualCIDR) continue;
    auto range = Prefix::Parse(*r.VirtualCIDR);
    if (!range) continue;
    if (pool.Contains(range->addr()) && range->bits() >= pool.bits()) continue;
    sqlcgen::UpdateRouteParams row{.Status = r.Status, .ApprovedBy = r.ApprovedBy, .ApprovedAt = r.ApprovedAt,
                                   .Masquerade = r.Masquerade, .VirtualCIDR = std::nullopt, .Priority = r.Priority,
                                   .UpdatedAt = tx.NowMillis(), .OrgID = "", .ID = r.ID};
    auto it = moved.find(r.CIDR);
    if (it == moved.end()) {
      // Cleared first, so that the search does not hand the old range back.
      KM_ASSIGN_OR_RETURN(auto cleared, q.UpdateRoute(ctx, row));
      static_cast<void>(cleared);
      KM_ASSIGN_OR_RETURN(const Prefix fresh, virtualFor(ctx, q, r.CIDR, settings));
      it = moved.emplace(r.CIDR, fresh.ToString()).first;
    }
    row.VirtualCIDR = it->second;
    KM_ASSIGN_OR_RETURN(auto written, q.UpdateRoute(ctx, row));
    static_cast<void>(written);
  }
  if (!moved.empty()) tx.Emit(events::kOrgAccess, org_id, "");
  return base::Ok();
}

}  // namespace kestramar::core
