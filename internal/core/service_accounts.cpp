/*
 * Creates, rotates and deletes an organisation's service accounts and issues their tokens. The
 * account's id is also its token's id, so a rotation can put a new secret under the same id, and
 * the row keeps only a hash of that secret. Creation checks the requested role against the caller,
 * while rotation and deletion share a guard that checks the role already stored. Row change and
 * audit entry are made within one Store.Write.
 */
#include <string>

#include "internal/audit/audit.h"
#include "internal/core/access_tokens.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/expiry.h"
#include "internal/core/role_grant.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/base/rfc3339.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {
namespace {

// Support access acts for the instance's operators, who may hold any role
// of the organisation in trust; everyone else follows the role-grant rule.
bool mayHoldRole(const authn::Principal& caller, const authz::Role& role) {
  return caller.Kind == authn::kKindSupport || canGrantRole(caller.Role, role);
}

// The account `id` of `org`, read inside the write that changes it, when
// `caller` may manage an account of its role.
Result<sqlcgen::ServiceAccount> guardServiceAccount(const base::Context& ctx, store::Tx& tx, std::string_view org,
                                                    const authn::Principal& caller, std::string_view id) {
  // The lookup is limited to `org`, so an account of another organisation ends here as not found
  // and its role is never compared.
  KM_ASSIGN_OR_RETURN(auto account, notFound(tx.Org(org).GetServiceAccount(ctx, id), "service account"));
  if (!mayHoldRole(caller, authz::Role(account.OrgRole))) {
    return base::Fail(ErrForbidden("role_not_assignable", "you cannot manage a service account with this role"));
  }
  return account;
}

}  // namespace

// The first failing check decides the error, in the order name, role, grant, expiry. An admin who
// asks for an owner account with a past expiry gets role_not_assignable, not invalid_expiry.
Result<IssuedServiceAccount> Service::CreateServiceAccount(const base::Context& ctx, const authn::Principal& caller,
                                                           std::string_view name, std::string_view org_role,
                                                           base::TimePoint expires_at) {
  // Trimming comes before the blank check, so "  " is refused, and the trimmed form is what gets
  // stored and audited: " deploy " becomes "deploy" and clashes with an existing "deploy".
  const std::string trimmed(unicode::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(ErrBadRequest("invalid_name", "name", "name is required"));
  const authz::Role role{std::string(org_role)};
  if (!role.Valid()) return base::Fail(ErrBadRequest("invalid_role", "orgRole", "invalid role"));
  if (!mayHoldRole(caller, role)) {
    return base::Fail(ErrForbidden("role_not_assignable", "you cannot create a service account with this role"));
  }
  KM_TRY(validExpiry(Store.Now(), expires_at));

  const secrets::Token token = secrets::NewToken("sa");
  // The full token text is put only in this result. The row gets the hash, so a lost token cannot
  // be read back and the account has to be rotated.
  IssuedServiceAccount out{.Token = token.Text(), .Account = {}};
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(caller.OrgID);
    KM_TRY(uniqueErr(q.CreateServiceAccount(ctx, {.ID = token.id,
                                                  .OrgID = caller.OrgID,
                                                  .Name = trimmed,
                                                  .OrgRole = role.str(),
                                                  .ExpiresAt = base::UnixMillis(expires_at),
                                                  .TokenHash = secrets::HashSecret(token.secret),
                                                  .CreatedAt = tx.NowMillis()}),
                     "name_taken", "a service account with this name exists"));
    // Read back within the same write, so the caller gets the row as stored and not a copy built
    // from the arguments.
    KM_ASSIGN_OR_RETURN(out.Account, q.GetServiceAccount(ctx, token.id));
    return audit::Org(ctx, tx, caller.OrgID, caller.Actor(), "service_account.create", "service_account", token.id,
                      {{"name", trimmed}, {"role", role.str()}, {"expires_at", base::FormatRfc3339(expires_at)}});
  }));
  return out;
}

// Overwrites the hash and expiry and leaves id, name and role alone. There is no overlap: once the
// write succeeds, the old secret no longer verifies.
Result<IssuedServiceAccount> Service::RotateServiceAccount(const base::Context& ctx, const authn::Principal& caller,
                                                           std::string_view account_id, base::TimePoint expires_at) {
  // The expiry is judged before the account is looked at, so a bad expiry
  // says so whether or not the account exists.
  KM_TRY(validExpiry(Store.Now(), expires_at));

  // Built before the account is known to exist. For an unknown id the guard below fails and the
  // function returns the error without this token.
  const secrets::Token token = secrets::NewTokenWithID("sa", account_id);
  IssuedServiceAccount out{.Token = token.Text(), .Account = {}};
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    // Only the error matters here; the account itself is not used. The guard has to come before
    // the update, which does not look at the caller's role.
    KM_TRY(guardServiceAccount(ctx, tx, caller.OrgID, caller, account_id));
    auto q = tx.Org(caller.OrgID);
    KM_TRY(q.RotateServiceAccount(ctx, {.TokenHash = secrets::HashSecret(token.secret),
                                        .ExpiresAt = base::UnixMillis(expires_at),
                                        .OrgID = caller.OrgID,
                                        .ID = std::string(account_id)}));
    KM_ASSIGN_OR_RETURN(out.Account, q.GetServiceAccount(ctx, account_id));
    return audit::Org(ctx, tx, caller.OrgID, caller.Actor(), "service_account.rotate", "service_account",
                      account_id, {{"expires_at", base::FormatRfc3339(expires_at)}});
  }));
  return out;
}

Status Service::DeleteServiceAccount(const base::Context& ctx, const authn::Principal& caller,
                                     std::string_view account_id) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    // Gives not found for an account that is already gone, so a repeated delete fails and adds no
    // audit row.
    KM_TRY(guardServiceAccount(ctx, tx, caller.OrgID, caller, account_id));
    KM_TRY(tx.Org(caller.OrgID).DeleteServiceAccount(ctx, account_id));
    return audit::Org(ctx, tx, caller.OrgID, caller.Actor(), "service_account.delete", "service_account",
                      account_id);
  });
}

}  // namespace kestramar::core
