// Identity-provider configuration: the presets, the validation of the
// settings, and the list, read, create, update and delete operations.

#include "internal/core/idps.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <set>

#include "internal/audit/audit.h"
#include "internal/authz/authz.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/idp_client.h"
#include "internal/core/idp_config.h"
#include "internal/core/idp_network.h"
#include "internal/core/resources.h"
#include "internal/db/dbtx.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/netip/netip.h"
#include "platform/oidc/oidc.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {
namespace {

using base::Fail;

constexpr std::string_view kOpenID = "openid";
constexpr std::string_view kOwnerRole = "owner";
constexpr std::string_view kIdpKind = "identity provider";

base::Failure badIssuer(std::string_view message) { return ErrBadRequest("invalid_issuer", "issuer", "{}", message); }

bool knownPreset(std::string_view name) {
  const auto& presets = IdpPresets();
  return std::any_of(presets.begin(), presets.end(), [&](const IdpPreset& p) { return p.Name == name; });
}

// The mappings of `idp_id` among the organisation's, ordered by value.
std::vector<sqlcgen::IdpRoleMapping> mappingsOf(std::vector<sqlcgen::IdpRoleMapping> all, std::string_view idp_id) {
  std::erase_if(all, [&](const sqlcgen::IdpRoleMapping& m) { return m.IdpID != idp_id; });
  return all;
}

Result<IdpView> viewOf(const base::Context& ctx, const store::OrgQ& q, std::string_view id) {
  IdpView v;
  KM_ASSIGN_OR_RETURN(v.Idp, notFound(q.GetIdp(ctx, id), kIdpKind));
  KM_ASSIGN_OR_RETURN(auto all, q.ListRoleMappings(ctx));
  v.RoleMappings = mappingsOf(std::move(all), id);
  return v;
}

db::Bytes sealSecret(const store::Tx& tx, std::string_view idp_id, std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  return tx.Box().Seal(secret, idpSecretBinding(idp_id));
}

}  // namespace

const std::vector<IdpPreset>& IdpPresets() {
  static const std::vector<IdpPreset> presets = {
      {"zitadel", "ZITADEL", "https://<instance>.zitadel.cloud",
       {"openid", "profile", "email", "offline_access", "urn:zitadel:iam:org:project:roles"},
       "urn:zitadel:iam:org:project:roles", "object_keys", "idp.preset.zitadel.notes"},
      {"keycloak", "Keycloak", "https://<your-host>/realms/<realm>",
       {"openid", "profile", "email", "offline_access"}, "realm_access.roles", "string_array",
       "idp.preset.keycloak.notes"},
      {"authentik", "authentik", "https://<your-host>/application/o/<application-slug>/",
       {"openid", "profile", "email", "offline_access"}, "groups", "string_array", "idp.preset.authentik.notes"},
      {"entra", "Microsoft Entra ID", "https://login.microsoftonline.com/<tenant-id>/v2.0",
       {"openid", "profile", "email", "offline_access"}, "roles", "string_array", "idp.preset.entra.notes"},
      {"okta", "Okta", "https://<your-org>.okta.com/oauth2/default",
       {"openid", "profile", "email", "offline_access", "groups"}, "groups", "string_array",
       "idp.preset.okta.notes"},
      {"google", "Google", "https://accounts.google.com", {"openid", "profile", "email"}, "", "string_array",
       "idp.preset.google.notes"},
      {"generic", "Generic OIDC", "https://idp.example.com", {"openid", "profile", "email", "offline_access"},
       "groups", "string_array", "idp.preset.generic.notes"},
  };
  return presets;
}

