// The DNS maintenance task: due filter lists one after another, then the
// re-check of external zones, then the organisation CA's certificate upkeep;
// and the background refresh of a list after it was saved. Both are tasks
// of the service's group, so Close ends them.

#include <boost/asio/this_coro.hpp>

#include "internal/core/dns_maintenance.h"

#include "internal/core/certificates.h"
#include "internal/core/dns.h"
#include "internal/core/filter_lists.h"
#include "internal/db/sqlcgen/domains.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/asio_context.h"
#include "platform/base/offload.h"

namespace kestramar::core {

void DNS::refreshFilterListLogged(const base::Context& ctx, const std::string& org_id, const std::string& id) {
  const base::Context limited = ctx.WithTimeout(kFilterListRefreshLimit, clock_);
  Status st = RefreshFilterList(limited, org_id, id);
  limited.Cancel();  // releases its timer
  if (!st) log_.Warn("refresh filter list", {{"org", org_id}, {"list", id}, {"err", st.error()}});
}

void DNS::MaintainDNS(const base::Context& ctx) {
  if (dns_pass_hook_) dns_pass_hook_();
  // 1. and 2. The due lists, in the order the database gives them; a
  // failure to list them skips this step silently.
  if (auto due = store_.Auth().ListFilterListsDue(ctx, ms(store_.Now()))) {
    for (const auto& row : *due) {
      if (ctx.Done()) return;
      refreshFilterListLogged(ctx, row.OrgID, row.ID);
    }
  }
  // 3. and 4.
  recheckZones(ctx);
  certs_.maintainCerts(ctx);
}

Joined::Joined(const base::Context& main, const base::Context& also) : ctx(main.WithCancel()) {
  reg = also.OnCancel([c = ctx] { c.Cancel(); });
}

base::Task<Status> PeriodicLoop(Joined joined, const base::Clock& clock, std::chrono::nanoseconds period,
                                base::WorkerPool& pool, std::function<void(const base::Context&)> pass) {
  const base::Context& ctx = joined.ctx;
  base::TimePoint next = clock.Now() + period;
  while (!ctx.Done()) {
    Status ran = co_await base::Offload(pool, [&] { pass(ctx); });
    if (!ran || ctx.Done()) break;
    const base::TimePoint now = clock.Now();
    if (now >= next) {
      next += period * ((now - next) / period + 1);
      continue;
    }
    const Status slept = co_await base::Sleep(ctx, clock, next - now);
    if (!slept) break;
    next += period;
  }
  co_return base::Ok();
}

}  // namespace kestramar::core
