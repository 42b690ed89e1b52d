#pragma once
// Exits and internet routing: which exit devices a device may send its
// internet traffic through, the domain routes of domain-limited internet
// resources, and the name matching that the mesh DNS shares with them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controlproto/proto.h"
#include "internal/policy/policy.h"

namespace kestramar::policy {

// The name in lower case with one trailing dot removed. DNS names are
// compared only in this form.
std::string NormalizeName(std::string_view name);

// "*.x" matches names strictly below x; any other pattern matches the
// normalised name exactly. The pattern is used as given.
bool MatchPattern(std::string_view pattern, std::string_view name);

// How specific a pattern is: exact names (1001 + dots) rank above every
// wildcard, deeper wildcards (1 + dots after "*.") above shallower ones.
int PatternSpecificity(std::string_view pattern);

// The first route, in list order, whose pattern matches the name.
const controlproto::DomainRoute* RouteFor(const std::vector<controlproto::DomainRoute>& routes,
                                          std::string_view name);

// Every address, or every address outside the private, local and other
// special-purpose ranges, as the smallest list of prefixes in address order
// (IPv4 first).
const std::vector<Prefix>& internetNets(bool allow_non_public);

// "exit" is among the device's active flags.
bool ExitActive(const Device& d);
// The device's agent can run exits.
bool HostsExits(const Device& d);
// Whether the device currently serves as an exit: an external exit through
// its usable hosting gateway, any other device through its own active flag.
bool IsExit(const OrgState& o, const Device& d, TimePoint now);

// Which exits the device may choose and its default exit.
struct InternetExits {
  std::vector<std::string> allowed;
  std::optional<controlproto::ExitChoice> default_;
  bool required = false;
};
InternetExits internetExits(const OrgState& o, DevIdx device, const Access& acc);

// The exit choice of the device for an internet resource; nullopt when the
// device cannot use the resource's exit.
std::optional<controlproto::ExitChoice> choice(const OrgState& o, const Access& acc, DevIdx device,
                                               const App& a);

// The device's domain routes, most specific pattern first.
std::vector<controlproto::DomainRoute> domainRoutes(const OrgState& o, DevIdx device,
                                                    const Access& acc);

}  // namespace kestramar::policy
