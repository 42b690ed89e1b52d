#pragma once
// Who may hand out, or manage something that holds, an organisation role:
// the role "owner" only an owner; any other role an admin or an owner.
// Operations that exempt some callers (support access, for instance) check
// that before asking.

#include "internal/authz/authz.h"

namespace kestramar::core {

// `role` is expected to be valid; callers check that first.
inline bool canGrantRole(const authz::Role& caller, const authz::Role& role) {
  return caller.Rank() >= authz::kAdmin.Rank() && caller.Rank() >= role.Rank();
}

}  // namespace kestramar::core
