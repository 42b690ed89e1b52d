#pragma once
// Subnet routes: a stationary device offers the mesh a subnet behind it
// (an office LAN, a cloud network), either because its agent advertises
// it ("agent") or because a person adds it ("manual"). Every new route is
// pending until someone with the right approves it. A route may carry a
// virtual range: an IPv4 block of the subnet's size from the
// organisation's virtual pool, shared by every route of the same CIDR,
// which nodes whose local networks collide with the subnet reach it by.
//
// The operations are members of Service (core.h); this header holds their
// records and the steps that other areas (resources, live state) reuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/routes.h"
#include "internal/db/sqlcgen/settings.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::store {
class OrgQ;
}  // namespace kestramar::store

namespace kestramar::core {

inline constexpr std::string_view kRouteAgent = "agent";
inline constexpr std::string_view kRouteManual = "manual";
inline constexpr std::string_view kRoutePending = "pending";
inline constexpr std::string_view kRouteApproved = "approved";
inline constexpr std::int64_t kRouteDefaultPriority = 100;
inline constexpr std::int64_t kRouteMaxPriority = 1000;

// A route as the caller sees it. The updated time is not shown.
struct RouteView {
  std::string ID;
  std::string DeviceID;
  std::string DeviceName;  // the device's current name
  std::string CIDR;
  std::string Source;
  std::string Status;
  std::string ApprovedBy;
  std::optional<base::TimePoint> ApprovedAt;  // present only once approved
  bool Masquerade = true;
  std::string VirtualCIDR;  // empty: none
  std::int64_t Priority = kRouteDefaultPriority;
  base::TimePoint CreatedAt{};
  bool CanApprove = false;  // whether the caller may approve or un-approve it

  // The API object: id, deviceId, deviceName, cidr, source, status,
  // approvedBy, approvedAt (left out when absent), masquerade,
  // virtualCidr (left out when empty), priority, createdAt, canApprove;
  // times in RFC 3339 UTC.
  std::string JSON() const;

  friend bool operator==(const RouteView&, const RouteView&) = default;
};

// A change of a route; an absent member keeps that value.
struct RouteUpdate {
  std::optional<bool> Approved = std::nullopt;
  std::optional<bool> Masquerade = std::nullopt;
  std::optional<bool> Virtual = std::nullopt;  // true asks for a virtual range, false removes it
  std::optional<std::int64_t> Priority = std::nullopt;
};

// The masked prefix of route text `text` under the organisation's
// settings: 400 invalid_cidr for a text that is no prefix or for a
// loopback, multicast, link-local or unspecified network; route_default
// for length 0; route_overlaps_overlay when it shares an address with the
// device ranges or the mapping and virtual pools. All on field "cidr"; a
// caller validating another field rewrites the field.
base::Result<netip::Prefix> routeCIDR(std::string_view text, const sqlcgen::OrgSetting& settings);

// The lowest block of length `bits` inside IPv4 `pool`, aligned to its
// size, that shares no address with any of `taken`; nothing when none is
// free, when `bits` is shorter than the pool, or when the pool is not
// IPv4. At most the first 65,536 blocks of the pool are tried.
std::optional<netip::Prefix> freeBlock(const netip::Prefix& pool, int bits, const std::vector<netip::Prefix>& taken);

// The virtual range for route CIDR `cidr` (a stored or validated prefix
// text): the one a route of the same CIDR already holds in the pool, else
// the lowest free block of the virtual pool, avoiding the other CIDRs'
// ranges and the organisation's app addresses. 400 virtual_ipv4_only for
// IPv6; 409 virtual_pool_exhausted when no block is free.
base::Result<netip::Prefix> virtualFor(const base::Context& ctx, const store::OrgQ& q, std::string_view cidr,
                                       const sqlcgen::OrgSetting& settings);

// The device gate of every route change: device `device_id` when `p` may
// change its routes. A device in a network needs the network's right from
// everyone who reaches it by reading devices or by owning it; any other
// device needs devices.manage or ownership. Refusals: 404 for a device
// hidden from `p`, 403 forbidden to one that may read devices, the
// network's 404 and 403 not_network_owner.
base::Result<sqlcgen::GetDeviceRow> routeDevice(const base::Context& ctx, const store::OrgQ& q,
                                                const authn::Principal& p, std::string_view device_id);

// Whether `p` may approve or un-approve routes of a device of `kind` owned
// by `owner_user_id`: when the caller's network term holds, with
// devices.manage, or as the owner of a "stationary_user" device when
// self-approval is on.
bool mayApproveRoute(const authn::Principal& p, bool network_term, std::string_view kind,
                     std::string_view owner_user_id, bool self_approval);

// The view of a stored route.
RouteView routeView(const sqlcgen::Route& route, std::string device_name, bool can_approve);
RouteView routeView(const sqlcgen::ListRoutesRow& route, std::string device_name, bool can_approve);

// What an agent's advertised prefixes change on its device's routes.
struct advertisedChanges {
  std::vector<sqlcgen::Route> Withdraw;  // pending agent routes no longer advertised, by CIDR
  std::vector<std::string> Add;          // CIDR texts new to the device, ascending
  std::optional<sqlcgen::GetDeviceRow> Device;  // absent when the device is unreadable or not stationary
  bool Empty() const { return Withdraw.empty() && Add.empty(); }
};

// The changes of `advertised` on device `device_id`. A device that cannot
// be read, or is not stationary, changes nothing and is no failure;
// prefixes that routeCIDR refuses are left out silently. Approved agent
// routes and manual routes are never withdrawn; a CIDR the device holds as
// any route is never added again.
base::Result<advertisedChanges> advertisedRouteChanges(const base::Context& ctx, const store::OrgQ& q,
                                                       std::string_view device_id,
                                                       const std::vector<netip::Prefix>& advertised);
// The same for the device of this kind and id, read by the caller; the
// result holds no Device.
base::Result<advertisedChanges> advertisedRouteChangesOf(const base::Context& ctx, const store::OrgQ& q,
                                                         std::string_view kind, std::string_view device_id,
                                                         const std::vector<netip::Prefix>& advertised);
// The same for a device row the caller has just read.
base::Result<advertisedChanges> advertisedRouteChanges(const base::Context& ctx, const store::OrgQ& q,
                                                       sqlcgen::GetDeviceRow device,
                                                       const std::vector<netip::Prefix>& advertised);

}  // namespace kestramar::core
