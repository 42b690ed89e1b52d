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
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/core/errors.h"
#include "internal/store/store.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/failure.h"

namespace kestramar::core {

// A token text that is not of the form or kind expected where it was
// presented. Every other refusal of a session or bearer token is
// kInvalidCredential (errors.h); neither says more.
inline const base::FailureKind kMalformedToken{"malformed token"};

// What the row of a bearer token held when it was judged (Unix ms).
struct BearerRow {
  std::int64_t ExpiresAt = 0;
  std::optional<std::int64_t> LastUsedAt;
};

// A credential seen again within this time is not touched again.
inline constexpr std::chrono::seconds kTouchEvery{60};
// How long a touch waits for the writer before it is given up.
inline constexpr std::chrono::seconds kTouchTimeout{1};

// Whether a credential last seen at `last` (Unix ms, absent: never) is due
// for a touch at `now`.
inline bool touchDue(std::optional<std::int64_t> last, std::int64_t now) {
  return !last || now - *last > std::chrono::milliseconds(kTouchEvery).count();
}

// One write of its own that moves a last-seen time; it waits for the
// writer at most kTouchTimeout, and its failure changes nothing for the
// caller, whose credential has already been judged.
template <class F>
void touchCredential(store::Store& s, const base::Clock& clock, const base::Context& ctx, F&& fn) {
  const base::Context write_ctx = ctx.WithTimeout(kTouchTimeout, clock);
  base::IgnoreFailure(s.Write(write_ctx, std::forward<F>(fn)),
                      "a missed touch only leaves the last-seen time older; the next request retries");
}

}  // namespace kestramar::core