Status validIssuer(std::string_view issuer) {
  auto u = boost::urls::parse_uri(issuer);
  if (!u || u->host_address().empty()) return Fail(badIssuer("issuer must be an absolute URL"));
  const std::string scheme = base::ToLower(std::string(u->scheme()));
  if (scheme == "http") {
    const std::string host(u->host_address());
    auto addr = netip::Addr::Parse(host);
    const bool loopback = base::ToLower(host) == "localhost" || (addr && addr->IsLoopback());
    if (!loopback) return Fail(badIssuer("issuer must use https"));
  } else if (scheme != "https") {
    return Fail(badIssuer("issuer must use https"));
  }
  // An explicit port of 0 or above 65535 could never be reached.
  if (!IssuerPort(issuer).second) return Fail(badIssuer("issuer port must be between 1 and 65535"));
  return base::Ok();
}

Status reachableIssuer(const oidc::HTTPClient* http, const IdpInput& in) {
  if (http == nullptr || !in.NetworkResourceID.empty()) return base::Ok();
  auto u = boost::urls::parse_uri(in.Issuer);
  if (!u) return base::Ok();  // validIssuer's to refuse
  std::string host(u->host_address());
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto st = http->CheckHost(host); !st) return Fail(badIssuer(st.error().message()));
  return base::Ok();
}

Status validate(IdpInput& in) {
  in.Name = std::string(unicode::TrimSpace(in.Name));
  in.Issuer = std::string(unicode::TrimSpace(in.Issuer));
  if (in.Name.empty()) return Fail(ErrBadRequest("invalid_name", "name", "name is required"));
  if (!knownPreset(in.Preset)) return Fail(ErrBadRequest("invalid_preset", "preset", "unknown preset"));
  KM_TRY(validIssuer(in.Issuer));
  if (unicode::TrimSpace(in.ClientID).empty()) {
    return Fail(ErrBadRequest("invalid_client_id", "clientId", "client ID is required"));
  }
  if (std::find(in.Scopes.begin(), in.Scopes.end(), kOpenID) == in.Scopes.end()) {
    in.Scopes.insert(in.Scopes.begin(), std::string(kOpenID));
  }
  if (in.RolesClaimFormat != "object_keys" && in.RolesClaimFormat != "string_array" &&
      in.RolesClaimFormat != "comma_separated") {
    return Fail(ErrBadRequest("invalid_claim_format", "rolesClaimFormat", "unknown claim format"));
  }
  if (!in.RolesClaimPath.empty()) {
    if (auto path = idp::ParsePath(in.RolesClaimPath); !path) {
      return Fail(ErrBadRequest("invalid_claim_path", "rolesClaimPath", "{}", path.error().message()));
    }
  }
  std::set<std::string_view> seen;
  for (const RoleMapping& m : in.RoleMappings) {
    if (unicode::TrimSpace(m.Value).empty() || !authz::Role(m.OrgRole).Valid()) {
      return Fail(ErrBadRequest("invalid_role_mapping", "roleMappings", "invalid role mapping"));
    }
    if (!seen.insert(m.Value).second) {
      return Fail(ErrBadRequest("duplicate_role_mapping", "roleMappings", "value {} is mapped twice",
                                base::Quote(m.Value)));
    }
  }
  if (in.PasskeyMaxAgeS == 0) in.PasskeyMaxAgeS = kDefaultPasskeyMaxAgeS;
  if (in.PasskeyMaxAgeS < kMinPasskeyMaxAgeS || in.PasskeyMaxAgeS > kMaxPasskeyMaxAgeS) {
    return Fail(ErrBadRequest("invalid_passkey_max_age", "passkeyMaxAgeSeconds",
                              "the passkey window must be between one hour and one year"));
  }
  return base::Ok();
}

bool mayMapOwner(const authn::Principal& p) { return p.Kind == "support" || p.Role == authz::kOwner; }

Status ownerOnlyMapping(const authn::Principal& p, const std::vector<RoleMapping>& mappings) {
  const bool maps_owner =
      std::any_of(mappings.begin(), mappings.end(), [](const RoleMapping& m) { return m.OrgRole == kOwnerRole; });
  if (maps_owner && !mayMapOwner(p)) {
    return Fail(ErrForbidden("owner_required", "only owners can map IdP values to the owner role"));
  }
  return base::Ok();
}

