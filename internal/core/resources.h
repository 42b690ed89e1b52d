#pragma once
// Resources: what an access rule makes reachable. An app is one or more
// port ranges on a device, or on an address, host name or container behind
// a gateway; a subnet is a prefix behind a gateway; an internet resource
// lets traffic out through an exit, all of it or only listed domains.
//
// The operations are members of Service (core.h); this header holds the
// input and view records and the pure steps (normalisation, links, virtual
// addresses) that other areas and the tests reuse.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/authn/authn.h"
#include "internal/core/devices.h"
#include "internal/core/live_state.h"
#include "internal/db/sqlcgen/domains.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/routes.h"
#include "internal/policy/policy.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::store {
class OrgQ;
class Tx;
}  // namespace kestramar::store

namespace kestramar::core {

inline constexpr std::string_view kKindApp = "app";
inline constexpr std::string_view kKindSubnet = "subnet";
inline constexpr std::string_view kKindInternet = "internet";
inline constexpr std::size_t kMaxResourceName = 100;

// Texts in a route's approved_by that tie it to a resource: created for it,
// or a pending route it adopted. Followed by the resource's name.
inline constexpr std::string_view kRouteByResource = "resource ";
inline constexpr std::string_view kRouteAdoptedByResource = "resource-adopted ";

// One port range of an app, as given and as shown.
struct PortSpec {
  std::string ID = "";  // empty for a port to be added
  std::string Protocol = "";
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::string Mode = "";
  std::string Name = "";
  std::string Scheme = "";

  friend bool operator==(const PortSpec&, const PortSpec&) = default;
};

// The input of a create or an update.
struct ResourceInput {
  std::string Name;
  std::string Description;
  std::string Kind;  // empty means "app"
  std::string HostDeviceID;
  std::string GatewayDeviceID;
  std::string HostAddress;
  std::string HostType;
  std::string ContainerNetwork;
  std::vector<PortSpec> Ports;
  std::string CIDR;
  std::string FailureMode;
  std::string FailoverDeviceID;
  std::vector<std::string> Domains;
  std::optional<std::string> Icon;  // absent and empty differ

  // Normalises the input in place and returns the first validation error;
  // afterwards each kind keeps only its own fields.
  base::Status validate();
  // The app rules, the last step of validate for apps.
  base::Status validateApp();
};

// The audit details of "resource.create" and "resource.update".
audit::Details appDetails(const ResourceInput& in);
// The creator pair that access rules and shares store: (type, id). Support
// principals count as "superadmin".
std::pair<std::string, std::string> creator(const authn::Principal& p);
// Whether `f` is a foreign-key failure of the database.
bool isFKErr(const base::Failure& f);

// The domain pattern in stored form (lower case, no final dot, "*." kept),
// else 400 invalid_pattern on `field`.
base::Result<std::string> NormalizePattern(std::string_view pattern, std::string_view field);
// A fresh pair of mapped-address blocks for an internet resource of the
// organisation of `q`, in canonical text, first fit in its pools.
base::Result<std::pair<std::string, std::string>> allocBlocks(const base::Context& ctx, const store::OrgQ& q);

// Makes sure gateway `gateway_id` holds an approved route covering
// `target`: nothing when one does; else an exact pending route is adopted;
// else a new approved manual route is made. Tied to `resource_name`.
base::Status ensureRoute(const base::Context& ctx, store::Tx& tx, const store::OrgQ& q, std::string_view gateway_id,
                         const netip::Prefix& target, std::string_view resource_name);
// After an update or delete: the routes on `gateway_id` tied to
// `resource_name` that no resource of the organisation needs any more go
// back to pending (adopted and agent routes) or are deleted (created ones),
// each audited "route.release"; one "org.access" with the gateway's id.
base::Status releaseRoutes(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                           std::string_view gateway_id, std::string_view resource_name, const audit::Actor& actor);

// Writes an internet resource's domains inside the caller's write and keeps
// its mapped blocks: a first list gets blocks, an emptied one loses them,
// an unchanged one changes nothing. `fresh` on a create.
base::Status setInternetDomains(const base::Context& ctx, const store::OrgQ& q, std::string_view resource_id,
                                bool fresh, const ResourceInput& in);

// The approver text a person's approval of a route stores: the name, unless
// it could be read as a resource's tie, which gets a leading "~".
std::string routeApproverName(std::string_view name);

// ---- Views.

struct AppGroupRef {
  std::string ID;
  std::string Name;
  std::int64_t Position = 0;
  friend bool operator==(const AppGroupRef&, const AppGroupRef&) = default;
};

struct AppLink {
  std::string Label;
  std::string URL;  // empty for a link that only names an endpoint
  bool Public = false;
  std::string domain;  // the public name's id; for filtering only, never shown

