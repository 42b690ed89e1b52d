#include "internal/core/dns.h"

#include "internal/core/dns_maintenance.h"
#include "internal/core/service_tasks.h"
#include "internal/netguard/netguard.h"
#include "platform/base/offload.h"

namespace kestramar::core {

DNS::DNS(Certificates& certs, store::Store& store, base::Logger log, ServiceTasks& tasks, const base::Clock& clock,
         const std::shared_ptr<const dnsResolver>& resolver)
    : certs_(certs),
      store_(store),
      log_(std::move(log)),
      tasks_(tasks),
      clock_(clock),
      resolver_(resolver),
      guardedHTTP_(std::make_unique<netguard::Client>(kFilterListHTTPTimeout)) {}

DNS::~DNS() = default;

// The maintenance loop and the refresh of a saved filter list run as tasks
// of the service: each ends with Close, the loop also with `ctx`; the
// refresh outlives its request, but not 120 seconds.
base::Status DNS::RunDNSMaintenance(const base::Context& ctx, std::chrono::nanoseconds period) {
  return tasks_.SpawnPeriodic("dns maintenance", ctx, period, [this](const base::Context& run) { MaintainDNS(run); });
}

void DNS::startFilterListRefresh(const base::Context& ctx, const std::string& org_id, const std::string& id) {
  auto task = [](DNS& dns, Joined joined, std::string org, std::string list,
                 base::WorkerPool& pool) -> base::Task<base::Status> {
    base::Status done = co_await base::Offload(pool, [&] { dns.refreshFilterListLogged(joined.ctx, org, list); });
    if (dns.filter_refresh_hook_) dns.filter_refresh_hook_();
    co_return done;
  };
  const base::Context detached = ctx.WithoutCancel();
  base::Status started =
      tasks_.Spawn("filter list refresh", [&](const base::Context& group, base::WorkerPool& pool) {
        return task(*this, Joined(detached, group), org_id, id, pool);
      });
  if (!started) log_.Warn("refresh filter list", {{"org", org_id}, {"list", id}, {"err", started.error()}});
}

const netguard::Client& DNS::filterListHTTP() const { return FilterListHTTP ? *FilterListHTTP : *guardedHTTP_; }

}  // namespace kestramar::core
