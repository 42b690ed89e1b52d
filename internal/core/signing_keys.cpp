#include "internal/core/signing_keys.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/core/core.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

void Service::SetSignerSource(SignerSource fn) { signerSource_.Set(std::move(fn)); }

Result<std::shared_ptr<const signer>> Service::activeSigner(const base::Context& ctx, std::string_view org_id,
                                                            std::string_view alg) {
  const std::string key = OrgKey(org_id, alg);
  if (auto cached = signers_.Load(key)) return cached;
  auto source = signerSource_.Get();
  if (!source) return base::Fail("signing keys: no source of signing keys is installed");
  KM_ASSIGN_OR_RETURN(signer made, (*source)(ctx, std::string(org_id), std::string(alg)));
  auto shared = std::make_shared<const signer>(std::move(made));
  signers_.Store(key, shared);
  return shared;
}

Result<std::vector<SigningKeyView>> Service::ListSigningKeys(const base::Context& ctx, const authn::Principal& p) {
  KM_TRY(activeSigner(ctx, p.OrgID, "RS256"));
  KM_ASSIGN_OR_RETURN(auto rows, Store.Org(p.OrgID).ListSigningKeys(ctx));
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
