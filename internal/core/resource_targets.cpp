// The devices a resource names, and the routes that subnets and apps at an
// IP address behind a gateway bring to it. A route is tied to a resource
// only by its approved_by text ("resource <name>" or "resource-adopted
// <name>"), written when the route was made or adopted.

#include <optional>
#include <string>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/core/errors.h"
#include "internal/core/resources.h"
#include "internal/core/routes.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

namespace {

using netip::Prefix;

// Whether `route` covers `target`: not longer, and holding its address.
bool Covers(const Prefix& route, const Prefix& target) {
  return route.bits() <= target.bits() && route.Contains(target.addr());
}

// `f` with its field replaced, when it is a domain error.
base::Failure WithField(const base::Failure& f, std::string_view field) {
  // Lets the error point at the input the caller filled in, "cidr" or "hostAddress". The error is
  // copied because AsError gives read-only access; other failures pass through unchanged.
  if (const Error* e = AsError(f)) {
    Error copy = *e;
    copy.Field = std::string(field);
    return copy.ToFailure();
  }
  return f;
}

}  // namespace

// More than a check: for a subnet, or an app at an IP address, it ends in ensureRoute, which may
// approve or create a route. It therefore belongs in the transaction that stores the resource, so
// that both are kept or dropped together.
Status Service::checkTargets(const base::Context& ctx, store::Tx& tx, const store::OrgQ& q,
                             const ResourceInput& in) {
  // An app on a named host device is reached at that device, so it needs neither a gateway nor a
  // route.
  if (in.Kind == kKindApp && !in.HostDeviceID.empty()) {
    auto host = q.GetDevice(ctx, in.HostDeviceID);
    if (!host || host->Kind == kGatewayStack) {
      return base::Fail(ErrBadRequest("invalid_device", "hostDeviceId", "unknown device"));
    }
    return base::Ok();
  }
  if (in.Kind == kKindInternet) {
    KM_TRY(checkExit(ctx, q, in.GatewayDeviceID, "gatewayDeviceId"));
    if (!in.FailoverDeviceID.empty()) KM_TRY(checkExit(ctx, q, in.FailoverDeviceID, "failoverDeviceId"));
    return base::Ok();
  }
  auto gateway = q.GetDevice(ctx, in.GatewayDeviceID);
  if (!gateway) return base::Fail(ErrBadRequest("invalid_device", "gatewayDeviceId", "unknown device"));
  if (!stationaryKind(gateway->Kind)) {
    return base::Fail(
        ErrBadRequest("gateway_requires_stationary", "gatewayDeviceId", "a gateway must be a stationary device"));
  }
  KM_ASSIGN_OR_RETURN(auto settings, q.GetOrgSettings(ctx));
  std::string text;
  std::string_view field;
  if (in.Kind == kKindSubnet) {
    text = in.CIDR;
    field = "cidr";
  } else {
    if (in.HostType == "container") return base::Ok();
    auto addr = netip::Addr::Parse(in.HostAddress);
    // A host given by name has no fixed prefix to route, so it is accepted without a route.
    if (!addr) return base::Ok();
    text = in.HostAddress + "/" + std::to_string(addr->BitLen());
    field = "hostAddress";
  }
  auto prefix = routeCIDR(text, settings);
  if (!prefix) return base::Fail(WithField(prefix.error(), field));
  return ensureRoute(ctx, tx, q, gateway->ID, *prefix, in.Name);
}

// Calling it again for the same target changes nothing, since the route approved the first time
// then covers it. Otherwise it adopts a route for exactly this prefix, or creates one as the last
// choice.
base::Status ensureRoute(const base::Context& ctx, store::Tx& tx, const store::OrgQ& q, std::string_view gateway_id,
                         const Prefix& target, std::string_view resource_name) {
  KM_ASSIGN_OR_RETURN(auto routes, q.ListRoutesOfDevice(ctx, gateway_id));
  const sqlcgen::Route* exact = nullptr;
  for (const auto& r : routes) {
    auto cidr = Prefix::Parse(r.CIDR);
    if (!cidr || !Covers(*cidr, target)) continue;
    // An approved route wins even when an exact unapproved one was seen earlier, so the loop must
    // run through the whole list before `exact` is used.
    if (r.Status == kRouteApproved) return base::Ok();
    if (cidr->Masked() == target.Masked() && cidr->bits() == target.bits()) exact = &r;
  }
  if (exact != nullptr) {
    // The route's own settings are carried over. The adopted prefix in ApprovedBy is what later
    // tells releaseRoutes to hand the route back rather than delete it.
    KM_ASSIGN_OR_RETURN(auto changed,
                        q.UpdateRoute(ctx, {.Status = std::string(kRouteApproved),
                                            .ApprovedBy = std::string(kRouteAdoptedByResource) + std::string(resource_name),
                                            .ApprovedAt = tx.NowMillis(), .Masquerade = exact->Masquerade,
                                            .VirtualCIDR = exact->VirtualCIDR, .Priority = exact->Priority,
                                            .UpdatedAt = tx.NowMillis(), .OrgID = "", .ID = exact->ID}));
    static_cast<void>(changed);  // read above in this transaction
    return base::Ok();
  }
  return q.CreateRoute(ctx, {.ID = secrets::NewID(), .OrgID = "", .DeviceID = std::string(gateway_id),
                             .CIDR = target.Masked().ToString(), .Source = std::string(kRouteManual),
                             .Status = std::string(kRouteApproved),
                             .ApprovedBy = std::string(kRouteByResource) + std::string(resource_name),
                             .ApprovedAt = tx.NowMillis(), .Masquerade = 1, .Priority = kRouteDefaultPriority,
                             .CreatedAt = tx.NowMillis(), .UpdatedAt = tx.NowMillis()});
}

