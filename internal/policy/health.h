#pragma once
// Health checks of resources, probed from the organisation's diagnostic
// stacks: the flows that let the stacks reach the resources, and the probe
// targets read back from them.

#include <optional>
#include <vector>

#include "internal/policy/policy.h"

namespace kestramar::policy {

// The usable diagnostic devices, by id.
std::vector<DevIdx> diagStacks(const OrgState& o, TimePoint now);

// The address at which the target device reaches the resource.
std::optional<Addr> healthAddr(const OrgState& o, const App& a, const Device& target);

// The first TCP port of the resource that is not an SSH port.
std::optional<AppPort> healthPort(const App& a);

struct Access;
// Adds flows from every stack to every target of the resource that can be
// reached, on the one port: health-check flows, or server-reach flows.
void probeFlows(const OrgState& o, Access& acc, const std::vector<DevIdx>& stacks, const App& a,
                const AppPort& port, TimePoint now, bool health);

// One probe target per resource that some health-check flow reaches, in
// resource id order.
std::vector<HealthTarget> HealthTargets(const OrgState& o, TimePoint now);

}  // namespace kestramar::policy
