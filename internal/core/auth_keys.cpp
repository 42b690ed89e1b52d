// Pre-auth keys: listing, reading, creation and revocation. Consumption is
// part of the registration (registration.cpp).

#include "internal/core/auth_keys.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/expiry.h"
#include "internal/core/ownership.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/base/rfc3339.h"
#include "platform/base/encoding.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {

namespace {

const authz::Permission kAuthKeysRead = "authkeys.read";

}  // namespace

AuthKeyView authKeyView(sqlcgen::ListAuthKeysRow row) {
  return AuthKeyView{.ID = std::move(row.ID),
                     .OrgID = std::move(row.OrgID),
                     .NetworkID = std::move(row.NetworkID),
                     .Description = std::move(row.Description),
                     .TokenHash = std::move(row.TokenHash),
                     .Reusable = row.Reusable,
                     .Ephemeral = row.Ephemeral,
                     .RequestedFlags = std::move(row.RequestedFlags),
                     .ExpiresAt = row.ExpiresAt,
                     .RevokedAt = row.RevokedAt,
                     .UseCount = row.UseCount,
                     .LastUsedAt = row.LastUsedAt,
                     .CreatedByType = std::move(row.CreatedByType),
                     .CreatedByID = std::move(row.CreatedByID),
                     .CreatedAt = row.CreatedAt,
                     .NetworkName = std::move(row.NetworkName)};
}

base::Status validAuthKeyFlags(const std::vector<std::string>& flags) {
  for (const auto& flag : flags) {
    if (!knownDeviceFlag(flag)) return base::Fail(ErrBadRequest("invalid_flag", "flags", "unknown flag {}", base::Quote(flag)));
  }
  return base::Ok();
}

Result<bool> Service::seesAuthKey(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                  const authn::Principal& p, const AuthKeyView& key) {
  if (key.OrgID != org_id) return false;
  KM_ASSIGN_OR_RETURN(auto access, netAccess::Load(ctx, q, p));
  return access.sees(p, kAuthKeysRead, key.NetworkID);
}

Result<std::vector<AuthKeyView>> Service::ListAuthKeys(const base::Context& ctx, const authn::Principal& p) {
  auto q = Store.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(auto rows, q.ListAuthKeys(ctx));
  // The rights once for the whole list.
  KM_ASSIGN_OR_RETURN(auto access, netAccess::Load(ctx, q, p));
  std::vector<AuthKeyView> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    if (access.sees(p, kAuthKeysRead, row.NetworkID)) out.push_back(authKeyView(std::move(row)));
  }
  return out;
}

Result<AuthKeyView> Service::GetAuthKey(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  auto q = Store.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(auto key, notFound(q.GetAuthKey(ctx, id), "auth key"));
  KM_ASSIGN_OR_RETURN(const bool sees, seesAuthKey(ctx, q, p.OrgID, p, key));
  if (!sees) return base::Fail(ErrNotFound("auth key"));
  return key;
}

Result<IssuedAuthKey> Service::CreateAuthKey(const base::Context& ctx, const authn::Principal& p,
                                             const AuthKeyInput& in) {
  KM_TRY(validExpiry(Store.Now(), in.ExpiresAt));
  KM_TRY(validAuthKeyFlags(in.Flags));
  const secrets::Token token = secrets::NewToken(kAuthKeyTokenKind);
  const std::string org = p.OrgID;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    if (in.NetworkID.empty()) {
      return base::Fail(ErrBadRequest("network_required", "networkId", "choose the network the devices join"));
    }
    auto q = tx.Org(org);
    if (auto st = requireNetwork(ctx, q, p, in.NetworkID); !st) {
      const Error* e = AsError(st.error());
      if (e != nullptr && e->Status == 404) {
        return base::Fail(ErrBadRequest("invalid_network", "networkId", "unknown network"));
      }
      return st;
    }
    const audit::Actor actor = p.Actor();
    const std::string created_by_type =
        actor.Type == authn::kKindSuperadmin || p.Kind == authn::kKindSupport ? std::string(authn::kKindSuperadmin)
                                                                              : actor.Type;
    KM_TRY(q.CreateAuthKey(ctx, {.ID = token.id,
                                 .OrgID = org,
                                 .NetworkID = in.NetworkID,
                                 .Description = std::string(unicode::TrimSpace(in.Description)),
                                 .TokenHash = secrets::HashSecret(token.secret),
                                 .Reusable = in.Reusable ? 1 : 0,
                                 .Ephemeral = in.Ephemeral ? 1 : 0,
                                 .RequestedFlags = jsonStr(in.Flags),
                                 .ExpiresAt = ms(in.ExpiresAt),
                                 .CreatedByType = created_by_type,
                                 .CreatedByID = actor.ID,
                                 .CreatedAt = tx.NowMillis()}));
    audit::Value::List flags(in.Flags.begin(), in.Flags.end());
    return audit::Org(ctx, tx, org, actor, "auth_key.create", "auth_key", token.id,
                      {{"reusable", in.Reusable},
                       {"ephemeral", in.Ephemeral},
                       {"expires_at", base::FormatRfc3339(in.ExpiresAt)},
                       {"flags", std::move(flags)},
                       {"network_id", in.NetworkID}});
  }));
  return IssuedAuthKey{.Token = token.Text(), .Key = GetAuthKey(ctx, p, token.id)};
}

Status Service::RevokeAuthKey(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  const std::string org = p.OrgID;
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto key, notFound(q.GetAuthKey(ctx, id), "auth key"));
    KM_ASSIGN_OR_RETURN(const bool sees, seesAuthKey(ctx, q, org, p, key));
    if (!sees) return base::Fail(ErrNotFound("auth key"));
    KM_TRY(requireNetwork(ctx, q, p, key.NetworkID));
    // Revoking a revoked key changes no row and keeps the first time.
    KM_ASSIGN_OR_RETURN(auto changed, q.RevokeAuthKey(ctx, {.RevokedAt = tx.NowMillis(), .OrgID = "", .ID = key.ID}));
    static_cast<void>(changed);
    return audit::Org(ctx, tx, org, p.Actor(), "auth_key.revoke", "auth_key", key.ID);
  });
}

}  // namespace kestramar::core
