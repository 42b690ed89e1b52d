// Subnet routes: prefix rules, virtual ranges, rights, and the three
// changing operations.

#include "internal/core/routes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/core/errors.h"
#include "internal/core/ownership.h"
#include "internal/core/resources.h"
#include "internal/core/share_partners.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/abort.h"

namespace kestramar::core {

namespace {

using netip::Prefix;

const authz::Permission kDevicesRead = "devices.read";
const authz::Permission kDevicesManage = "devices.manage";

// The blocks tried in one pool at most.
constexpr std::uint64_t kMaxCandidates = 65'536;

bool InNetwork(const std::optional<std::string>& network_id) { return network_id && !network_id->empty(); }

std::uint64_t V4Value(const netip::Addr& a) {
  const auto b = a.As4();
  return (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
}

// The stored route R of device D, as every change reads it: any failure of
// the read, or a route of another device, is the route's 404.
Result<sqlcgen::Route> RouteOfDevice(const base::Context& ctx, const store::OrgQ& q, std::string_view route_id,
                                     const sqlcgen::GetDeviceRow& device) {
  auto route = q.GetRoute(ctx, route_id);
  if (!route || route->DeviceID != device.ID) return base::Fail(ErrNotFound("route"));
  return route;
}

}  // namespace

Result<Prefix> routeCIDR(std::string_view text, const sqlcgen::OrgSetting& settings) {
  auto parsed = Prefix::Parse(text);
  if (!parsed) {
    return base::Fail(ErrBadRequest("invalid_cidr", "cidr", "enter a subnet like 192.168.1.0/24"));
  }
  const Prefix masked = parsed->Masked();
  if (masked.bits() == 0) {
    return base::Fail(ErrBadRequest("route_default", "cidr", "a default route is an exit node, not a subnet route"));
  }
  const netip::Addr& a = masked.addr();
  if (a.IsLoopback() || a.IsMulticast() || a.IsLinkLocalUnicast() || a.IsUnspecified()) {
    return base::Fail(ErrBadRequest("invalid_cidr", "cidr", "{} cannot be routed", masked.ToString()));
  }
  for (const std::string* range : {&settings.IPv4Range, &settings.IPv6Range, &settings.MappingPoolV4,
                                   &settings.MappingPoolV6, &settings.VirtualPoolV4}) {
    auto r = Prefix::Parse(*range);
    if (!r || !r->Overlaps(masked)) continue;
    return base::Fail(ErrBadRequest("route_overlaps_overlay", "cidr", "{} overlaps the organization's range {}",
                                    masked.ToString(), *range));
  }
  return masked;
}

std::optional<Prefix> freeBlock(const Prefix& pool, int bits, const std::vector<Prefix>& taken) {
  const Prefix p = pool.Masked();
  if (!p.IsValid() || !p.Is4() || bits < p.bits() || bits > 32) return std::nullopt;
  const std::uint64_t base = V4Value(p.addr());
  const std::uint64_t size = std::uint64_t{1} << (32 - bits);
  const std::uint64_t count = std::min<std::uint64_t>(std::uint64_t{1} << (bits - p.bits()), kMaxCandidates);

  // The taken IPv4 blocks as address intervals, by first address. A
  // candidate is taken when some block starting at or before its last
  // address ends at or after its first: the largest end among the blocks
  // started so far tells, so one pass over both lists decides them all.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(taken.size());
  for (const auto& t : taken) {
    if (!t.IsValid() || !t.Is4()) continue;
    spans.emplace_back(V4Value(t.First()), V4Value(t.Last()));
  }
  std::sort(spans.begin(), spans.end());
  std::size_t next = 0;
  bool any = false;
  std::uint64_t max_end = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t first = (base + i * size) & 0xffff'ffffu;
    const std::uint64_t last = first + size - 1;
    while (next < spans.size() && spans[next].first <= last) {
      max_end = any ? std::max(max_end, spans[next].second) : spans[next].second;
      any = true;
      ++next;
    }
    if (any && max_end >= first) continue;
    auto block = Prefix::Make(netip::Addr::V4(static_cast<std::uint32_t>(first)), bits);
    if (block) return *block;
  }
  return std::nullopt;
}

Result<Prefix> virtualFor(const base::Context& ctx, const store::OrgQ& q, std::string_view cidr,
                          const sqlcgen::OrgSetting& settings) {
  auto parsed = Prefix::Parse(cidr);
  if (!parsed) throw base::Abort("routes: virtual range asked for a prefix that does not parse: " + std::string(cidr));
  const Prefix c = parsed->Masked();
  if (!c.Is4()) {
    return base::Fail(ErrBadRequest("virtual_ipv4_only", "virtual", "virtual ranges are available for IPv4 routes"));
  }
  KM_ASSIGN_OR_RETURN(const Prefix pool_given, Prefix::Parse(settings.VirtualPoolV4));
  const Prefix pool = pool_given.Masked();

  KM_ASSIGN_OR_RETURN(auto pairs, q.ListVirtualCIDRs(ctx));
  std::vector<Prefix> taken;
  taken.reserve(pairs.size());
  for (const auto& pair : pairs) {
    if (!pair.VirtualCIDR) continue;
    auto range = Prefix::Parse(*pair.VirtualCIDR);
    if (!range || !range->Overlaps(pool)) continue;
    // Routes of one CIDR share one range. Only a range that lies inside
    // the pool is shared; one that merely overlaps it (left from a pool
    // that was replaced) is only kept clear of.
    const bool inside = pool.Contains(range->addr()) && range->bits() >= pool.bits();
    if (pair.CIDR == cidr && inside) return range->Masked();
    taken.push_back(*range);
  }
  KM_ASSIGN_OR_RETURN(const AddrSet apps, takenAppAddrs(ctx, q));
  for (const auto& a : apps.Sorted()) {
    if (auto single = Prefix::Make(a, 32)) taken.push_back(*single);
  }
  if (auto block = freeBlock(pool, c.bits(), taken)) return *block;
  return base::Fail(
      ErrConflict("virtual_pool_exhausted", "the virtual pool {} has no free /{} left", pool.ToString(), c.bits()));
}

Result<sqlcgen::GetDeviceRow> routeDevice(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                          std::string_view device_id) {
  KM_ASSIGN_OR_RETURN(auto device, notFound(q.GetDevice(ctx, device_id), "device"));
  const bool owns = ownDevice(p, device);
  if (InNetwork(device.NetworkID) && (p.Can(kDevicesRead) || owns)) {
    KM_TRY(requireNetwork(ctx, q, p, *device.NetworkID));
    return device;
  }
  if (p.Can(kDevicesManage) || owns) return device;
  if (p.IsOrg() && p.OrgWide(kDevicesRead)) {
    return base::Fail(ErrForbidden("forbidden", "missing permission {}", kDevicesManage));
  }
  return base::Fail(ErrNotFound("device"));
}

bool mayApproveRoute(const authn::Principal& p, bool network_term, std::string_view kind,
                     std::string_view owner_user_id, bool self_approval) {
  if (network_term) return true;
  if (p.Can(kDevicesManage)) return true;
  return self_approval && kind == kStationaryUser && !p.UserID.empty() && owner_user_id == p.UserID;
}

Result<RouteView> Service::CreateRoute(const base::Context& ctx, const authn::Principal& p, std::string_view device_id,
                                       std::string_view cidr) {
  const std::string org = p.OrgID;
  const std::string id = secrets::NewID();
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto device, routeDevice(ctx, q, p, device_id));
    if (!stationaryKind(device.Kind)) {
      return base::Fail(
          ErrBadRequest("flags_require_stationary", "cidr", "routes are only available for stationary devices"));
    }
    KM_ASSIGN_OR_RETURN(auto settings, q.GetOrgSettings(ctx));
    KM_ASSIGN_OR_RETURN(const Prefix prefix, routeCIDR(cidr, settings));
    const std::string text = prefix.ToString();
    KM_TRY(uniqueErr(q.CreateRoute(ctx, {.ID = id, .OrgID = "", .DeviceID = device.ID, .CIDR = text,
                                         .Source = std::string(kRouteManual), .Status = std::string(kRoutePending),
                                         .ApprovedBy = "", .ApprovedAt = std::nullopt, .Masquerade = 1,
                                         .Priority = kRouteDefaultPriority, .CreatedAt = tx.NowMillis(),
                                         .UpdatedAt = tx.NowMillis()}),
                     "route_exists", "the device already has this route"));
    tx.Emit(events::kOrgAccess, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "route.create", "route", id, {{"device", device.Name}, {"cidr", text}});
  }));
  return getRoute(ctx, p, id);
}

