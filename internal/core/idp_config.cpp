// The client configuration of a stored identity provider: the client secret
// opened, the scopes read from their JSON array, the row's version, and the
// mesh client of a provider bound to a network resource.

#include "internal/core/idp_config.h"

#include "internal/core/core.h"
#include "internal/core/idp_client.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/secrets/box.h"

namespace kestramar::core {

std::string idpSecretBinding(std::string_view idp_id) {
  return secrets::SealBinding("idps", "client_secret", idp_id);
}

std::string userRefreshTokenBinding(std::string_view user_id) {
  return secrets::SealBinding("users", "refresh_token", user_id);
}

Result<idp::Config> Service::idpConfig(const sqlcgen::Idp& row) {
  idp::Config cfg;
  // No sealed bytes: no secret.
  if (row.ClientSecretEnc && !row.ClientSecretEnc->empty()) {
    KM_ASSIGN_OR_RETURN(cfg.ClientSecret, Store.Box.Open(*row.ClientSecretEnc, idpSecretBinding(row.ID)));
  }
  cfg.ID = row.ID;
  cfg.Preset = row.Preset;
  cfg.Issuer = row.Issuer;
  cfg.ClientID = row.ClientID;
  cfg.Scopes = JSONStrings(row.Scopes);
  cfg.ClaimPath = row.RolesClaimPath;
  cfg.ClaimFormat = row.RolesClaimFormat;
  cfg.Version = row.UpdatedAt;
  if (row.NetworkResourceID && !row.NetworkResourceID->empty()) cfg.HTTPClient = networkHTTP(row);
  return cfg;
}

}  // namespace kestramar::core
