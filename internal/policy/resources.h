#pragma once
// Resource states and availability: why a resource of the organisation
// cannot be used right now.

#include <map>
#include <string>

#include "internal/policy/policy.h"

namespace kestramar::policy {

// For every resource that cannot be used at now, the reason:
// "exit_unavailable", "gateway_offline", "no_route" or "host_offline".
std::map<std::string, std::string> Availability(const OrgState& o, TimePoint now);

// The reason of one resource, or empty when it is available.
std::string unavailable(const OrgState& o, const App& a, TimePoint now);

// Some approved route of some device leads to the resource.
bool routed(const OrgState& o, const App& a);

// The exit device can carry traffic as far as being online goes: an
// external exit through its hosting gateway, any other device itself.
bool exitOnline(const OrgState& o, const Device& x);

}  // namespace kestramar::policy
