#pragma once
// Users' organisation role, role source and status. The operations are
// members of Service (core.h): UpdateUser, DeleteUser and RevokeUser, the
// one routine that suspends or deletes a user and ends every way it is
// signed in. This header holds their input and the owner guards.
//
// A user record is never removed: deletion sets the status "deleted", after
// which the record cannot change any more.

#include <optional>
#include <string>
#include <string_view>

#include "internal/authn/authn.h"
#include "internal/db/sqlcgen/records_fwd.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
}  // namespace kestramar::store

namespace kestramar::core {

// A change of a user; an absent member keeps the stored value.
struct UserUpdate {
  std::optional<std::string> OrgRole = std::nullopt;        // "owner", "admin", "auditor" or "user"
  std::optional<std::string> OrgRoleSource = std::nullopt;  // "local" or "idp"
  std::optional<std::string> Status = std::nullopt;         // "active" or "suspended"
};

// Why a user was suspended or deleted (its status reason).
inline constexpr const char* kReasonAdmin = "admin";
inline constexpr const char* kReasonIdpCheck = "idp_check";
inline constexpr const char* kReasonScim = "scim";

// The guards of every change of `user` to `new_role` and `new_status` by
// `caller`, in this order:
// 1. a change touching the role "owner" (held or given), its status
//    included, needs an owner or support access: 403 owner_required;
// 2. the new role must be one the caller may grant (canGrantRole; support
//    access is exempt), checked even when it stays the same:
//    403 role_not_assignable;
// 3. the last active owner may not stop being one, whoever asks:
//    409 last_owner (counted through `q`, inside the caller's write).
base::Status guardOwnerChange(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& caller,
                              std::string_view new_role, const sqlcgen::User& user, std::string_view new_status);

}  // namespace kestramar::core
