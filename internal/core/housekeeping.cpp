// Housekeeping of sign-in: expired login states, sign-in ceremonies and
// superadmin sessions go at the first pass after they expire; expired WireGuard
// profile pickups are cleared; each active organisation's web sessions and
// OIDC provider records go a day after their expiry; then the signing keys
// of every organisation are rotated.

#include <chrono>

#include "internal/core/core.h"
#include "internal/core/idp_checks.h"
#include "internal/core/oidc_provider.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

namespace {

constexpr std::int64_t kGraceMs = std::chrono::milliseconds(kExpiredSessionGrace).count();

}  // namespace

Status Service::RunHousekeeping(const base::Context& ctx) {
  return spawnPeriodic("housekeeping", ctx, kHousekeepingPeriod, [this](const base::Context& run) {
    Housekeep(run);
    if (periodic_pass_hook_) periodic_pass_hook_("housekeeping");
  });
}

void Service::Housekeep(const base::Context& ctx) {
  base::IgnoreFailure(Store.Write(ctx,
                                  [&](store::Tx& tx) -> Status {
                                    const std::int64_t now = tx.NowMillis();
                                    KM_TRY(tx.Auth().DeleteExpiredLoginStates(ctx, now));
                                    KM_TRY(tx.Auth().DeleteExpiredLoginCeremonies(ctx, now));
                                    return tx.Instance().DeleteExpiredAdminSessions(ctx, now);
                                  }),
                      "what is left goes with the next pass");
  if (Status st = clearExpiredWireGuardPickups(ctx); !st) Log.Warn("wireguard pickups", {{"err", st.error()}});
  auto orgs = Store.Instance().ListActiveOrgIDs(ctx);
  for (const std::string& org : orgs ? *orgs : std::vector<std::string>{}) {
    base::IgnoreFailure(Store.Write(ctx,
                                    [&](store::Tx& tx) -> Status {
                                      return tx.Org(org).DeleteExpiredUserSessions(ctx, tx.NowMillis() - kGraceMs);
                                    }),
                        "what is left goes with the next pass");
    if (Status st = CleanupOIDC(ctx, org); !st) Log.Warn("oidc cleanup", {{"org", org}, {"err", st.error()}});
  }
  OIDCProvider().RotateSigningKeys(ctx);
}

Status Service::CleanupOIDC(const base::Context& ctx, std::string_view org_id) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    const std::int64_t cutoff = tx.NowMillis() - kGraceMs;
    KM_TRY(q.DeleteExpiredOIDCAuthRequests(ctx, cutoff));
    KM_TRY(q.DeleteExpiredOIDCAccessTokens(ctx, cutoff));
    KM_TRY(q.DeleteExpiredOIDCRefreshTokens(ctx, cutoff));
    KM_TRY(q.DeleteExpiredOIDCSessions(ctx, cutoff));
    return base::Ok();
  });
}

}  // namespace kestramar::core
