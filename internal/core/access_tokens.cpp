#include "internal/core/access_tokens.h"

#include <string>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/expiry.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/base/rfc3339.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {

Result<IssuedAccessToken> Service::CreateAccessToken(const base::Context& ctx, const authn::Principal& caller,
                                                     std::string_view name, base::TimePoint expires_at) {
  // A token must not mint further tokens: a leaked one could otherwise
  // outlive its own expiry and revocation.
  if (caller.Kind != authn::kKindUser || !caller.AccessTokenID.empty()) {
    return base::Fail(ErrForbidden("user_session_required",
                                   "personal access tokens can only be created from a user session"));
  }
  const std::string trimmed(unicode::TrimSpace(name));
  if (trimmed.empty()) return base::Fail(ErrBadRequest("invalid_name", "name", "name is required"));
  KM_TRY(validExpiry(Store.Now(), expires_at));

  const secrets::Token token = secrets::NewToken("pat");
  IssuedAccessToken out{.Token = token.Text(), .AccessToken = {}};
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(caller.OrgID);
    KM_TRY(q.CreateAccessToken(ctx, {.ID = token.id,
                                     .OrgID = caller.OrgID,
                                     .UserID = caller.UserID,
                                     .Name = trimmed,
                                     .ExpiresAt = base::UnixMillis(expires_at),
                                     .TokenHash = secrets::HashSecret(token.secret),
                                     .CreatedAt = tx.NowMillis()}));
    KM_ASSIGN_OR_RETURN(out.AccessToken, q.GetAccessToken(ctx, token.id));
    return audit::Org(ctx, tx, caller.OrgID, caller.Actor(), "access_token.create", "access_token", token.id,
                      {{"name", trimmed}, {"expires_at", base::FormatRfc3339(expires_at)}});
  }));
  return out;
}

Status Service::DeleteMyAccessToken(const base::Context& ctx, const authn::Principal& caller,
                                    std::string_view token_id) {
  if (caller.Kind != authn::kKindUser) {
    return base::Fail(ErrForbidden("user_required", "only users have access tokens"));
  }
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(auto deleted, tx.Org(caller.OrgID).DeleteAccessTokenOfUser(
                                          ctx, {.OrgID = caller.OrgID,
                                                .ID = std::string(token_id),
                                                .UserID = caller.UserID}));
    if (deleted == 0) return base::Fail(ErrNotFound("access token"));
    return audit::Org(ctx, tx, caller.OrgID, caller.Actor(), "access_token.delete", "access_token", token_id);
  });
}

Status Service::RevokeAccessToken(const base::Context& ctx, const authn::Principal& caller,
                                  std::string_view token_id) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(auto deleted, tx.Org(caller.OrgID).DeleteAccessToken(ctx, token_id));
    if (deleted == 0) return base::Fail(ErrNotFound("access token"));
    return audit::Org(ctx, tx, caller.OrgID, caller.Actor(), "access_token.revoke", "access_token", token_id);
  });
}

}  // namespace kestramar::core
