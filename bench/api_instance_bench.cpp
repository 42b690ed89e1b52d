// The instance console's lists, through their handlers on a real database
// (the pipeline in front of them has its own benchmark, api_guard_bench):
//
//   ApiInstance/ListOrgs              1,000 organisations, the whole list
//   ApiInstance/AuditPage/<depth>     a page of 100 of a 1,000,000-record
//                                     instance audit log, starting <depth>
//                                     records below the newest
//   ApiInstance/ListSharedGateways    50 gateways offered to 20 organisations
//                                     each, 1,000 organisations in all

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "internal/api/responses.h"
#include "internal/api/server.h"
#include "internal/core/instance_gateways.h"
#include "internal/db/sqlcgen/instance_audit.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/store/scopes.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::api {
namespace {

using bench::Check;

constexpr int kOrgs = 1000;
constexpr int kAuditRecords = 1'000'000;
constexpr int kGateways = 50;
constexpr std::int64_t kAuditBase = 1'700'000'000'000;

std::string AuditID(int i) { return fmt::format("{:032}", i); }

struct InstanceEnv {
  bench::DomainFixture f{"km-api-instance-bench"};
  base::Context ctx = base::Context::Background();
  std::shared_ptr<API> api;

  InstanceEnv() {
    api = Check(API::New(*f.svc, base::Logger()));
    authn::Principal root;
    root.Kind = authn::kKindSuperadmin;
    root.SuperadminID = "bench";
    root.Name = "bench";
    std::vector<std::string> orgs;
    for (int i = 0; i < kOrgs; ++i) {
      orgs.push_back(Check(f.svc->CreateOrg(ctx, root, fmt::format("Org {:04}", i), fmt::format("org-{:04}", i))).ID);
    }
    for (int g = 0; g < kGateways; ++g) {
      core::SharedGatewayInput in;
      in.Name = fmt::format("edge-{:02}", g);
      in.Hostname = fmt::format("edge{}.example.net", g);
      in.PublicAddresses = {fmt::format("198.51.100.{}", g + 1)};
      in.Relay = true;
      in.Exit = true;
      in.RegionCode = "fra";
      in.OrgIDs.assign(orgs.begin() + g * (kOrgs / kGateways), orgs.begin() + (g + 1) * (kOrgs / kGateways));
      Check(f.svc->CreateSharedGateway(ctx, root.Actor(), in));
    }
    // Records one millisecond apart, oldest first.
    for (int start = 0; start < kAuditRecords; start += 50'000) {
      Check(f.store->Write(ctx, [&](store::Tx& tx) -> base::Status {
        for (int i = start; i < start + 50'000 && i < kAuditRecords; ++i) {
          const sqlcgen::InsertInstanceAuditEventParams row{
              .ID = AuditID(i), .Ts = kAuditBase + i, .ActorType = "superadmin", .ActorID = "bench",
              .ActorName = "bench", .Action = "org.update", .TargetType = "org", .TargetID = orgs[i % kOrgs],
              .Details = R"({"name":"x"})", .IP = "192.0.2.1"};
          KM_TRY(tx.Instance().InsertInstanceAuditEvent(ctx, row));
        }
        return base::Ok();
      }));
    }
  }
};

// Made once, on first use; destroyed at exit, which removes its directory.
InstanceEnv& SharedInstanceEnv() {
  static InstanceEnv env;
  return env;
}

template <class Op>
void Serve(benchmark::State& state, const std::string& target, Op op) {
  InstanceEnv& env = SharedInstanceEnv();
  const http::Handler h = [&](http::ResponseWriter& w, http::Request& r) { return op(*env.api, w, r); };
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Request r("GET", target, {}, "");
    http::Recorder w;
    http::ServeRecorded(h, r, w);
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
    bytes = w.body().size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_ListOrgs(benchmark::State& state) {
  Serve(state, "/api/v1/instance/orgs",
        [](API& api, http::ResponseWriter& w, http::Request& r) { return api.ListOrgs(w, r); });
}
BENCHMARK(BM_ListOrgs)->Name("ApiInstance/ListOrgs")->Unit(benchmark::kMillisecond);

void BM_AuditPage(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  apigen::ListInstanceAuditEventsParams params;
  params.Limit = 100;
  if (depth > 0) {
    const int last = kAuditRecords - depth;  // the page starts just below this record
    params.Cursor = encodeCursor(kAuditBase + last, AuditID(last));
  }
  Serve(state, "/api/v1/instance/audit-events", [params](API& api, http::ResponseWriter& w, http::Request& r) {
    return api.ListInstanceAuditEvents(w, r, params);
  });
}
BENCHMARK(BM_AuditPage)
    ->Name("ApiInstance/AuditPage")
    ->Arg(0)
    ->Arg(100'000)
    ->Arg(500'000)
    ->Arg(999'000)
    ->Unit(benchmark::kMicrosecond);

void BM_ListSharedGateways(benchmark::State& state) {
  Serve(state, "/api/v1/instance/gateways",
        [](API& api, http::ResponseWriter& w, http::Request& r) { return api.ListSharedGateways(w, r); });
}
BENCHMARK(BM_ListSharedGateways)->Name("ApiInstance/ListSharedGateways")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestramar::api

BENCHMARK_MAIN();
