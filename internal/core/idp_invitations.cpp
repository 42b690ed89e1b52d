#include "internal/core/idp_invitations.h"

#include <algorithm>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/idp_client.h"
#include "internal/core/idps.h"
#include "internal/core/login_upstream.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using base::Fail;

// The sign-in of the invited person at `idp_row`, hinted with the invited
// address; the completion finds the invitation through its login state.
Result<std::string> beginInvitation(Service& svc, const base::Context& ctx, const InvitationView& view,
                                    const sqlcgen::Idp& idp_row) {
  return svc.beginUpstreamRef(ctx, kPurposeInvitation, "", view.Invitation.ID, view.Org, idp_row, "",
                              view.Invitation.Email, false);
}

}  // namespace

Result<InvitationView> Service::InvitationInfo(const base::Context& ctx, std::string_view token) {
  return lookupInvitation(ctx, token);
}

Result<std::string> Service::AcceptInvitation(const base::Context& ctx, std::string_view token,
                                              std::string_view idp_id) {
  KM_ASSIGN_OR_RETURN(const InvitationView view, lookupInvitation(ctx, token));
  if (view.Invitation.Local == 1) {
    return Fail(ErrBadRequest("invitation_local", "", "this invitation creates a local account"));
  }
  const auto picked =
      std::find_if(view.Idps.begin(), view.Idps.end(), [&](const sqlcgen::Idp& i) { return i.ID == idp_id; });
  if (picked == view.Idps.end()) return Fail(ErrBadRequest("choose_idp", "idpId", "choose an identity provider"));
  return beginInvitation(*this, ctx, view, *picked);
}

Result<std::string> Service::BootstrapInvitationIdp(const base::Context& ctx, std::string_view token, IdpInput in) {
  KM_ASSIGN_OR_RETURN(const InvitationView view, lookupInvitation(ctx, token));
  const sqlcgen::Invitation& inv = view.Invitation;
  if (!view.NeedsIdp || inv.Local == 1) {
    return Fail(ErrConflict("idp_exists", "this organization already has an identity provider"));
  }
  const authz::Role role(inv.OrgRole);
  if (role != authz::kOwner && role != authz::kAdmin) {
    return Fail(ErrForbidden("role_not_allowed",
                             "only owner or admin invitations can configure the first identity provider"));
  }
  KM_TRY(validate(in));
  KM_TRY(reachableIssuer(IdP ? IdP->HTTPClient().get() : nullptr, in));
  // The person setting the provider up may map values to the owner role
  // only with an owner invitation, as in the console: otherwise an admin
  // invitation could make its own account an owner at the next sign-in.
  authn::Principal invited;
  invited.Kind = "anonymous";
  invited.Role = role;
  KM_TRY(ownerOnlyMapping(invited, in.RoleMappings));
  // Reaching a provider over the mesh is configured by an administrator
  // once the organisation is set up, never from an invitation link.
  in.NetworkResourceID.clear();

  const std::string& org_id = inv.OrgID;
  sqlcgen::Idp created;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    KM_TRY(q.DeleteBootstrapIdps(ctx, inv.ID));
    KM_ASSIGN_OR_RETURN(const std::string id, insertIdp(ctx, tx, org_id, false, inv.ID, in));
    KM_ASSIGN_OR_RETURN(created, q.GetIdp(ctx, id));
    const audit::Actor actor{"anonymous", "", inv.Email, "", ""};
    return audit::Org(ctx, tx, org_id, actor, "idp.bootstrap", "idp", id,
                      {{"invitation_id", inv.ID}, {"issuer", in.Issuer}, {"preset", in.Preset}});
  }));
  // A failed start leaves the provider stored, disabled: the next attempt
  // replaces it.
  return beginInvitation(*this, ctx, view, created);
}

}  // namespace kestramar::core
