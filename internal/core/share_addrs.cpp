// The translation addresses that shares and gateway-served apps need: a
// partner device's pair of addresses in an organisation's device ranges,
// and an app's address in an organisation's virtual pool. One pass inserts
// what the policy compiler found missing, all or nothing.

#include <set>
#include <string>
#include <vector>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/share_partners.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/routes.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/shares.h"
#include "internal/events/events.h"
#include "internal/ipam/ipam.h"
#include "internal/policy/policy.h"
#include "internal/store/scopes.h"
#include "platform/base/abort.h"
#include "platform/netip/netip.h"

namespace kestramar::core {

namespace {

using base::Fail;
using netip::Addr;
using netip::Prefix;

// A free address of `owner`'s virtual pool: none that an app holds there,
// none inside a virtual range of its routes.
Result<Addr> PickAppAddr(const base::Context& ctx, const store::OrgQ& q) {
  KM_ASSIGN_OR_RETURN(const auto settings, q.GetOrgSettings(ctx));
  KM_ASSIGN_OR_RETURN(const Prefix pool_given, Prefix::Parse(settings.VirtualPoolV4));
  const Prefix pool = pool_given.Masked();
  KM_ASSIGN_OR_RETURN(const auto cidrs, q.ListVirtualCIDRs(ctx));
  std::vector<Prefix> routes;
  routes.reserve(cidrs.size());
  for (const auto& c : cidrs) {
    if (!c.VirtualCIDR) continue;
    if (auto range = Prefix::Parse(*c.VirtualCIDR)) routes.push_back(range->Masked());
  }
  KM_ASSIGN_OR_RETURN(const AddrSet taken, takenAppAddrs(ctx, q));
  auto picked = ipam::Allocate(pool, [&](const Addr& a) {
    if (taken.Contains(a)) return true;
    for (const auto& r : routes) {
      if (r.Contains(a)) return true;
    }
    return false;
  });
  if (!picked && picked.error().Is(ipam::kExhausted)) {
    return Fail(ErrConflict("virtual_pool_exhausted", "the virtual pool {} is exhausted", pool.ToString()));
  }
  return picked;
}

}  // namespace

Status Service::AllocateShareAddrs(const base::Context& ctx, const std::vector<policy::AddrNeed>& addr_needs,
                                   const std::vector<policy::AppNeed>& app_needs) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::int64_t now = tx.NowMillis();
    std::set<std::string, std::less<>> changed;
    for (const auto& need : addr_needs) {
      requireOrg(need.Owner);
      requireOrg(need.DeviceOrg);
      // A device deleted since the needs were computed needs nothing.
      if (!tx.Org(need.DeviceOrg).GetDevice(ctx, need.DeviceID)) continue;
      KM_ASSIGN_OR_RETURN(const DeviceAddrs addrs, allocateAddrs(ctx, tx, need.Owner));
      KM_ASSIGN_OR_RETURN(const auto inserted, tx.Org(need.Owner)
                                                   .CreateForeignAddress(ctx, {.OrgID = "",
                                                                               .DeviceID = need.DeviceID,
                                                                               .DeviceOrgID = need.DeviceOrg,
                                                                               .IPv4 = addrs.IPv4.ToString(),
                                                                               .IPv6 = addrs.IPv6.ToString(),
                                                                               .CreatedAt = now}));
      if (inserted == 0) continue;
      changed.emplace(need.Owner);
      changed.emplace(need.DeviceOrg);
    }
    for (const auto& need : app_needs) {
      requireOrg(need.Owner);
      const store::OrgQ q = tx.Org(need.Owner);
      KM_ASSIGN_OR_RETURN(const Addr addr, PickAppAddr(ctx, q));
      const std::string text = addr.ToString();
      std::int64_t inserted = 0;
      if (need.Owner == need.AppOrg) {
        if (!q.GetResource(ctx, need.AppID)) continue;
        if (need.Local) {
          KM_ASSIGN_OR_RETURN(
              inserted, q.CreateLocalAppAddress(
                            ctx, {.OrgID = "", .ResourceID = need.AppID, .IPv4 = text, .CreatedAt = now}));
        } else {
          KM_ASSIGN_OR_RETURN(
              inserted, q.CreateAppAddress(
                            ctx, {.OrgID = "", .ResourceID = need.AppID, .IPv4 = text, .CreatedAt = now}));
        }
      } else {
        // A shared app deleted since the needs were computed is skipped like
        // a vanished own app, rather than failing the pass on the row's
        // reference and holding back every other organisation's needs.
        requireOrg(need.AppOrg);
        if (!tx.Org(need.AppOrg).GetResource(ctx, need.AppID)) continue;
        KM_ASSIGN_OR_RETURN(inserted, q.CreateForeignAppAddress(ctx, {.OrgID = "",
                                                                      .ResourceID = need.AppID,
                                                                      .AppOrgID = need.AppOrg,
                                                                      .IPv4 = text,
                                                                      .CreatedAt = now}));
      }
      if (inserted == 0) continue;
      changed.emplace(need.Owner);
      changed.emplace(need.AppOrg);
    }
    for (const auto& org : changed) tx.Emit(events::kOrgAccess, org, "");
    return base::Ok();
  });
}

}  // namespace kestramar::core
