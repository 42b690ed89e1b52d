#pragma once
// Entry points: gateway nodes whose entry proxy signs visitors in in front of
// web applications published under public domain names. The flows from entry
// nodes to the applications, the entry service of an entry node's map, and
// the verdicts that the control server asks when an entry session is redeemed
// or checked.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/policy/policy.h"

namespace kestramar::policy {

// The device acts as an entry node: usable, with the active flag "entry",
// and (unless it is a gateway stack) an organisation node with entry enabled.
bool EntryActive(const OrgState& o, const Device& d, TimePoint now);

// Every domain of the snapshot, by FQDN and then id.
std::vector<const Domain*> sortedDomains(const OrgState& o);

// The domain's web port: its application's port named by PortID, TCP, with
// mode "http" or "https".
std::optional<AppPort> sidecarPort(const OrgState& o, const Domain& dom);

// Moves `next` to t when t lies after now and before the current `next`.
void noteMoment(std::optional<TimePoint>& next, TimePoint t, TimePoint now);

// The rule is approved and inside its validity window at now; the start or
// end of the window is noted in `next`. The path is not examined.
bool ruleTimely(const AccessRule& r, TimePoint now, std::optional<TimePoint>& next);

// Whether a timely rule opens the domain's web port to the outside; with
// `everyone_only` only rules for everyone count.
bool externalRule(const OrgState& o, const Domain& dom, const AppPort& port, TimePoint now,
                  std::optional<TimePoint>& next, bool everyone_only);
bool externallyGranted(const OrgState& o, const Domain& dom, const AppPort& port, TimePoint now,
                       std::optional<TimePoint>& next);
bool openToEveryone(const OrgState& o, const Domain& dom, const AppPort& port, TimePoint now,
                    std::optional<TimePoint>& next);

// Whether, and until when, the user may use the entry domain. `until` is the
// zero moment (TimePoint{}) when nothing limits an allowed user.
struct EntryAccess {
  TimePoint until{};
  bool ok = false;
};
EntryAccess EntryAccessUntil(const OrgState& o, std::string_view user_id, std::string_view domain_id,
                             TimePoint now);

// The earlier of two moments, where the zero moment stands for none.
TimePoint earliest(TimePoint a, TimePoint b);

// The subject names the user directly, through a team or through a team role.
bool coversUser(const OrgState& o, std::string_view user_id, const Subject& s);

// The user's group names for identity headers: team names and
// "team/role" for memberships with a named team role; sorted, no repeats.
std::vector<std::string> Groups(const OrgState& o, std::string_view user_id);

// The domain with the name (compared in normalised form), or null.
const Domain* DomainByName(const OrgState& o, std::string_view name);

}  // namespace kestramar::policy
