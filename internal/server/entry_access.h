#pragma once
// Whether a signed-in user may use an entry domain now: the question the
// sign-in hand-off "/auth/entry" asks before it issues an entry code.
//
// The control server answers it from the organisation's policy state (it
// waits until that state is loaded); the assembly installs its answer in
// Server's `entry_access` slot once the control server exists. The call
// blocks and runs on the worker pool.

#include <functional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::server {

// (context, organisation id, user id, external domain's row id) -> allowed,
// or the failure of the wait (the context ended, the state did not load).
using EntryAccess = std::function<base::Result<bool>(const base::Context& ctx, const std::string& org_id,
                                                     const std::string& user_id, const std::string& domain_id)>;

}  // namespace kestramar::server
