#pragma once
// What an upstream sign-in does to the organisation's users: the user of
// the identity is found by issuer and subject, or takes over a SCIM
// placeholder of the same provider through a verified e-mail, or is
// created just in time; the sign-in is recorded and role and memberships
// are reconciled with the provider's values (reconcile.h).

#include <string_view>

#include "internal/db/sqlcgen/records_fwd.h"
#include "internal/db/sqlcgen/users.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class Tx;
}  // namespace kestramar::store
namespace kestramar::core::idp {
struct Identity;
}  // namespace kestramar::core::idp

namespace kestramar::core {

// The user as stored at the end of the sign-in, and whether it was created
// by it.
struct LoginUser {
  sqlcgen::User User;
  bool Created = false;
};

// The subject prefix of users provisioned through SCIM before their first
// upstream sign-in.
inline constexpr std::string_view kScimSubjectPrefix = "scim:";

// Inside the caller's write, at its time. A user that is not active is
// returned as found, nothing recorded: the caller refuses it. With an
// invitation, its role is applied (an existing user's higher role is kept)
// with source "local".
base::Result<LoginUser> upsertLoginUser(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                        const idp::Identity& identity, const sqlcgen::Invitation* invitation,
                                        const sqlcgen::Idp& idp);

}  // namespace kestramar::core
