// Organisation administration: the certificate maintenance run issuing
// 1,000 missing internal certificates, and a settings update that moves
// both address ranges of an organisation of 10,000 devices.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/domain_fixture.h"
#include "internal/authn/authn.h"
#include "internal/core/certificates.h"
#include "internal/core/core.h"
#include "internal/core/org_settings.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::core {
namespace {

constexpr int kAdminDomains = 1000;
constexpr int kAdminDevices = 10000;
const std::string kCertOrg = "0190a1b2-0000-7000-8000-0000000000c1";
const std::string kBigOrg = "0190a1b2-0000-7000-8000-0000000000c2";

using bench::Check;

authn::Principal OwnerOf(const std::string& org) { return bench::UserPrincipal(org, "owner", "owner", "owner"); }

struct AdminEnv : bench::DomainFixture {
  base::Context ctx = base::Context::Background();

  AdminEnv() : DomainFixture("km-org-admin-bench") {
    InsertOrg(kCertOrg, "Certs", "certs");
    InsertDefaultOrgSettings(kCertOrg);
    InsertOrg(kBigOrg, "Big", "big");
    InsertDefaultOrgSettings(kBigOrg);
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(kCertOrg);
      KM_TRY(q.CreateNetwork(ctx, {.ID = "cert-net", .OrgID = kCertOrg, .Name = "net", .Description = "",
                                   .CreatedAt = 1, .UpdatedAt = 1}));
      KM_TRY(q.CreateDevice(ctx, Device(kCertOrg, "cert-net", "cert-host", 0)));
      auto big = tx.Org(kBigOrg);
      KM_TRY(big.CreateNetwork(ctx, {.ID = "big-net", .OrgID = kBigOrg, .Name = "net", .Description = "",
                                     .CreatedAt = 1, .UpdatedAt = 1}));
      for (int i = 0; i < kAdminDevices; ++i) {
        KM_TRY(big.CreateDevice(ctx, Device(kBigOrg, "big-net", "big-dev-" + std::to_string(i), i)));
      }
      return base::Ok();
    }));
    Exec("INSERT INTO resources (id, org_id, name, kind, host_device_id, created_at, updated_at) "
         "VALUES ('cert-app', ?1, 'app', 'app', 'cert-host', 1, 1)",
         {kCertOrg});
    Exec("INSERT INTO domains (id, org_id, fqdn, kind, resource_id, created_at, updated_at) "
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
         "SELECT 'dom-' || i, ?1, 'app' || i || '.internal', 'internal', 'cert-app', 1, 1 FROM n",
         {kCertOrg, std::int64_t{kAdminDomains}});
  }

  static sqlcgen::CreateDeviceParams Device(const std::string& org, const std::string& network,
                                            const std::string& id, int i) {
    sqlcgen::CreateDeviceParams p;
    p.ID = id;
    p.OrgID = org;
    p.Name = id;
    p.Kind = "stationary_network";
    p.NetworkID = network;
    p.MachineKey = "mkey:" + id;
    p.NodeKey = "nodekey:" + id;
    p.IPv4 = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    p.IPv6 = "fd7a:115c:a1e0::" + std::to_string(i + 1);
    p.HostCapabilities = "[]";
    p.Approved = 1;
    p.ApprovedBy = "auto";
    p.CreatedAt = 1;
    p.UpdatedAt = 1;
    return p;
  }
};

AdminEnv& SharedAdminEnv() {
  static AdminEnv* env = new AdminEnv();
  return *env;
}

// Each iteration finds all 1,000 internal names without a certificate
// (the CA itself exists) and issues them, one write each.
void BM_MaintainCertsIssuing1000(benchmark::State& state) {
  AdminEnv& env = SharedAdminEnv();
  Check(env.store->Write(env.ctx, [&](store::Tx& tx) -> base::Status {
    auto ca = env.svc->Certificates().ensureCA(env.ctx, tx, kCertOrg);
    if (!ca) return base::Fail(ca.error());
    return base::Ok();
  }));
  for (auto _ : state) {
    state.PauseTiming();
    env.Exec("DELETE FROM certificates WHERE org_id = ?1", {kCertOrg});
    state.ResumeTiming();
    env.svc->Certificates().maintainCerts(env.ctx);
  }
  state.SetItemsProcessed(state.iterations() * kAdminDomains);
}
BENCHMARK(BM_MaintainCertsIssuing1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Each iteration moves both ranges (and back the next time), so every one
// of the 10,000 devices gets two new addresses, committed.
void BM_UpdateOrgSettingsRenumbering10000(benchmark::State& state) {
  AdminEnv& env = SharedAdminEnv();
  OrgSettings s = Check(env.svc->GetOrgSettings(env.ctx, kBigOrg));
  const authn::Principal owner = OwnerOf(kBigOrg);
  bool moved = false;
  for (auto _ : state) {
    moved = !moved;
    s.IPv4Range = moved ? "100.96.0.0/12" : "100.64.0.0/10";
    s.IPv6Range = moved ? "fd7a:115c:b000::/48" : "fd7a:115c:a1e0::/48";
    s.InstallRootCA = false;
    Check(env.svc->UpdateOrgSettings(env.ctx, owner, s));
  }
  // What the last update renumbered, from its audit record.
  std::int64_t renumbered = -1;
  const std::vector<db::Value> args = {kBigOrg};
  Check(env.db->Writer().QueryRowContext(
      env.ctx,
      "SELECT json_extract(details, '$.devices_renumbered') FROM audit_events WHERE org_id = ?1 "
      "AND action = 'org.settings.update' ORDER BY rowid DESC LIMIT 1",
      args, [&](const db::Row& row) -> base::Status {
        renumbered = row.Int(0);
        return base::Ok();
      }));
  state.counters["renumbered"] = static_cast<double>(renumbered);
}
BENCHMARK(BM_UpdateOrgSettingsRenumbering10000)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
