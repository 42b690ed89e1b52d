#pragma once
// Change impact: which devices' maps a change can touch.

#include <set>
#include <string>
#include <string_view>

#include "internal/policy/policy.h"

namespace kestramar::policy {

// What changed: one device (the id is its device id), one user (the id is
// the user id), or anything (the id is not read).
enum class ChangeKind : int {
  Any = 0,
  Device = 1,
  User = 2,
};

// The ids of the devices whose maps must be compiled again after the change
// from `before` to `after`. The set may name devices whose map ends up
// unchanged, and devices of partner organisations.
std::set<std::string> Affected(const OrgState& before, const OrgState& after, int kind, std::string_view id,
                               TimePoint now);

}  // namespace kestramar::policy
