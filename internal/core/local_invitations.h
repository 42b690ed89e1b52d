#pragma once
// Invitations as their link shows them: the lookup that every use of an
// invitation link starts with, shared by the local acceptance (which
// creates a password account, AcceptLocalInvitation of Service) and the
// acceptance through an identity provider.

#include <string>
#include <string_view>
#include <vector>

#include "internal/db/sqlcgen/credentials.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/orgs.h"
#include "platform/base/clock.h"

namespace kestramar::core {

// A usable invitation with its organisation and that organisation's
// enabled identity providers (by name); NeedsIdp when it has none.
struct InvitationView {
  sqlcgen::Org Org;
  sqlcgen::Invitation Invitation;
  bool NeedsIdp = false;
  std::vector<sqlcgen::Idp> Idps;
};

// The state of an invitation at `now`, decided in this order: "used",
// "revoked", "expired" (its expiry is before now), else "pending".
std::string_view invitationState(const sqlcgen::Invitation& inv, base::TimePoint now);

// The longest name a new local account keeps, in bytes.
inline constexpr std::size_t kMaxUserNameBytes = 200;

}  // namespace kestramar::core
