#pragma once
// The organisation provider's authorization requests from acceptance to
// completion: storing a request for ten minutes bound to the browser that
// started it, completing it once with a new OIDC session, deciding whether
// a user signing in interactively may use the client, the hand-off to an
// upstream identity provider, and the one code of a completed request.
// The records (OIDCRequest, OIDCAuthRequest, OIDCLogin) are in
// login_oidc.h, which the local sign-in shares.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/errors.h"
#include "internal/core/login_oidc.h"
#include "internal/db/sqlcgen/oidc.h"
#include "platform/base/clock.h"

namespace kestramar::core {

class OIDCProvider;

// How long a stored request lives, whatever its state.
inline constexpr std::chrono::milliseconds kOIDCAuthRequestTTL{600'000};

// The markers of the silent sign-in from a device of the organisation.
inline constexpr std::string_view kOIDCKindSilent = "silent";
inline constexpr std::string_view kACRDevice = "kestramar:device";
inline constexpr std::string_view kAMRDevice = "kestramar_device";

// Every refusal of a code, a refresh token or an access token: callers
// test for it by identity (Failure::Is).
inline const base::FailureKind& errInvalidGrant = kInvalidGrant;

// The kind of refresh-token texts.
inline constexpr std::string_view kOIDCRefreshKind = "ort";

// A refresh token that passed validation: its row id, its session and
// the scopes stored with it.
struct OIDCRefresh {
  std::string TokenID;
  sqlcgen::OidcSession Session;
  std::vector<std::string> Scopes;
};

// What the provider may tell a client about a user. Groups are sorted in
// byte order, without duplicates.
struct OIDCUserClaims {
  std::string Email;
  std::string Name;
  bool Active = false;
  std::vector<std::string> Groups;
};

// What one grant issued: the access token's row id and expiry, the
// refresh token's text (empty when none was wanted), and the session
// user's claims as the grant's transaction read them, for its ID token
// (none when the user's row is missing): the groups only when
// `UserGroups`, that is when the scopes ask for them and the client's
// mapping releases them.
struct OIDCTokens {
  std::string AccessTokenID;
  std::string RefreshToken;
  base::TimePoint AccessTokenExpiry{};
  std::optional<OIDCUserClaims> User;
  bool UserGroups = false;
};

// The claims of the user `user_id` read through `q`: 404 "user" when
// missing. The groups (two more reads) only when `with_groups`; otherwise
// they are left empty.
base::Result<OIDCUserClaims> readOIDCUser(const base::Context& ctx, const store::OrgQ& q, std::string_view user_id,
                                          bool with_groups);

// The provider's side of sign-ins over the service's own operations
// (oidcUserAllowed, completeOIDCAuthRequestTx, completeOIDCUpstream); what
// the service uses unless another implementation is installed.
std::shared_ptr<OIDCSignIn> serviceOIDCSignIn(OIDCProvider& op);

}  // namespace kestramar::core
