#pragma once
// Change impact: which devices' maps a change can touch.

#include <optional>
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

// The devices whose maps can differ after the organisation was loaded anew:
// `before` is the snapshot whose maps are held, every one compiled with its
// access record at now, and `after` the new load. Found by comparing the
// two: when they differ only in access rules and device records, these are
// the devices whose rows of the access record differ (flows, exits,
// internet resources, resource states, local uses), the exits whose users
// differ, the entry nodes when a rule changed (their entry services read
// the rules themselves), and for each changed device what Affected names
// for it. None (every map may differ) when anything else differs: another
// table, the devices that exist, a partner, an organisation node's record.
std::optional<std::set<std::string>> AffectedByReload(const OrgState& before, const OrgState& after,
                                                      TimePoint now);

}  // namespace kestramar::policy
