#pragma once
// Results of the administration operations of an organisation (core.h):
// invitations and support access.

#include <string>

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

// The longest user agent a support session keeps, in bytes.
inline constexpr std::size_t kMaxUserAgentBytes = 300;

}  // namespace kestramar::core
