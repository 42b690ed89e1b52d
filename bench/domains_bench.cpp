// Domains: the listing of an organisation with 2,000 names, 2,000
// certificates and 100 zones (three statements), and the creation of
// internal names with the certificate each gets from the organisation CA
// in the creating write.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/domain_fixture.h"
#include "bench/seed_rows.h"
#include "internal/core/core.h"
#include "internal/core/dns.h"
#include "internal/core/domains.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using bench::Check;

constexpr int kDomains = 2000;
constexpr int kZones = 100;

struct DomainsEnv : bench::DomainFixture {
  std::string org;
  authn::Principal owner;

  DomainsEnv() : DomainFixture("km-domains-bench") {
    auto ctx = base::Context::Background();
    Check(svc->EnsureInstance(ctx));
    org = "org-bench";
    InsertOrg(org, "Bench", "bench");
    InsertDefaultOrgSettings(org);
    owner = bench::UserPrincipal(org, "u-1", "owner", "Owner");
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(org);
      KM_TRY(q.CreateNetwork(
          ctx, {.ID = "net-1", .OrgID = org, .Name = "servers", .Description = "", .CreatedAt = 1, .UpdatedAt = 1}));
      auto device = bench::DeviceRow("dev-1", org, "host", "stationary_network", 0);
      device.NetworkID = "net-1";
      KM_TRY(q.CreateDevice(ctx, device));
      return q.CreateResource(ctx, bench::AppRow("res-1", org, "app", "dev-1"));
    }));
  }

  // 100 delegated zones with a wildcard certificate, 2,000 names spread
  // over them (some one label below their zone, some deeper), and one
  // certificate per name.
  void SeedListing() {
    Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?2 - 1) "
         "INSERT INTO external_zones (id, org_id, zone, txt_token, verification_status, created_at, updated_at, "
         "acme_label, acme_delegated, wildcard_cert_pem, wildcard_expires_at) "
         "SELECT 'zone-' || i, ?1, 'z' || i || '.example.com', 'token', 'verified', 1, 1, 'label' || i, 1, "
         "'pem', 9000000000000 FROM n",
         {org, kZones});
    Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?2 - 1) "
         "INSERT INTO domains (id, org_id, fqdn, kind, resource_id, public_paths, verification_status, zone_id, "
         "created_at, updated_at) "
         "SELECT 'dom-' || i, ?1, CASE WHEN i % 2 = 0 THEN 'd' || i ELSE 'a.d' || i END || '.z' || (i % ?3) || "
         "'.example.com', 'external', 'res-1', '[\"/api\",\"/static\"]', 'verified', 'zone-' || (i % ?3), 1, 1 "
         "FROM n",
         {org, kDomains, kZones});
    Exec("INSERT INTO certificates (id, org_id, domain_id, issuer, cert_pem, private_key_enc, expires_at, "
         "created_at) SELECT 'cert-' || id, org_id, id, 'acme', 'pem', x'00', 8000000000000, 1 FROM domains "
         "WHERE org_id = ?1",
         {org});
  }
};

void BM_ListDomains(benchmark::State& state) {
  static DomainsEnv env;
  static bool seeded = (env.SeedListing(), true);
  static_cast<void>(seeded);
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto all = env.svc->DNS().ListDomains(ctx, env.owner);
    if (!all || all->size() != kDomains) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(all);
  }
  state.counters["statements"] = static_cast<double>(env.Statements([&] { Check(env.svc->DNS().ListDomains(ctx, env.owner)); }));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListDomains)->Unit(benchmark::kMillisecond);

// Each iteration creates a new internal name: validation, the checks of the
// app, the insert, the certificate of the organisation CA (a new EC key and
// a signature), the audit record and the read-back through the listing of
// the names made so far.
void BM_CreateInternalDomain(benchmark::State& state) {
  DomainsEnv env;
  const auto ctx = base::Context::Background();
  int n = 0;
  for (auto _ : state) {
    DomainInput in;
    in.FQDN = "n" + std::to_string(++n) + ".bench.internal";
    in.Kind = "internal";
    in.ResourceID = "res-1";
    auto made = env.svc->DNS().CreateDomain(ctx, env.owner, std::move(in));
    if (!made) state.SkipWithError(made.error().message().c_str());
    benchmark::DoNotOptimize(made);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateInternalDomain)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
