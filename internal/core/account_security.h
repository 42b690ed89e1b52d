#pragma once
// Self-service account security: what the account page shows of the
// caller's own sign-in methods, and the checks every operation of the page
// makes of its caller. The operations are members of Service (core.h);
// enrolments in progress live in the caller's self ceremony, keyed by the
// caller's web session.

#include <string>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/db/sqlcgen/users.h"
#include "platform/base/result.h"

namespace kestramar::core {

struct AccountSecurity {
  sqlcgen::User User;
  // The name of the user's identity provider; empty for a local account or
  // when the provider is gone.
  std::string IdpName;
  // Oldest first.
  std::vector<sqlcgen::UserPasskey> Passkeys;
  bool PasskeysAllowed = false;
  // The user has no identity provider and the organisation requires a
  // second factor.
  bool SecondFactorRequired = false;
};

// 403 user_only unless the caller is a user with a user id.
base::Status selfUser(const authn::Principal& p);
// selfUser, then 403 user_session_required unless the caller came with a
// browser session.
base::Status selfSession(const authn::Principal& p);

}  // namespace kestramar::core