Status writeRoleMappings(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                         std::string_view idp_id, const std::vector<RoleMapping>& mappings) {
  KM_TRY(q.DeleteRoleMappingsOfIdp(ctx, std::string(idp_id)));
  for (const RoleMapping& m : mappings) {
    KM_TRY(q.InsertRoleMapping(ctx, {.ID = secrets::NewID(),
                                     .OrgID = std::string(org_id),
                                     .IdpID = std::string(idp_id),
                                     .Value = m.Value,
                                     .OrgRole = m.OrgRole}));
  }
  return base::Ok();
}

Result<std::string> insertIdp(const base::Context& ctx, store::Tx& tx, std::string_view org_id, bool enabled,
                              std::optional<std::string> bootstrap_invitation_id, const IdpInput& in) {
  const std::string id = secrets::NewID();
  const store::OrgQ q = tx.Org(org_id);
  KM_TRY(q.CreateIdp(ctx, {.ID = id,
                           .OrgID = std::string(org_id),
                           .Name = in.Name,
                           .Preset = in.Preset,
                           .Issuer = in.Issuer,
                           .ClientID = in.ClientID,
                           .ClientSecretEnc = sealSecret(tx, id, in.ClientSecret.value_or("")),
                           .Scopes = jsonStr(in.Scopes),
                           .RolesClaimPath = in.RolesClaimPath,
                           .RolesClaimFormat = in.RolesClaimFormat,
                           .Enabled = enabled ? 1 : 0,
                           .BootstrapInvitationID = std::move(bootstrap_invitation_id),
                           .CreatedAt = tx.NowMillis(),
                           .UpdatedAt = tx.NowMillis(),
                           .Passkeys = in.Passkeys ? 1 : 0,
                           .PasskeyMaxAgeS = in.PasskeyMaxAgeS == 0 ? kDefaultPasskeyMaxAgeS : in.PasskeyMaxAgeS}));
  KM_TRY(writeRoleMappings(ctx, q, org_id, id, in.RoleMappings));
  tx.Emit(events::kOrgIdp, org_id, id);
  return id;
}

Result<std::vector<IdpView>> Service::ListIdps(const base::Context& ctx, std::string_view org_id) {
  const store::OrgQ q = Store.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto rows, q.ListIdps(ctx));
  KM_ASSIGN_OR_RETURN(auto mappings, q.ListRoleMappings(ctx));
  std::vector<IdpView> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    IdpView v{std::move(row), {}};
    v.RoleMappings = mappingsOf(mappings, v.Idp.ID);
    out.push_back(std::move(v));
  }
  return out;
}

Result<IdpView> Service::GetIdp(const base::Context& ctx, std::string_view org_id, std::string_view idp_id) {
  return viewOf(ctx, Store.Org(org_id), idp_id);
}

Result<IdpView> Service::CreateIdp(const base::Context& ctx, const authn::Principal& p, IdpInput in) {
  KM_TRY(validate(in));
  KM_TRY(reachableIssuer(IdP ? IdP->HTTPClient().get() : nullptr, in));
  KM_TRY(ownerOnlyMapping(p, in.RoleMappings));
  const std::string& org = p.OrgID;
  std::string id;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org);
    KM_TRY(checkIdpNetwork(ctx, q, p, in.Issuer, in.NetworkResourceID));
    KM_ASSIGN_OR_RETURN(id, insertIdp(ctx, tx, org, in.Enabled, std::nullopt, in));
    if (!in.NetworkResourceID.empty()) {
      KM_TRY(q.SetIdpNetworkResource(ctx, {.NetworkResourceID = in.NetworkResourceID, .OrgID = org, .ID = id}));
    }
    return audit::Org(ctx, tx, org, p.Actor(), "idp.create", "idp", id,
                      {{"name", in.Name},
                       {"preset", in.Preset},
                       {"issuer", in.Issuer},
                       {"network_resource", in.NetworkResourceID}});
  }));
  return GetIdp(ctx, org, id);
}

