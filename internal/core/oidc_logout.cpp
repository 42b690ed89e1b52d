/*
 * Delivers one back-channel logout as a coroutine that hops onto the delivery pool for each
 * blocking step and waits between attempts on the service's clock. The session, client and slug
 * are read first, then a token is signed once and the same token is posted until an attempt
 * succeeds or the waits run out. Every path returns Ok, so callers learn nothing of the outcome.
 */
#include "internal/core/oidc_logout.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <memory>
#include <optional>

#include "internal/core/oidc_provider.h"
#include "internal/core/oidc_sessions.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/netguard/netguard.h"
#include "internal/store/scopes.h"
#include "platform/base/offload.h"

namespace kestramar::core {

void Service::logoutRunner::lowerPriority(base::WorkerPool& p) {
  // Shared ownership keeps the latch alive for the jobs, which may still be waiting on it after
  // this function returns.
  auto started = std::make_shared<std::latch>(kThreads);
  for (unsigned i = 0; i < kThreads; ++i) {
    p.Submit([started] {
      const auto tid = static_cast<id_t>(::gettid());
      // getpriority may return -1 as a valid priority, so only errno tells failure apart.
      errno = 0;
      const int now = ::getpriority(PRIO_PROCESS, tid);
      // Capped at 19, the weakest priority: 0 becomes 10, while 15 would give 25 and becomes 19.
      if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(now + kNice, 19));
      started->arrive_and_wait();
    });
  }
}

base::Task<Status> Service::logoutRunner::Run(Service& svc, base::Context ctx, std::string org_id,
                                              std::string session_id) {
  struct Prepared {
    sqlcgen::OidcSession session;
    sqlcgen::OidcClient client;
    std::string slug;
    Result<std::string> token = base::Fail("not signed");
  };
  // 1-4 in one call on the delivery's own pool, so that the database pool
  // the requests share never runs a delivery: the session, its client and
  // the organisation from the read connections, or nothing to deliver; then
  // the token (the signer is cached; only its first load reads the
  // database).
  base::WorkerPool& posts = svc.logout_->Pool();
  auto prepared = co_await base::Offload(posts, [&]() -> std::optional<Prepared> {
    auto q = svc.Store.Org(org_id);
    auto session = q.GetOIDCSession(ctx, session_id);
    if (!session) return std::nullopt;
    auto client = q.GetOIDCClient(ctx, session->ClientID);
    if (!client || client->BackchannelLogoutUri.empty()) return std::nullopt;
    auto org = svc.Store.Instance().GetOrg(ctx, org_id);
    if (!org) return std::nullopt;
    Prepared p{std::move(*session), std::move(*client), std::move(org->Slug)};
    // A signing failure stays inside the result, so it can be logged below, whereas a missing row
    // ends quietly as nullopt.
    p.token = svc.OIDCProvider().LogoutToken(ctx, org_id, p.slug, p.client, p.session);
    return p;
  });
  // The outer check covers the offload itself, the inner one a lookup that found nothing to
  // deliver.
  if (!prepared || !*prepared) co_return base::Ok();
  const Prepared& p = **prepared;
  const std::string& client_id = p.client.ID;
  const std::string& uri = p.client.BackchannelLogoutUri;
  const Result<std::string>& token = p.token;
  if (!token) {
    if (ctx.Done()) co_return base::Ok();
    svc.Log.Warn("back-channel logout: token", {{"org", org_id}, {"client", client_id}, {"err", token.error()}});
    co_return base::Ok();
  }
  const netguard::Client& http = svc.logoutHTTP();
  base::Status last = base::Ok();
  for (std::size_t attempt = 0; attempt < std::size(kLogoutWaits); ++attempt) {
    if (kLogoutWaits[attempt].count() > 0) {
      // Ended only by Close: the task then stops without a word.
      if (Status slept = co_await base::Sleep(ctx, *svc.limitClock_, kLogoutWaits[attempt]); !slept) {
        co_return base::Ok();
      }
    }
    last = co_await base::Offload(posts, [&] { return postLogout(ctx, http, uri, *token); });
    if (last) {
      svc.Log.Debug("back-channel logout delivered",
                    {{"org", org_id}, {"client", client_id}, {"attempt", attempt + 1}});
      co_return base::Ok();
    }
    // A POST cut short by cancellation is not reported as a failed delivery.
    if (ctx.Done()) co_return base::Ok();
  }
  svc.Log.Warn("back-channel logout failed", {{"org", org_id}, {"client", client_id}, {"err", last.error()}});
  co_return base::Ok();
}

}  // namespace kestramar::core
