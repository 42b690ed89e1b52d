#include "internal/core/oidc_sessions.h"

#include "internal/audit/audit.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/events/events.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

namespace {

bool matches(const sqlcgen::OidcSession& s, const OIDCSessionFilter& filter) {
  if (filter.UserID.empty() && filter.DeviceID.empty()) return false;
  if (!filter.UserID.empty() && s.UserID != filter.UserID) return false;
  if (!filter.DeviceID.empty() && s.DeviceID.value_or("") != filter.DeviceID) return false;
  return true;
}

}  // namespace

base::Status revokeOIDCSessionsTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                  const OIDCSessionFilter& filter, std::string_view reason,
                                  const audit::Actor& actor) {
  if (filter.UserID.empty() && filter.DeviceID.empty()) return base::Ok();
  auto q = tx.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto sessions, q.ListActiveOIDCSessions(ctx));
  const std::int64_t now = tx.NowMillis();
  const std::string org(org_id);
  for (const auto& s : sessions) {
    if (!matches(s, filter)) continue;
    KM_ASSIGN_OR_RETURN(auto revoked, q.RevokeOIDCSession(ctx, {.RevokedAt = now,
                                                                .RevokeReason = std::string(reason),
                                                                .OrgID = org,
                                                                .ID = s.ID}));
    // Listed as active in this same transaction, so it is still active; a
    // zero count would only mean it was revoked by this very loop.
    if (revoked == 0) continue;
    KM_TRY(q.RevokeOIDCSessionTokens(ctx, {.RevokedAt = now, .OrgID = org, .SessionID = s.ID}));
    KM_TRY(q.RevokeOIDCSessionAccessTokens(ctx, {.RevokedAt = now, .OrgID = org, .SessionID = s.ID}));
    tx.Emit(events::kOrgOIDCSessionRevoked, org_id, s.ID);
    KM_TRY(audit::Org(ctx, tx, org_id, actor, "oidc_session.revoke", "oidc_session", s.ID,
                      {{"user_id", s.UserID},
                       {"device_id", s.DeviceID.value_or("")},
                       {"client_id", s.ClientID},
                       {"reason", std::string(reason)}}));
  }
  return base::Ok();
}

}  // namespace kestramar::core
