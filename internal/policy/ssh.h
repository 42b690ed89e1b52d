#pragma once
// SSH logins on nodes and the stacks that a gateway runs for external exits.

#include "internal/policy/policy.h"

namespace kestramar::policy {

// Some application of the snapshot runs on the device and has an SSH port.
bool hostsSSH(const OrgState& o, const Device& d);

}  // namespace kestramar::policy
