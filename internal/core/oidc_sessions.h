#pragma once
// Sessions of the organisation's own OpenID Connect provider: their listing,
// their revocation (by an administrator, by a policy recheck, or from inside
// another write: when a user is suspended or deleted, or a device loses its
// approval, is blocked or is deleted) and the back-channel logout that
// follows each revocation.
//
//   KM_TRY(revokeOIDCSessionsTx(ctx, tx, org_id, {.UserID = user_id}, "user_suspended", actor));
//
// Each matching session is marked revoked with the reason, its refresh and
// access tokens are revoked, "org.oidc_session.revoked" is queued with the
// session id (the service then sends the client's back-channel logout after
// the commit) and "oidc_session.revoke" is audited under `actor`. All of it
// commits or rolls back with the caller's transaction.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/actor.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/store/store.h"
#include "platform/base/context.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::netguard {
class Client;
}

namespace kestramar::core {

// A session as the console lists it.
struct OIDCSessionView {
  std::string ID;
  std::string ClientID;  // the client's row id
  std::string ClientName;
  std::string UserID;
  std::string UserEmail;
  std::string DeviceID;  // empty when none
  std::string DeviceName;
  std::string Kind;
  std::string ACR;
  std::vector<std::string> AMR;
  base::TimePoint AuthTime{};
  base::TimePoint CreatedAt{};
  base::TimePoint RenewedAt{};
  base::TimePoint ExpiresAt{};
};

// Which active sessions to end: those of `UserID` when it is not empty,
// and those opened from `DeviceID` when it is not empty. A filter with
// neither matches nothing (never every session of the organisation).
struct OIDCSessionFilter {
  std::string UserID{};
  std::string DeviceID{};
};

// The one revocation step of every caller, inside its write: marks the
// session revoked with `reason` unless it already is (then nothing else
// happens), revokes its refresh and access tokens, queues
// "org.oidc_session.revoked" and audits "oidc_session.revoke" under
// `actor`. A failure aborts the caller's write.
base::Status revokeOIDCSessionTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                 std::string_view reason, const sqlcgen::OidcSession& session,
                                 const audit::Actor& actor);

// Revokes the active sessions of `org_id` that `filter` matches, newest
// first, inside `tx`. The first failure is returned.
base::Status revokeOIDCSessionsTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                  const OIDCSessionFilter& filter, std::string_view reason,
                                  const audit::Actor& actor);

// One back-channel logout call: POSTs the token as the form field
// "logout_token", within 10 seconds; a status outside 200-299 is the
// failure "status N", a transport failure comes back as it is.
base::Status postLogout(const base::Context& ctx, const netguard::Client& http, std::string_view uri,
                        std::string_view token);

// The waits before the four attempts of a back-channel logout, and the
// lifetime of a logout token.
inline constexpr std::chrono::seconds kLogoutWaits[] = {std::chrono::seconds(0), std::chrono::seconds(1),
                                                        std::chrono::seconds(5), std::chrono::seconds(30)};
inline constexpr std::chrono::seconds kLogoutCallLimit{10};
inline constexpr std::chrono::seconds kLogoutTokenLifetime{120};
inline constexpr std::string_view kBackchannelLogoutEvent = "http://schemas.openid.net/event/backchannel-logout";

}  // namespace kestramar::core