// Call it after the resource's row has been deleted or changed: the resources are read afresh and
// none is left out by name, so a row still in its old state would keep its own routes. The gateway
// and name must be those the routes were approved under, since the ApprovedBy text is compared in
// full.
base::Status releaseRoutes(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                           std::string_view gateway_id, std::string_view resource_name, const audit::Actor& actor) {
  if (gateway_id.empty()) return base::Ok();
  auto q = tx.Org(org_id);
  auto gateway = q.GetDevice(ctx, gateway_id);
  if (!gateway) return base::Ok();  // its routes went with it
  KM_ASSIGN_OR_RETURN(auto routes, q.ListRoutesOfDevice(ctx, gateway_id));
  KM_ASSIGN_OR_RETURN(auto resources, q.ListResources(ctx));
  const std::string created = std::string(kRouteByResource) + std::string(resource_name);
  const std::string adopted = std::string(kRouteAdoptedByResource) + std::string(resource_name);
  const std::string network = gateway->NetworkID.value_or("");

  // A route is still needed while some other resource relies on it, even one that never approved
  // it: ensureRoute leaves no mark when an approved route already covers its target.
  const auto needed = [&](const Prefix& route) {
    for (const auto& r : resources) {
      const std::string& r_gateway = r.GatewayDeviceID ? *r.GatewayDeviceID : std::string();
      const bool own = r_gateway == gateway_id;
      // Resources behind other gateways of the same network count too, as they may rely on this
      // gateway's route.
      const bool relevant = own || (!network.empty() && r.NetworkID == network && !r_gateway.empty());
      if (!relevant) continue;
      if (r.Kind == kKindSubnet) {
        if (!r.CIDR) continue;
        auto cidr = Prefix::Parse(*r.CIDR);
        if (cidr && Covers(route, *cidr)) return true;
      } else if (r.Kind == kKindApp && r.HostType == "address") {
        auto addr = netip::Addr::Parse(r.HostAddress.value_or(""));
        // A host that is not an IP address could lie anywhere, so one behind this very gateway
        // keeps the route; behind another gateway it has no say.
        if (addr ? route.Contains(*addr) : own) return true;
      }
    }
    return false;
  };

  bool released = false;
  for (const auto& route : routes) {
    auto cidr = Prefix::Parse(route.CIDR);
    // Routes approved by a person or for another resource carry a different text and are left
    // alone.
    if (!cidr || route.Status != kRouteApproved || (route.ApprovedBy != created && route.ApprovedBy != adopted)) {
      continue;
    }
    if (needed(*cidr)) continue;
    // Such a route did not come into being through the resource, so it goes back to pending and
    // can be approved again. A route made for the resource is deleted.
    if (route.ApprovedBy == adopted || route.Source == kRouteAgent) {
      KM_ASSIGN_OR_RETURN(auto changed,
                          q.UpdateRoute(ctx, {.Status = std::string(kRoutePending), .ApprovedBy = "",
                                              .ApprovedAt = std::nullopt, .Masquerade = route.Masquerade,
                                              .VirtualCIDR = route.VirtualCIDR, .Priority = route.Priority,
                                              .UpdatedAt = tx.NowMillis(), .OrgID = "", .ID = route.ID}));
      static_cast<void>(changed);
    } else {
      KM_ASSIGN_OR_RETURN(auto deleted, q.DeleteRoute(ctx, route.ID));
      static_cast<void>(deleted);
    }
    KM_TRY(audit::Org(ctx, tx, org_id, actor, "route.release", "route", route.ID,
                      {{"device_id", std::string(gateway_id)}, {"cidr", route.CIDR}}));
    released = true;
  }
  // One event covers all the routes released, and none is sent when nothing changed.
  if (released) tx.Emit(events::kOrgAccess, org_id, gateway_id);
  return base::Ok();
}

}  // namespace kestramar::core