Result<RouteView> Service::UpdateRoute(const base::Context& ctx, const authn::Principal& p, std::string_view device_id,
                                       std::string_view route_id, const RouteUpdate& u) {
  const std::string org = p.OrgID;
  std::string id;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto device, routeDevice(ctx, q, p, device_id));
    KM_ASSIGN_OR_RETURN(auto route, RouteOfDevice(ctx, q, route_id, device));
    id = route.ID;
    KM_ASSIGN_OR_RETURN(auto settings, q.GetOrgSettings(ctx));

    sqlcgen::UpdateRouteParams next{.Status = route.Status, .ApprovedBy = route.ApprovedBy,
                                    .ApprovedAt = route.ApprovedAt, .Masquerade = route.Masquerade,
                                    .VirtualCIDR = route.VirtualCIDR, .Priority = route.Priority,
                                    .UpdatedAt = tx.NowMillis(), .OrgID = "", .ID = route.ID};
    audit::Details details{{"device", device.Name}, {"cidr", route.CIDR}};
    if (u.Approved) {
      const bool allowed = mayApproveRoute(p, InNetwork(device.NetworkID), device.Kind,
                                           device.OwnerUserID.value_or(""), settings.RouteSelfApproval == 1);
      if (!allowed) {
        return base::Fail(ErrForbidden("route_approval_admin", "an admin must approve routes of this device"));
      }
      if (*u.Approved) {
        next.Status = kRouteApproved;
        // Never a text that ties the route to a resource.
        next.ApprovedBy = routeApproverName(p.Name);
        next.ApprovedAt = tx.NowMillis();
      } else {
        next.Status = kRoutePending;
        next.ApprovedBy = "";
        next.ApprovedAt = std::nullopt;
      }
      details["approved"] = *u.Approved;
    }
    if (u.Masquerade) {
      next.Masquerade = *u.Masquerade ? 1 : 0;
      details["masquerade"] = *u.Masquerade;
    }
    if (u.Priority) {
      if (*u.Priority < 0 || *u.Priority > kRouteMaxPriority) {
        return base::Fail(ErrBadRequest("invalid_priority", "priority", "priority is 0\u20131000 (lower wins)"));
      }
      next.Priority = *u.Priority;
      details["priority"] = *u.Priority;
    }
    if (u.Virtual) {
      if (!*u.Virtual) {
        next.VirtualCIDR = std::nullopt;
      } else if (!next.VirtualCIDR) {
        KM_ASSIGN_OR_RETURN(const Prefix range, virtualFor(ctx, q, route.CIDR, settings));
        next.VirtualCIDR = range.ToString();
      }
      details["virtual_cidr"] = next.VirtualCIDR.value_or("");
    }
    KM_ASSIGN_OR_RETURN(auto changed, q.UpdateRoute(ctx, next));
    static_cast<void>(changed);  // read above in this transaction
    tx.Emit(events::kOrgAccess, org, route.ID);
    emitSharePartners(ctx, tx, org);
    return audit::Org(ctx, tx, org, p.Actor(), "route.update", "route", route.ID, std::move(details));
  }));
  return getRoute(ctx, p, id);
}

Status Service::DeleteRoute(const base::Context& ctx, const authn::Principal& p, std::string_view device_id,
                            std::string_view route_id) {
  const std::string org = p.OrgID;
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto device, routeDevice(ctx, q, p, device_id));
    KM_ASSIGN_OR_RETURN(auto route, RouteOfDevice(ctx, q, route_id, device));
    KM_ASSIGN_OR_RETURN(auto deleted, q.DeleteRoute(ctx, route.ID));
    static_cast<void>(deleted);  // read above in this transaction
    tx.Emit(events::kOrgAccess, org, route.ID);
    emitSharePartners(ctx, tx, org);
    return audit::Org(ctx, tx, org, p.Actor(), "route.delete", "route", route.ID,
                      {{"device", device.Name}, {"cidr", route.CIDR}});
  });
}

}  // namespace kestramar::core
