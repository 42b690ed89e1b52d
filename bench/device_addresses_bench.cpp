// Choosing a new device's addresses and name in an organisation of 10,000
// devices, each inside one write transaction as registration does: every
// allocation reads all device addresses, the live quarantine and the
// foreign addresses into one set.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/domain_fixture.h"
#include "internal/core/addresses.h"
#include "internal/core/core.h"
#include "internal/core/device_names.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::core {
namespace {

constexpr int kDevices = 10000;
const std::string kOrg = "0190a1b2-0000-7000-8000-000000000001";

using bench::Check;

// A migrated database with an organisation (default ranges), its devices
// and 1,000 quarantined addresses.
struct Env : bench::DomainFixture {
  Env() : DomainFixture("km-addr-bench") {
    auto ctx = base::Context::Background();
    InsertOrg(kOrg, "Bench", "bench");
    InsertDefaultOrgSettings(kOrg);
    Exec("INSERT INTO users (id, org_id, issuer, subject, email, name, status, org_role, created_at, updated_at) "
         "VALUES ('owner', ?1, '', 'owner', 'owner@example.test', 'Owner', 'active', 'user', 1, 1)",
         {kOrg});
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      for (int i = 0; i < kDevices; ++i) {
        sqlcgen::CreateDeviceParams p;
        p.ID = "dev-" + std::to_string(i);
        p.OrgID = kOrg;
        p.Name = i % 10 == 0 ? (i == 0 ? "laptop" : "laptop-" + std::to_string(i / 10 + 1)) : "device-" + std::to_string(i);
        p.Kind = "stationary_user";
        p.OwnerUserID = "owner";
        p.MachineKey = "mkey:" + std::to_string(i);
        p.NodeKey = "nodekey:" + std::to_string(i);
        p.IPv4 = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        p.IPv6 = "fd7a:115c:a1e0::" + std::to_string(i + 1);
        p.HostCapabilities = "[]";
        p.Approved = 1;
        p.ApprovedBy = "auto";
        p.CreatedAt = tx.NowMillis();
        p.UpdatedAt = tx.NowMillis();
        KM_TRY(tx.Org(kOrg).CreateDevice(ctx, p));
      }
      for (int i = 0; i < 1000; ++i) {
        KM_TRY(tx.Org(kOrg).QuarantineAddr(
            ctx, {.OrgID = {}, .Addr = "100.65." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                  .Until = tx.NowMillis() + 86'400'000}));
      }
      return base::Ok();
    }));
  }
};

Env& Shared() {
  static Env env;
  return env;
}

// One write transaction that chooses a new device's two addresses.
void BM_AllocateAddrs(benchmark::State& state) {
  Env& env = Shared();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    Check(env.store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto addrs = env.svc->allocateAddrs(ctx, tx, kOrg);
      if (!addrs) return base::Fail(addrs.error());
      benchmark::DoNotOptimize(addrs->IPv4);
      return base::Ok();
    }));
  }
}
BENCHMARK(BM_AllocateAddrs)->Unit(benchmark::kMillisecond);

// A unique name where "laptop" and "laptop-2" .. "laptop-1000" are taken:
// the worst case of a common host name, one count per candidate.
void BM_UniqueDeviceNameCrowded(benchmark::State& state) {
  Env& env = Shared();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    Check(env.store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto name = uniqueDeviceName(ctx, tx.Org(kOrg), "Laptop.local", "");
      if (!name) return base::Fail(name.error());
      benchmark::DoNotOptimize(*name);
      return base::Ok();
    }));
  }
}
BENCHMARK(BM_UniqueDeviceNameCrowded)->Unit(benchmark::kMillisecond);

void BM_SanitizeName(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(sanitizeName("  J\xC3\xBCrgen's MacBook Pro (2).local "));
  }
}
BENCHMARK(BM_SanitizeName);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
