#pragma once
// Results of the administration operations of an organisation (core.h):
// invitations and support access.

#include <string>

#include "internal/authn/authn.h"
#include "internal/db/sqlcgen/credentials.h"
#include "internal/db/sqlcgen/support.h"

namespace kestramar::core {

// A new invitation: its link, which holds the only copy of the token, and
// its row.
struct CreatedInvitation {
  std::string URL;
  sqlcgen::Invitation Invitation;
};

// A support access just opened: the session token text (the only copy)
// and the access as stored.
struct StartedSupportAccess {
  std::string Token;
  sqlcgen::GetSupportAccessRow Access;
};

// Who made an invitation or a password-reset link, as the row records it:
// "superadmin" (also through support access) with the superadmin id,
// "service_account" with its id, otherwise "user" with the user id.
struct creatorRef {
  std::string type;
  std::string id;
};
creatorRef creatorOf(const authn::Principal& caller);

// The longest user agent a web session keeps (a support one too), in bytes.
inline constexpr std::size_t kMaxUserAgentBytes = 300;

}  // namespace kestramar::core