Result<IdpView> Service::UpdateIdp(const base::Context& ctx, const authn::Principal& p, std::string_view idp_id,
                                   IdpInput in) {
  KM_TRY(validate(in));
  KM_TRY(reachableIssuer(IdP ? IdP->HTTPClient().get() : nullptr, in));
  KM_TRY(ownerOnlyMapping(p, in.RoleMappings));
  const std::string& org = p.OrgID;
  const std::string id(idp_id);
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(const IdpView old, viewOf(ctx, q, id));
    if (!mayMapOwner(p)) {
      for (const auto& m : old.RoleMappings) {
        if (m.OrgRole != kOwnerRole) continue;
        if (std::find(in.RoleMappings.begin(), in.RoleMappings.end(), RoleMapping{m.Value, m.OrgRole}) ==
            in.RoleMappings.end()) {
          return Fail(ErrForbidden("owner_required", "only owners can remove owner mappings"));
        }
      }
    }
    db::Bytes secret = old.Idp.ClientSecretEnc;
    if (in.ClientSecret) secret = sealSecret(tx, id, *in.ClientSecret);
    const bool issuer_changed = in.Issuer != old.Idp.Issuer;
    if (issuer_changed) {
      KM_ASSIGN_OR_RETURN(const std::int64_t users, q.CountUsersOfIdp(ctx, id));
      if (users > 0) {
        return Fail(ErrConflict("issuer_in_use", "the issuer cannot change while users of this IdP exist"));
      }
    }
    KM_TRY(q.UpdateIdp(ctx, {.Name = in.Name,
                             .Preset = in.Preset,
                             .Issuer = in.Issuer,
                             .ClientID = in.ClientID,
                             .ClientSecretEnc = std::move(secret),
                             .Scopes = jsonStr(in.Scopes),
                             .RolesClaimPath = in.RolesClaimPath,
                             .RolesClaimFormat = in.RolesClaimFormat,
                             .Enabled = in.Enabled ? 1 : 0,
                             .Passkeys = in.Passkeys ? 1 : 0,
                             .PasskeyMaxAgeS = in.PasskeyMaxAgeS,
                             .UpdatedAt = tx.NowMillis(),
                             .OrgID = org,
                             .ID = id}));
    KM_TRY(writeRoleMappings(ctx, q, org, id, in.RoleMappings));
    if (issuer_changed || in.NetworkResourceID != old.Idp.NetworkResourceID.value_or("")) {
      KM_TRY(checkIdpNetwork(ctx, q, p, in.Issuer, in.NetworkResourceID));
      KM_TRY(q.SetIdpNetworkResource(
          ctx, {.NetworkResourceID = nullStr(in.NetworkResourceID), .OrgID = org, .ID = id}));
    }
    tx.Emit(events::kOrgIdp, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "idp.update", "idp", id,
                      {{"name", in.Name},
                       {"issuer", in.Issuer},
                       {"enabled", in.Enabled},
                       {"secret_changed", in.ClientSecret.has_value()},
                       {"role_mappings", in.RoleMappings.size()},
                       {"network_resource", in.NetworkResourceID}});
  }));
  return GetIdp(ctx, org, id);
}

Status Service::DeleteIdp(const base::Context& ctx, const authn::Principal& p, std::string_view idp_id) {
  const std::string& org = p.OrgID;
  const std::string id(idp_id);
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(const std::int64_t users, q.CountUsersOfIdp(ctx, id));
    if (users > 0) {
      return Fail(ErrConflict("idp_in_use", "delete or move the {} users of this IdP first, or disable it", users));
    }
    auto deleted = q.DeleteIdp(ctx, id);
    // Deleted users keep naming their provider, and nothing deletes them
    // with it: the provider stays.
    if (!deleted && isFKErr(deleted.error())) {
      return Fail(ErrConflict("idp_in_use", "deleted users still refer to this IdP; disable it instead"));
    }
    KM_TRY(deleted);
    if (*deleted == 0) return Fail(ErrNotFound(kIdpKind));
    tx.Emit(events::kOrgIdp, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "idp.delete", "idp", id);
  });
}

}  // namespace kestramar::core