  friend bool operator==(const AppLink&, const AppLink&) = default;
};

// A resource as one caller sees it.
struct ResourceView {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Kind;
  std::string HostDeviceID;
  std::string HostDeviceName;
  std::string GatewayDeviceID;
  std::string GatewayDeviceName;
  std::string HostAddress;
  std::string VirtualAddress;
  std::string HostType;
  std::string ContainerNetwork;
  std::string Address;
  std::vector<PortSpec> Ports;
  std::string CIDR;
  std::string FailureMode;
  std::string FailoverDeviceID;
  std::string FailoverDeviceName;
  std::vector<std::string> Domains;
  bool Limited = false;
  std::string MyAccess;  // empty for callers without a user
  std::string Unavailable;
  std::string MyDeviceCheck;
  std::vector<AppLink> Links;
  std::optional<ResourceHealth> Health;
  std::optional<NetworkRef> Network;
  bool CanManage = false;
  std::string Icon;
  std::optional<AppGroupRef> Group;
  base::TimePoint CreatedAt{};

  friend bool operator==(const ResourceView&, const ResourceView&) = default;
};

// One user's access state on one resource.
struct myState {
  std::string State;        // empty when no rule applies
  std::string DeviceCheck;  // the name of the blocking check
  bool publicAll = false;
  std::set<std::string> publicDomains;

  friend bool operator==(const myState&, const myState&) = default;
};

// The links of an app: web links through its public names and protocol
// links for raw ports of internal names. `domains` in FQDN order.
std::vector<AppLink> appLinks(const std::vector<const sqlcgen::ListDomainsRow*>& domains,
                              const std::vector<PortSpec>& ports);
// The protocol link of a port on `host`, or empty.
std::string schemeURL(std::string_view host, const PortSpec& port);
// Whether `scheme` may be a link scheme.
bool validScheme(std::string_view scheme);
// The virtual address of `target` (an address or prefix) through the first
// approved covering route with a virtual range, or empty.
std::string virtualAddr(std::string_view target, const std::vector<sqlcgen::ListRoutesRow>& routes);
// `addr` moved from prefix `real` into `virt`, keeping its host bits.
netip::Addr translate(const netip::Addr& addr, const netip::Prefix& real, const netip::Prefix& virt);

// Resource id to its app group.
base::Result<std::map<std::string, AppGroupRef, std::less<>>> appGroupsOf(const base::Context& ctx,
                                                                         const store::OrgQ& q);
// The user's approved, unblocked devices as the policy compiler sees them
// (OS, versions and posture only), by device name.
base::Result<std::vector<policy::Device>> userDevices(const base::Context& ctx, const store::OrgQ& q,
                                                      std::string_view user_id);
// The organisation's device checks by id, as the policy compiler sees them.
base::Result<std::map<std::string, policy::DeviceCheck, std::less<>>> deviceChecks(const base::Context& ctx,
                                                                                   const store::OrgQ& q);

// A stored icon image.
struct ResourceIcon {
  std::string ContentType;
  std::string Data;
};

// The port record of a stored port.
PortSpec portSpec(const sqlcgen::ResourcePort& port);

}  // namespace kestramar::core
