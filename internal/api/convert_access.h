#pragma once
// Conversions of the access records: resources and their ports, access
// checks, app groups, access rules, device checks, routes, shares, the
// containers a gateway reports, OIDC clients and OIDC sessions.

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/gen/records/access_rules.h"
#include "internal/api/gen/records/oidc.h"
#include "internal/api/gen/records/resources.h"
#include "internal/api/gen/records/shares.h"
#include "internal/core/access_explain.h"
#include "internal/core/access_rules.h"
#include "internal/core/app_groups.h"
#include "internal/core/containers.h"
#include "internal/core/device_checks.h"
#include "internal/core/oidc_clients.h"
#include "internal/core/oidc_sessions.h"
#include "internal/core/resources.h"
#include "internal/core/routes.h"
#include "internal/core/shares.h"
#include "platform/netip/netip.h"

namespace kestramar::api {

// ---- Resources and app groups.

// Always a list; `id` and `scheme` left out when empty.
std::vector<apigen::ResourcePort> portsJSON(const std::vector<core::PortSpec>& ports);
// The view as the caller may see it. The Service fills the reach details
// (ports, links, addresses, domains) exactly for full views and for granted
// access; only then are they written, whatever else the view holds.
apigen::Resource resourceJSON(const core::ResourceView& v);
// An absent icon stays absent (an update keeps the stored one).
core::ResourceInput fromResource(const apigen::ResourceInput& in);
// `ok` when every step passed (also for no steps).
apigen::AccessCheck accessCheckJSON(const std::vector<core::AccessCheck>& steps);
apigen::AppGroup appGroupJSON(const core::AppGroupView& g);
std::vector<apigen::AppGroup> appGroupsJSON(const std::vector<core::AppGroupView>& groups);

// ---- Access rules and device checks.

apigen::AccessRule ruleJSON(const core::AccessRuleView& v);
core::AccessRuleInput fromAccessRule(const apigen::AccessRuleInput& in);
apigen::DeviceCheck postureJSON(const core::DeviceCheckView& v);
core::DeviceCheckInput fromPosture(const apigen::DeviceCheckInput& in);

// ---- Routes, shares and containers.

apigen::Route routeJSON(const core::RouteView& v);
// Each address in its usual text form, in order.
std::vector<std::string> addrStrings(const std::vector<netip::Addr>& addrs);
apigen::Share shareJSON(const core::ShareView& v);
core::ShareInput fromShare(const apigen::ShareInput& in);
// No report (the zero time) gives no `reportedAt`; lists are always arrays.
apigen::DeviceContainers containersJSON(const core::Containers& c);

// ---- OIDC clients and sessions.

// Never carries a secret: OidcClientCreated adds the one an answer issued.
apigen::OidcClient oidcClientJSON(const core::OIDCClientView& v);
// Absent lifetimes are 0 (the Service's defaults then apply).
core::OIDCClientInput fromOIDCClient(const apigen::OidcClientInput& in);
apigen::OidcSession oidcSessionJSON(const core::OIDCSessionView& s);

}  // namespace kestramar::api
