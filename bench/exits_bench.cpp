// The name mappings of an internet resource limited to domains: the answer
// for a name that is mapped already (behind every mesh DNS answer for a
// mapped name), the exit's look-up of a mapped address (once per new flow),
// and the mapping of all 1,022 names a resource's IPv4 block holds.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "internal/core/core.h"
#include "internal/core/name_mappings.h"
#include "internal/core/resources.h"
#include "internal/db/sqlcgen/orgs.h"

namespace kestramar::core {
namespace {

using bench::Check;

// Names mapped before the run; the existing-mapping benchmarks cycle over them.
constexpr int kMapped = 1000;
// What one IPv4 block of length 22 hands out.
constexpr int kBlockNames = 1022;

std::string Name(int i) { return "host-" + std::to_string(i) + ".example.com"; }

struct ExitsEnv : bench::DomainFixture {
  base::Context ctx = base::Context::Background();
  std::string org;
  std::string resource;
  std::vector<netip::Addr> mapped;

  ExitsEnv() : DomainFixture("km-exits-bench") {
    Check(svc->EnsureInstance(ctx));
    authn::Principal root;
    root.Kind = "superadmin";
    root.SuperadminID = "root";
    org = Check(svc->CreateOrg(ctx, root, "Bench", "bench")).ID;
    Exec("INSERT INTO users (id, org_id, issuer, subject, email, name, status, org_role, created_at, updated_at) "
         "VALUES ('u-1', ?1, '', 'u-1', 'u1@example.test', 'U', 'active', 'owner', 1, 1)",
         {org});
    Exec("INSERT INTO devices (id, org_id, name, kind, owner_user_id, ipv4, ipv6, created_at, updated_at) "
         "VALUES ('exit-1', ?1, 'exit', 'stationary_user', 'u-1', '100.64.0.1', 'fd7a:115c:a1e0::1', 1, 1)",
         {org});
    Exec("INSERT INTO device_flags (org_id, device_id, flag, config, created_at) VALUES (?1, 'exit-1', 'exit', '{}', 1)",
         {org});
    ResourceInput in;
    in.Name = "out";
    in.Kind = "internet";
    in.GatewayDeviceID = "exit-1";
    in.Domains = {"*.example.com"};
    resource = Check(svc->CreateResource(ctx, bench::UserPrincipal(org, "u-1", "owner"), in)).ID;
    for (int i = 0; i < kMapped; ++i) mapped.push_back(Check(svc->MapName(ctx, org, resource, Name(i))).IPv4);
  }
};

ExitsEnv& SharedExitsEnv() {
  static ExitsEnv* env = new ExitsEnv();  // lives for the process: the benchmarks share it
  return *env;
}

void BM_MapNameExisting(benchmark::State& state) {
  ExitsEnv& env = SharedExitsEnv();
  std::vector<std::string> names;
  for (int i = 0; i < kMapped; ++i) names.push_back(Name(i));
  const std::size_t statements = env.Statements([&] { Check(env.svc->MapName(env.ctx, env.org, env.resource, names[0])); });
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Check(env.svc->MapName(env.ctx, env.org, env.resource, names[i])));
    i = (i + 1) % kMapped;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["statements"] = static_cast<double>(statements);
}
BENCHMARK(BM_MapNameExisting)->Unit(benchmark::kMicrosecond);

void BM_LookupMapping(benchmark::State& state) {
  ExitsEnv& env = SharedExitsEnv();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Check(env.svc->LookupMapping(env.ctx, env.org, "exit-1", env.mapped[i])));
    i = (i + 1) % kMapped;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupMapping)->Unit(benchmark::kMicrosecond);

// Every name the IPv4 block holds, mapped one after the other into an
// empty block; the time is for all of them.
void BM_MapAllNamesOfABlock(benchmark::State& state) {
  ExitsEnv& env = SharedExitsEnv();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    env.Exec("DELETE FROM dns_mappings WHERE resource_id = ?1", {env.resource});
    ++round;
    state.ResumeTiming();
    for (int i = 0; i < kBlockNames; ++i) {
      benchmark::DoNotOptimize(
          Check(env.svc->MapName(env.ctx, env.org, env.resource, "r" + std::to_string(round) + "-" + Name(i))));
    }
  }
  state.counters["names"] = kBlockNames;
}
BENCHMARK(BM_MapAllNamesOfABlock)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
