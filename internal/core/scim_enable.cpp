#include <string>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

Result<std::string> Service::EnableSCIM(const base::Context& ctx, const authn::Principal& caller,
                                        std::string_view idp_id) {
  const secrets::Token token = secrets::NewToken("scim");
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(caller.OrgID);
    // The provider need not be enabled: provisioning may start before
    // anyone signs in through it.
    KM_TRY(notFound(q.GetIdp(ctx, idp_id), "identity provider"));
    // One endpoint per organisation: a second call moves it and replaces
    // its id and verifier, so the earlier token no longer finds its row.
    KM_TRY(q.UpsertScimEndpoint(ctx, {.ID = token.id,
                                      .OrgID = caller.OrgID,
                                      .IdpID = std::string(idp_id),
                                      .TokenHash = secrets::HashSecret(token.secret),
                                      .CreatedAt = tx.NowMillis()}));
    return audit::Org(ctx, tx, caller.OrgID, caller.Actor(), "scim.enable", "idp", idp_id);
  }));
  return token.Text();
}

Status Service::DisableSCIM(const base::Context& ctx, const authn::Principal& caller) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_TRY(tx.Org(caller.OrgID).DeleteScimEndpoint(ctx));
    return audit::Org(ctx, tx, caller.OrgID, caller.Actor(), "scim.disable", "org", caller.OrgID);
  });
}

std::string Service::SCIMEndpointURL(std::string_view slug) { return PublicURL() + "/scim/v2/" + std::string(slug); }

}  // namespace kestramar::core
