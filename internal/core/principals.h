#pragma once
// Credentials to principals: organisation web sessions (of users and of
// superadmins' support accesses), bearer tokens ("pat" personal access
// tokens and "sa" service-account tokens) and devices calling through their
// control channel. The operations are members of Service (core.h).
//
// The resolvers read over the read pool only. The one write they make is
// moving a credential's last-seen (or last-used) time forward, at most once
// per kTouchEvery, in a write of its own whose failure is ignored: ordinary
// API traffic then stays read-only.

#include <chrono>

#include "internal/core/errors.h"
#include "platform/base/failure.h"

namespace kestramar::core {

// A token text that is not of the form or kind expected where it was
// presented. Every other refusal of a session or bearer token is
// kInvalidCredential (errors.h); neither says more.
inline const base::FailureKind kMalformedToken{"malformed token"};

// A credential seen again within this time is not touched again.
inline constexpr std::chrono::seconds kTouchEvery{60};
// How long a touch waits for the writer before it is given up.
inline constexpr std::chrono::seconds kTouchTimeout{1};

}  // namespace kestramar::core
