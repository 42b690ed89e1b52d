// The identity-provider checks: for every active organisation, the users
// due for a check are refreshed at their provider one after another, and
// the provider's answer suspends the user, ends its web sessions, or stores
// the renewed values and reconciles the user's roles and teams.

#include "internal/core/idp_checks.h"

#include <map>
#include <optional>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/idp_client.h"
#include "internal/core/idp_config.h"
#include "internal/core/json_helpers.h"
#include "internal/core/reconcile.h"
#include "internal/core/users.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/events/events.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

namespace {

const base::FailureKind kSubjectChanged{"subject changed on refresh"};

}  // namespace

Status Service::RunIdpChecks(const base::Context& ctx, std::chrono::nanoseconds period) {
  return spawnPeriodic("idp checks", ctx, period, [this](const base::Context& run) {
    CheckIdpsOnce(run);
    if (periodic_pass_hook_) periodic_pass_hook_("idp checks");
  });
}

void Service::CheckIdpsOnce(const base::Context& ctx) {
  auto orgs = Store.Instance().ListActiveOrgIDs(ctx);
  if (!orgs) {
    Log.Error("idp check: list orgs", {{"err", orgs.error()}});
    return;
  }
  for (const std::string& org : *orgs) {
    if (ctx.Done()) return;
    checkOrg(ctx, org);
  }
}

void Service::checkOrg(const base::Context& ctx, const std::string& org_id) {
  const store::OrgQ q = Store.Org(org_id);
  auto settings = q.GetOrgSettings(ctx);
  if (!settings) return;
  const std::int64_t cutoff = ms(Store.Now()) - settings->IdpCheckIntervalS * 1000;
  auto due = q.ListUsersDueForIdpCheck(ctx, cutoff);
  if (!due) {
    Log.Error("idp check: list users", {{"org", org_id}, {"err", due.error()}});
    return;
  }
  // Each provider is read once in this pass; none when it is missing,
  // disabled or cannot be configured.
  std::map<std::string, std::optional<idp::Config>, std::less<>> providers;
  for (const sqlcgen::User& user : *due) {
    // Once the run has ended every refresh would fail at once.
    if (ctx.Done()) return;
    if (!user.IdpID) continue;
    auto it = providers.find(*user.IdpID);
    if (it == providers.end()) {
      std::optional<idp::Config> cfg;
      if (auto row = q.GetIdp(ctx, *user.IdpID); row && row->Enabled == 1) {
        if (auto made = idpConfig(*row)) cfg = std::move(*made);
      }
      it = providers.emplace(*user.IdpID, std::move(cfg)).first;
    }
    if (it->second) checkUser(ctx, org_id, *it->second, user);
  }
}

namespace {

// Inside a write: the user as stored now, when it is still active with the
// subject the check started from.
Result<std::optional<sqlcgen::User>> stillChecked(const base::Context& ctx, const store::OrgQ& q,
                                                  const sqlcgen::User& listed) {
  KM_ASSIGN_OR_RETURN(sqlcgen::User now, q.GetUser(ctx, listed.ID));
  if (now.Status != "active" || now.Subject != listed.Subject) return std::optional<sqlcgen::User>();
  return std::optional<sqlcgen::User>(std::move(now));
}

}  // namespace

void Service::checkUser(const base::Context& ctx, const std::string& org_id, const idp::Config& cfg,
                        const sqlcgen::User& user) {
  if (!user.RefreshTokenEnc) return;
  auto token = Store.Box.Open(*user.RefreshTokenEnc, userRefreshTokenBinding(user.ID));
  if (!token) return;
  const base::Context limited = ctx.WithTimeout(kIdpRefreshLimit, *limitClock_);
  auto id = IdP->Refresh(limited, *token, cfg);
  limited.Cancel();  // releases its timer

  const base::LogAttr org{"org", org_id};
  const base::LogAttr who{"user", user.ID};
  if (!id && id.error().Is(idp::ErrIdentityRevoked)) {
    Status st = Store.Write(ctx, [&](store::Tx& tx) -> Status {
      const store::OrgQ q = tx.Org(org_id);
      KM_ASSIGN_OR_RETURN(auto current, stillChecked(ctx, q, user));
      if (!current) return base::Ok();
      KM_TRY(q.ClearUserRefreshToken(ctx, user.ID));
      return RevokeUser(ctx, tx, org_id, user.ID, "suspended", kReasonIdpCheck, audit::SystemActor());
    });
    if (!st) Log.Error("idp check: suspend", {org, who, {"err", st.error()}});
    else Log.Info("idp check: user rejected by identity provider, suspended", {org, who});
    return;
  }
  if (!id && id.error().Is(idp::ErrSessionLost)) {
    Status st = Store.Write(ctx, [&](store::Tx& tx) -> Status {
      const store::OrgQ q = tx.Org(org_id);
      KM_ASSIGN_OR_RETURN(auto current, stillChecked(ctx, q, user));
      if (!current) return base::Ok();
      const std::int64_t now = tx.NowMillis();
      KM_TRY(q.ClearUserRefreshToken(ctx, user.ID));
      KM_ASSIGN_OR_RETURN(const std::int64_t web,
                          q.RevokeUserSessionsOfUser(ctx, {.RevokedAt = now, .OrgID = org_id, .UserID = user.ID}));
      KM_TRY(q.RevokeUserEntrySessions(ctx, {.RevokedAt = now, .OrgID = org_id, .UserID = user.ID}));
      tx.Emit(events::kOrgUser, org_id, user.ID);
      return audit::Org(ctx, tx, org_id, audit::SystemActor(), "user.idp_session_lost", "user", user.ID,
                        {{"sessions_revoked", web}});
    });
    if (!st) Log.Error("idp check: end sessions", {org, who, {"err", st.error()}});
    else Log.Info("idp check: upstream session lost, web sessions ended", {org, who});
    return;
  }
  if (!id) {
    Log.Warn("idp check: transient failure", {org, who, {"err", id.error()}});
    return;
  }
  // The user may have been suspended or deleted during the refresh, which
  // cleared its refresh token: such a user is left as it is now.
  Status st = Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    KM_ASSIGN_OR_RETURN(auto current, stillChecked(ctx, q, user));
    if (!current) return base::Ok();
    if (id->Subject != current->Subject) return base::Fail(kSubjectChanged);
    const std::int64_t now = tx.NowMillis();
    db::Bytes sealed;
    if (!id->RefreshToken.empty()) sealed = tx.Box().Seal(id->RefreshToken, userRefreshTokenBinding(user.ID));
    KM_TRY(q.UpdateUserIdpCheck(ctx, {.IdpValues = jsonStr(id->Values),
                                      .RefreshTokenEnc = std::move(sealed),
                                      .LastIdpCheckAt = now,
                                      .UpdatedAt = now,
                                      .OrgID = org_id,
                                      .ID = user.ID}));
    return reconcileUser(ctx, tx, org_id, user.ID);
  });
  if (!st) Log.Error("idp check: update", {org, who, {"err", st.error()}});
}

}  // namespace kestramar::core
