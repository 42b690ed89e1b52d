// The route listing and the API form of a route.

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <utility>
#include <vector>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/ownership.h"
#include "internal/core/routes.h"
#include "internal/store/scopes.h"
#include "platform/base/rfc3339.h"

namespace kestramar::core {

namespace {

const authz::Permission kReadDevices = "devices.read";

template <class Row>
RouteView ViewOf(const Row& r, std::string device_name, bool can_approve) {
  RouteView v;
  v.ID = r.ID;
  v.DeviceID = r.DeviceID;
  v.DeviceName = std::move(device_name);
  v.CIDR = r.CIDR;
  v.Source = r.Source;
  v.Status = r.Status;
  v.ApprovedBy = r.ApprovedBy;
  if (r.ApprovedAt) v.ApprovedAt = FromMs(*r.ApprovedAt);
  v.Masquerade = r.Masquerade == 1;
  v.VirtualCIDR = r.VirtualCIDR.value_or("");
  v.Priority = r.Priority;
  v.CreatedAt = FromMs(r.CreatedAt);
  v.CanApprove = can_approve;
  return v;
}

}  // namespace

RouteView routeView(const sqlcgen::Route& route, std::string device_name, bool can_approve) {
  return ViewOf(route, std::move(device_name), can_approve);
}
RouteView routeView(const sqlcgen::ListRoutesRow& route, std::string device_name, bool can_approve) {
  return ViewOf(route, std::move(device_name), can_approve);
}

std::string RouteView::JSON() const {
  boost::json::object o;
  o["id"] = ID;
  o["deviceId"] = DeviceID;
  o["deviceName"] = DeviceName;
  o["cidr"] = CIDR;
  o["source"] = Source;
  o["status"] = Status;
  o["approvedBy"] = ApprovedBy;
  if (ApprovedAt) o["approvedAt"] = base::FormatRfc3339(*ApprovedAt);
  o["masquerade"] = Masquerade;
  if (!VirtualCIDR.empty()) o["virtualCidr"] = VirtualCIDR;
  o["priority"] = Priority;
  o["createdAt"] = base::FormatRfc3339(CreatedAt);
  o["canApprove"] = CanApprove;
  return boost::json::serialize(o);
}

Result<std::vector<RouteView>> Service::ListRoutes(const base::Context& ctx, const authn::Principal& p) {
  auto q = Store.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(auto rows, q.ListRoutes(ctx));
  KM_ASSIGN_OR_RETURN(const auto settings, q.GetOrgSettings(ctx));
  KM_ASSIGN_OR_RETURN(const netAccess access, netAccess::Load(ctx, q, p));
  const bool self_approval = settings.RouteSelfApproval == 1;
  const bool role_user = p.Role == authz::kUser;

  std::vector<RouteView> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    const std::string_view network = row.DeviceNetworkID ? std::string_view(*row.DeviceNetworkID) : "";
    const std::string_view owner = row.OwnerUserID ? std::string_view(*row.OwnerUserID) : "";
    const bool owned = !p.UserID.empty() && owner == p.UserID;
    if (!owned && !access.sees(p, kReadDevices, network)) continue;
    // A network missing from the networks read for the list (removed
    // meanwhile) counts for every role but "user".
    const bool network_term = !network.empty() && (access.Ownership.Network(network) ||
                                                   (!access.networks.contains(network) && !role_user));
    const bool can_approve = mayApproveRoute(p, network_term, row.DeviceKind, owner, self_approval);
    std::string name = std::move(row.DeviceName);
    out.push_back(routeView(row, std::move(name), can_approve));
  }
  return out;
}

Result<RouteView> Service::getRoute(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  KM_ASSIGN_OR_RETURN(auto routes, ListRoutes(ctx, p));
  for (auto& r : routes) {
    if (r.ID == id) return std::move(r);
  }
  return base::Fail(ErrNotFound("route"));
}

}  // namespace kestramar::core
