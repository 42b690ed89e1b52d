#pragma once
// Password and factor resets of local accounts by administrators, the rule
// of who may reset whom, the rule for new passwords, and the ending of
// everything a user is signed in to. The operations are members of Service
// (core.h).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/authn/authn.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/users.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::core {

// What the public reset page shows of an open reset link.
struct PasswordResetView {
  sqlcgen::Org Org;
  sqlcgen::User User;
  base::TimePoint ExpiresAt{};
  std::string resetID;  // the link's row, kept internal
};

// A new reset link and when it stops working.
struct CreatedPasswordReset {
  std::string URL;
  base::TimePoint ExpiresAt{};
};

// How long a reset link works.
inline constexpr std::chrono::hours kPasswordResetTTL{24};

// New passwords of local accounts have at least this many characters,
// counted as Unicode code points (an ill-formed byte counts as one).
inline constexpr std::size_t kMinPasswordChars = 12;
// 400 weak_password on `field` for a shorter password.
base::Status checkNewPassword(std::string_view password, std::string_view field = "password");

// Who may reset a user's password or factors: support access anyone; an
// owner only an owner; anyone else an admin or owner ranking at least as
// high as the user (403 owner_required, 403 role_not_assignable).
base::Status guardAccountReset(const authn::Principal& caller, const sqlcgen::User& target);

}  // namespace kestramar::core
