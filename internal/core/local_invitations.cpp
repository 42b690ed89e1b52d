#include "internal/core/local_invitations.h"

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/login.h"
#include "internal/core/resets.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/password.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {
namespace {

constexpr std::string_view kPending = "pending";

base::Failure Unusable() { return ErrNotFound("invitation"); }

}  // namespace

std::string_view invitationState(const sqlcgen::Invitation& inv, base::TimePoint now) {
  if (inv.UsedAt) return "used";
  if (inv.RevokedAt) return "revoked";
  if (inv.ExpiresAt < ms(now)) return "expired";
  return kPending;
}

Result<InvitationView> Service::lookupInvitation(const base::Context& ctx, std::string_view token) {
  auto t = secrets::ParseToken(token, "inv");
  if (!t) return base::Fail(Unusable());
  auto row = Store.Auth().GetInvitationForAuth(ctx, t->id);
  if (!row || !row->TokenHash || !secrets::VerifySecret(t->secret, *row->TokenHash)) return base::Fail(Unusable());
  auto inv = Store.Org(row->OrgID).GetInvitation(ctx, row->ID);
  if (!inv || invitationState(*inv, Store.Now()) != kPending || row->OrgStatus != "active") {
    return base::Fail(Unusable());
  }
  auto org = Store.Instance().GetOrg(ctx, row->OrgID);
  if (!org) return base::Fail(Unusable());
  KM_ASSIGN_OR_RETURN(std::vector<sqlcgen::Idp> idps, Store.Org(row->OrgID).ListIdps(ctx));
  InvitationView view;
  view.Org = std::move(*org);
  view.Invitation = std::move(*inv);
  for (sqlcgen::Idp& idp : idps) {
    if (idp.Enabled == 1) view.Idps.push_back(std::move(idp));
  }
  view.NeedsIdp = view.Idps.empty();
  return view;
}

Result<LoginStep> Service::AcceptLocalInvitation(const base::Context& ctx, std::string_view token,
                                                 std::string_view name, std::string_view password,
                                                 std::string_view client_ip, std::string_view user_agent) {
  KM_ASSIGN_OR_RETURN(const std::string ceremony_id, browserCeremonyID(ctx));
  KM_ASSIGN_OR_RETURN(const InvitationView view, lookupInvitation(ctx, token));
  const sqlcgen::Invitation& inv = view.Invitation;
  if (inv.Local != 1) {
    return base::Fail(ErrBadRequest("not_local", "", "this invitation signs in at an identity provider"));
  }
  KM_TRY(checkNewPassword(password));
  const std::string email = normEmail(inv.Email);
  if (email.empty()) return base::Fail(ErrBadRequest("invalid_email", "", "the invitation has no e-mail address"));
  const std::string hash = hashPassword(password);
  const std::string display_name(cutUTF8(unicode::TrimSpace(name), kMaxUserNameBytes));
  const std::string user_id = secrets::NewID();
  const std::string& org_id = inv.OrgID;

  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    const std::int64_t now = tx.NowMillis();
    auto taken = q.GetLocalUserByEmail(ctx, email);
    if (taken) return base::Fail(ErrConflict("email_taken", "a local account with this e-mail exists already"));
    if (!taken.error().Is(db::kNoRows)) return base::Fail(taken.error());
    KM_TRY(uniqueErr(q.CreateUser(ctx, {.ID = user_id,
                                        .OrgID = org_id,
                                        .IdpID = std::nullopt,
                                        .Issuer = "",
                                        .Subject = user_id,
                                        .Email = email,
                                        .Name = display_name,
                                        .Status = "active",
                                        .IdpValues = "[]",
                                        .OrgRole = inv.OrgRole,
                                        .OrgRoleSource = "local",
                                        .ScimExternalID = std::nullopt,
                                        .ScimUserName = std::nullopt,
                                        .CreatedAt = now,
                                        .UpdatedAt = now}),
                     "email_taken", "a local account with this e-mail exists already"));
    KM_TRY(q.SetUserPassword(ctx, {.PasswordHash = hash, .UpdatedAt = now, .OrgID = org_id, .ID = user_id}));
    KM_ASSIGN_OR_RETURN(const std::int64_t used,
                        q.UseInvitation(ctx, {.UsedAt = now, .UsedByUserID = user_id, .OrgID = org_id,
                                              .ID = inv.ID, .Now = now}));
    if (used == 0) return base::Fail(Unusable());
    const audit::Actor actor{"user", user_id, email, std::string(client_ip), ""};
    KM_TRY(audit::Org(ctx, tx, org_id, actor, "user.create", "user", user_id,
                      {{"source", "invitation"}, {"local", true}, {"role", inv.OrgRole}}));
    return audit::Org(ctx, tx, org_id, actor, "invitation.accept", "invitation", inv.ID,
                      {{"role", inv.OrgRole}, {"invited_email", inv.Email}, {"login_email", email}});
  }));

  ceremony c;
  c.OrgID = org_id;
  c.UserID = user_id;
  return afterPassword(ctx, ceremony_id, std::move(c), client_ip, user_agent);
}

}  // namespace kestramar::core
