// The organisation's audit log as the console pages it, a whole request
// through the API's router on a real database: a personal access token as
// bearer (kept after the first call), org:audit.read checked, the query
// validated, one page of 20 records read and written as JSON. No network:
// what is left of the request's cost beside TLS and HTTP/2.
//
//   ApiAudit/Page20         GET /api/v1/org/audit-events?limit=20
//   ApiAudit/Page20Action   the same, filtered by action
//   ApiAudit/Page20AfterAWrite
//                           Page20, the kept token out of date each time (a
//                           write comes between requests, untimed)
//
// Pinned to one core (taskset), the figure is the per-core rate. Under
// callgrind, collecting only inside the requests, the instructions of one
// request are the total over the calls of ServeRecorded:
//
//   valgrind --tool=callgrind --toggle-collect='kestramar::http::ServeRecorded(*'
//     api_audit_bench --benchmark_filter='ApiAudit/Page20$' --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/api_get.h"
#include "bench/domain_fixture.h"
#include "internal/api/server.h"
#include "internal/audit/audit.h"
#include "internal/core/access_tokens.h"
#include "internal/store/scopes.h"
#include "tests/common/seeded_service.h"

namespace kestramar::api {
namespace {

using bench::Check;

constexpr int kRecords = 300;

struct AuditEnv {
  bench::DomainFixture f{"km-api-audit-bench"};
  std::string authorization;  // "Bearer " and the owner's token
  http::Handler handler;      // keeps its API alive

  AuditEnv() {
    const base::Context ctx = base::Context::Background();
    Check(f.svc->EnsureInstance(ctx));
    handler = Check(API::New(*f.svc, base::Logger()))->Handler();
    const testutil::SeededOwner owner = Check(testutil::SeedOwner(ctx, *f.svc, *f.store, "alpha"));
    auto issued =
        Check(f.svc->CreateAccessToken(ctx, owner.principal, "bench", store::SystemNow() + std::chrono::hours(24)));
    authorization = "Bearer " + issued.Token;
    // The log as the audit writer appends it, two kinds of action.
    Check(f.store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      const audit::Actor actor{"user", owner.user, "Owner alpha", "192.0.2.1"};
      for (int i = 0; i < kRecords; ++i) {
        KM_TRY(audit::Org(ctx, tx, owner.org, actor, i % 2 ? "seed.event" : "seed.other", "seed",
                          std::to_string(i), {{"n", i}}));
      }
      return base::Ok();
    }));
  }
};

// The environment, made on first use.
AuditEnv& SharedAuditEnv() {
  static AuditEnv* const env = new AuditEnv;
  return *env;
}

// The page asked for by `query`.
void Page(benchmark::State& state, const char* query) {
  AuditEnv& env = SharedAuditEnv();
  bench::ServeGets(state, env.handler, "Authorization", env.authorization,
                   std::string("/api/v1/org/audit-events?") + query);
}

// The first page with the kept token out of date at every request: an
// empty write before each (untimed) moves the database on, so the token is
// resolved again from its row each time.
void PageAfterAWrite(benchmark::State& state) {
  AuditEnv& env = SharedAuditEnv();
  const base::Context ctx = base::Context::Background();
  bench::ServeGets(state, env.handler, "Authorization", env.authorization, "/api/v1/org/audit-events?limit=20",
                   [&] { Check(env.f.store->Write(ctx, [](store::Tx&) -> base::Status { return base::Ok(); })); });
}

BENCHMARK_CAPTURE(Page, Page20, "limit=20")->Name("ApiAudit/Page20")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Page, Page20Action, "limit=20&action=seed.event")
    ->Name("ApiAudit/Page20Action")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PageAfterAWrite)->Name("ApiAudit/Page20AfterAWrite")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestramar::api

BENCHMARK_MAIN();
