#include "internal/core/core.h"
#include "internal/core/instance_gateways.h"
#include "internal/core/login.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

base::Result<relyingParty> relyingPartyOf(std::string_view public_url) {
  KM_ASSIGN_OR_RETURN(const BuiltinAddress address, builtinAddressOf(public_url));
  return relyingParty{address.Host, std::string(kRelyingPartyName), {std::string(public_url)}};
}

Result<relyingParty> Service::webauthn() { return relyingPartyOf(PublicURL()); }

bool Service::PasskeysAvailable() { return webauthn().has_value(); }

Result<OrgLoginMethods> Service::LoginMethods(const base::Context& ctx, std::string_view org_id) {
  const store::OrgQ q = Store.Org(org_id);
  OrgLoginMethods out;
  KM_ASSIGN_OR_RETURN(const std::int64_t local, q.CountLocalUsers(ctx));
  out.Local = local > 0;
  KM_ASSIGN_OR_RETURN(std::vector<sqlcgen::Idp> idps, q.ListIdps(ctx));
  bool idp_passkeys = false;
  for (sqlcgen::Idp& idp : idps) {
    if (idp.Enabled != 1) continue;
    idp_passkeys = idp_passkeys || idp.Passkeys == 1;
    out.Idps.push_back(std::move(idp));
  }
  out.Passkeys = (out.Local || idp_passkeys) && PasskeysAvailable();
  return out;
}

Result<std::string> Service::SingleOrg(const base::Context& ctx) {
  KM_ASSIGN_OR_RETURN(const std::vector<std::string> ids, Store.Instance().ListActiveOrgIDs(ctx));
  if (ids.size() != 1) return std::string();
  KM_ASSIGN_OR_RETURN(const sqlcgen::Org org, Store.Instance().GetOrg(ctx, ids.front()));
  return org.Slug;
}

}  // namespace kestramar::core
