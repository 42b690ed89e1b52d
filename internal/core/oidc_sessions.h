#pragma once
// Ending the sessions of the organisation's own OpenID Connect provider from
// inside another write: when a user is suspended or deleted, or a device
// loses its approval, is blocked or is deleted.
//
//   KM_TRY(revokeOIDCSessionsTx(ctx, tx, org_id, {.UserID = user_id}, "user_suspended", actor));
//
// Each matching session is marked revoked with the reason, its refresh and
// access tokens are revoked, "org.oidc_session.revoked" is queued with the
// session id (the service then sends the client's back-channel logout after
// the commit) and "oidc_session.revoke" is audited under `actor`. All of it
// commits or rolls back with the caller's transaction.

#include <string>
#include <string_view>

#include "internal/audit/actor.h"
#include "internal/store/store.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::core {

// Which active sessions to end. A session matches when it satisfies every
// member given: `UserID` alone ends all sessions of the user, `DeviceID`
// alone all sessions opened from the device, both the user's sessions on
// that device. A filter with neither matches nothing (never every session
// of the organisation).
struct OIDCSessionFilter {
  std::string UserID{};
  std::string DeviceID{};
};

// Revokes the active sessions of `org_id` that `filter` matches, inside
// `tx`. The first failure is returned; the caller's write then fails whole.
base::Status revokeOIDCSessionsTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                  const OIDCSessionFilter& filter, std::string_view reason,
                                  const audit::Actor& actor);

}  // namespace kestramar::core
