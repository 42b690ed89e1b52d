#include "internal/core/signing_keys.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/core/helpers.h"
#include "internal/core/oidc_provider.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::core {

using base::Result;
using base::Status;

Result<std::vector<SigningKeyView>> OIDCProvider::ListSigningKeys(const base::Context& ctx,
                                                                  const authn::Principal& p) {
  KM_TRY(activeSigner(ctx, p.OrgID, "RS256"));
  KM_ASSIGN_OR_RETURN(auto rows, store_.Org(p.OrgID).ListSigningKeys(ctx));
  std::vector<SigningKeyView> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    SigningKeyView v{r.ID, r.Alg, r.Status, "", FromMs(r.CreatedAt)};
    boost::system::error_code ec;
    const boost::json::value jwk = boost::json::parse(r.PublicJwk, ec);
    if (!ec && jwk.is_object()) v.JWK = boost::json::serialize(jwk);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kestramar::core
