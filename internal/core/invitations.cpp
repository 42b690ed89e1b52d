#include <chrono>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/org_admin.h"
#include "internal/core/role_grant.h"
#include "internal/db/sqlcgen/credentials.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

constexpr int kDefaultInvitationHours = 168;

}  // namespace

creatorRef creatorOf(const authn::Principal& caller) {
  if (caller.Kind == authn::kKindSuperadmin || caller.Kind == authn::kKindSupport) {
    return {"superadmin", caller.SuperadminID};
  }
  if (caller.Kind == authn::kKindServiceAccount) return {"service_account", caller.ServiceAccountID};
  return {"user", caller.UserID};
}

std::string Service::InvitationURL(std::string_view token) { return PublicURL() + "/invite/" + std::string(token); }

Result<CreatedInvitation> Service::CreateInvitation(const base::Context& ctx, const authn::Principal& caller,
                                                    std::string_view org_id, std::string_view email_in,
                                                    int valid_hours, std::string_view role_in, bool local) {
  const std::string email = base::ToLower(base::TrimSpace(email_in));
  if (email.find('@') == std::string::npos) {
    return base::Fail(ErrBadRequest("invalid_email", "email", "invalid e-mail address"));
  }
  const authz::Role role{std::string(role_in)};
  if (role_in != "user" && role_in != "admin" && role_in != "owner" && role_in != "auditor") {
    return base::Fail(ErrBadRequest("invalid_role", "orgRole", "invalid role"));
  }
  const bool superadmin = caller.Kind == authn::kKindSuperadmin;
  if (!superadmin && !canGrantRole(caller.Role, role)) {
    return base::Fail(ErrForbidden("role_not_assignable", "you cannot invite with this role"));
  }
  const creatorRef by = creatorOf(caller);
  const secrets::Token token = secrets::NewToken("inv");
  if (valid_hours < 1) valid_hours = kDefaultInvitationHours;
  const audit::Actor actor = caller.Actor();

  CreatedInvitation out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_TRY(notFound(tx.Instance().GetOrg(ctx, org_id), "org"));
    auto q = tx.Org(org_id);
    const std::int64_t now = tx.NowMillis();
    KM_TRY(q.CreateInvitation(ctx, {.ID = token.id,
                                    .OrgID = std::string(org_id),
                                    .Email = email,
                                    .OrgRole = std::string(role_in),
                                    .TokenHash = secrets::HashSecret(token.secret),
                                    .ExpiresAt = ms(tx.Now + std::chrono::hours(valid_hours)),
                                    .InvitedByType = by.type,
                                    .InvitedByID = by.id,
                                    .CreatedAt = now,
                                    .Local = local ? 1 : 0}));
    KM_ASSIGN_OR_RETURN(out.Invitation, q.GetInvitation(ctx, token.id));
    if (superadmin) {
      KM_TRY(audit::Instance(ctx, tx, actor, "invitation.create", "invitation", token.id,
                             {{"org_id", std::string(org_id)}, {"email", email}, {"role", std::string(role_in)},
                              {"local", local}}));
    }
    return audit::Org(ctx, tx, org_id, actor, "invitation.create", "invitation", token.id,
                      {{"email", email}, {"role", std::string(role_in)}, {"local", local}});
  }));
  out.URL = InvitationURL(token.Text());
  return out;
}

Status Service::RevokeInvitation(const base::Context& ctx, const authn::Principal& caller,
                                 std::string_view invitation_id) {
  const std::string& org_id = caller.OrgID;
  const audit::Actor actor = caller.Actor();
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(const std::int64_t changed,
                        tx.Org(org_id).RevokeInvitation(ctx, {.RevokedAt = tx.NowMillis(), .OrgID = org_id,
                                                              .ID = std::string(invitation_id)}));
    if (changed == 0) return base::Fail(ErrNotFound("invitation"));
    return audit::Org(ctx, tx, org_id, actor, "invitation.revoke", "invitation", invitation_id);
  });
}

}  // namespace kestramar::core
