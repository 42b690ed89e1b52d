#include <chrono>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/org_admin.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/support.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

constexpr int kDefaultSupportMinutes = 60;
constexpr std::size_t kMinReasonBytes = 3;

base::Status RequireSuperadmin(const authn::Principal& caller) {
  if (caller.Kind == authn::kKindSuperadmin && !caller.SuperadminID.empty()) return base::Ok();
  return base::Fail(ErrForbidden("forbidden", "missing permission {}", "superadmin"));
}

// The caller acting through the access: organisation records carry its id.
audit::Actor Through(const authn::Principal& caller, std::string_view access_id) {
  audit::Actor actor = caller.Actor();
  actor.SupportAccessID = std::string(access_id);
  return actor;
}

}  // namespace

Result<StartedSupportAccess> Service::StartSupportAccess(const base::Context& ctx, const authn::Principal& caller,
                                                         std::string_view org_id, std::string_view reason_in,
                                                         int minutes, std::string_view client_ip,
                                                         std::string_view user_agent) {
  KM_TRY(RequireSuperadmin(caller));
  const std::string reason(base::TrimSpace(reason_in));
  if (reason.size() < kMinReasonBytes) {
    return base::Fail(ErrBadRequest("reason_required", "reason", "a reason is required"));
  }
  if (minutes <= 0) minutes = kDefaultSupportMinutes;
  const secrets::Token token = secrets::NewToken("ses");
  const audit::Actor actor = caller.Actor();

  StartedSupportAccess out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_TRY(notFound(tx.Instance().GetOrg(ctx, org_id), "org"));
    const std::string access_id = secrets::NewID();
    const std::int64_t now = tx.NowMillis();
    const std::int64_t expires = ms(tx.Now + std::chrono::minutes(minutes));
    KM_TRY(tx.Instance().CreateSupportAccess(ctx, {.ID = access_id,
                                                   .SuperadminID = caller.SuperadminID,
                                                   .OrgID = std::string(org_id),
                                                   .Reason = reason,
                                                   .StartedAt = now,
                                                   .ExpiresAt = expires}));
    KM_TRY(tx.Org(org_id).CreateUserSession(ctx, {.ID = token.id,
                                                  .OrgID = std::string(org_id),
                                                  .UserID = std::nullopt,
                                                  .SupportAccessID = access_id,
                                                  .TokenHash = secrets::HashSecret(token.secret),
                                                  .IP = std::string(client_ip),
                                                  .UserAgent = std::string(cutUTF8(user_agent, kMaxUserAgentBytes)),
                                                  .CreatedAt = now,
                                                  .LastSeenAt = now,
                                                  .ExpiresAt = expires,
                                                  .AuthTime = 0,
                                                  .Amr = ""}));
    KM_ASSIGN_OR_RETURN(out.Access, tx.Instance().GetSupportAccess(ctx, access_id));
    KM_TRY(audit::Instance(ctx, tx, actor, "support.start", "org", org_id,
                           {{"reason", reason}, {"minutes", minutes}}));
    return audit::Org(ctx, tx, org_id, Through(caller, access_id), "support.start", "support_access", access_id,
                      {{"reason", reason}, {"minutes", minutes}});
  }));
  out.Token = token.Text();
  return out;
}

Status Service::EndSupportAccess(const base::Context& ctx, const authn::Principal& caller,
                                 std::string_view access_id) {
  KM_TRY(RequireSuperadmin(caller));
  const audit::Actor actor = caller.Actor();
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(const sqlcgen::GetSupportAccessRow access,
                        notFound(tx.Instance().GetSupportAccess(ctx, access_id), "support access"));
    const std::int64_t now = tx.NowMillis();
    // Already ended keeps its first end time; that is no failure.
    KM_TRY(tx.Instance().EndSupportAccess(ctx, {.EndedAt = now, .ID = access.ID}));
    KM_TRY(tx.Org(access.OrgID).RevokeSupportSessions(
        ctx, {.RevokedAt = now, .OrgID = access.OrgID, .SupportAccessID = access.ID}));
    KM_TRY(audit::Instance(ctx, tx, actor, "support.end", "org", access.OrgID));
    return audit::Org(ctx, tx, access.OrgID, Through(caller, access.ID), "support.end", "support_access", access.ID);
  });
}

}  // namespace kestramar::core
