// The device listing, the choice of a new device's addresses and the
// renumbering of every device, in an organisation of 10,000 devices of
// every kind: people's machines and phones, servers of 20 networks with
// flags, WireGuard devices and stacks on instance gateways. A second
// organisation of 10 devices shows that the listing runs the same
// statements whatever the number of devices.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bench/domain_fixture.h"
#include "internal/authn/authn.h"
#include "internal/core/addresses.h"
#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/db/statement_counter.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::core {
namespace {

constexpr int kDevices = 10000;
constexpr int kNetworks = 20;
const std::string kBig = "0190a1b2-0000-7000-8000-000000000001";
const std::string kSmall = "0190a1b2-0000-7000-8000-000000000002";

using bench::Check;

struct Env : bench::DomainFixture {
  base::Context ctx = base::Context::Background();

  // An organisation with `devices` devices; device i of kind by i % 10.
  void Seed(const std::string& org, const std::string& slug, int devices) {
    InsertOrg(org, slug, slug);
    InsertDefaultOrgSettings(org);
    const int users = std::max(1, devices / 4);
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(org);
      for (int u = 0; u < users; ++u) {
        const std::string id = slug + "-user-" + std::to_string(u);
        KM_TRY(tx.Org(org).CreateUser(
            ctx, {.ID = id, .OrgID = org, .IdpID = std::nullopt, .Issuer = "", .Subject = id,
                  .Email = id + "@example.test", .Name = id, .Status = u % 50 == 0 ? "suspended" : "active",
                  .IdpValues = "[]", .OrgRole = u == 0 ? "admin" : "user", .OrgRoleSource = "local",
                  .ScimExternalID = std::nullopt, .ScimUserName = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1}));
      }
      for (int n = 0; n < kNetworks; ++n) {
        KM_TRY(q.CreateNetwork(ctx, {.ID = slug + "-net-" + std::to_string(n), .OrgID = org,
                                     .Name = "net-" + std::to_string(n), .Description = "", .CreatedAt = 1,
                                     .UpdatedAt = 1}));
      }
      KM_TRY(q.CreateNetworkManager(ctx, {.ID = slug + "-nm", .OrgID = org, .NetworkID = slug + "-net-0",
                                          .UserID = slug + "-user-0", .TeamID = std::nullopt,
                                          .TeamRoleID = std::nullopt, .CreatedAt = 1}));
      for (int i = 0; i < devices; ++i) {
        sqlcgen::CreateDeviceParams p;
        p.ID = slug + "-dev-" + std::to_string(i);
        p.OrgID = org;
        p.Name = "device-" + std::to_string(i);
        const int k = i % 10;
        p.Kind = k < 5 ? "stationary_user" : k < 8 ? "otg_user" : "stationary_network";
        if (k < 8) p.OwnerUserID = slug + "-user-" + std::to_string(i % users);
        if (k >= 8 || k == 0) p.NetworkID = slug + "-net-" + std::to_string(i % kNetworks);
        p.MachineKey = slug + "-mkey:" + std::to_string(i);
        p.NodeKey = slug + "-nodekey:" + std::to_string(i);
        p.IPv4 = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        p.IPv6 = "fd7a:115c:a1e0::" + std::to_string(i + 1);
        p.Hostname = p.Name;
        p.OS = "linux";
        p.HostCapabilities = k >= 8 ? R"(["exit","entry"])" : "[]";
        p.Approved = i % 7 == 0 ? 0 : 1;
        p.ApprovedBy = "auto";
        if (i % 3 == 0) p.KeyExpiry = tx.NowMillis() + (i % 2 ? 1 : -1) * 86'400'000;
        p.CreatedAt = 1;
        p.UpdatedAt = 1;
        KM_TRY(q.CreateDevice(ctx, p));
        if (k >= 8 || k == 1) {
          KM_TRY(q.SetDeviceFlag(ctx, {.OrgID = org, .DeviceID = p.ID, .Flag = "exit",
                                       .Config = R"({"allowLan":true})", .CreatedAt = 1}));
          KM_TRY(q.SetDeviceFlag(ctx, {.OrgID = org, .DeviceID = p.ID, .Flag = "entry", .Config = "{}",
                                       .CreatedAt = 1}));
        }
      }
      return base::Ok();
    }));
    // The stack of the organisation on the instance gateway, and WireGuard
    // devices on every hundredth person's device.
    for (int s = 0; s < 1; ++s) {
      Exec("INSERT INTO devices (id, org_id, name, kind, shared_gateway_id, node_key, ipv4, ipv6, approved, "
           "created_at, updated_at) VALUES (?1, ?2, ?3, 'gateway_stack', 'gw', ?1, ?4, ?5, 1, 1, 1)",
           {slug + "-stack-" + std::to_string(s), org, "stack-" + std::to_string(s),
            "100.127.0." + std::to_string(s + 1), "fd7a:115c:a1e0:1::" + std::to_string(s + 1)});
    }
    for (int i = 5; i + 1 < devices; i += 100) {
      Exec("INSERT INTO wireguard_devices (org_id, device_id, kind, platform, gateway_device_id, "
           "listener_private_key_enc, listener_public_key, client_public_key, issued_hash, issued_at, created_at, "
           "updated_at) VALUES (?1, ?2, 'phone', 'iphone', ?3, x'00', ?2, ?2, '', 1, 1, 1)",
           {org, slug + "-dev-" + std::to_string(i), slug + "-dev-" + std::to_string(i + 1)});
    }
  }

  Env() : DomainFixture("km-devices-bench") {
    Exec("INSERT INTO shared_gateways (id, name, hostname, exit_enabled, all_orgs, region_id, enrollment_token_hash, "
         "status, created_at, updated_at) VALUES ('gw', 'edge', 'edge.example.test', 1, 1, 1, x'00', 'active', 1, 1)",
         {});
    Seed(kBig, "big", kDevices);
    Seed(kSmall, "small", 10);
  }
};

Env& Shared() {
  static Env env;
  return env;
}

authn::Principal Admin(const std::string& org, const std::string& slug) {
  return bench::UserPrincipal(org, slug + "-user-0", "admin", "admin");
}

std::size_t ListingStatements(Env& env, const std::string& org, const std::string& slug) {
  return env.Statements([&] { Check(env.svc->ListDevices(env.ctx, Admin(org, slug))); });
}

// Every device of the organisation, as the console lists it for an admin.
void BM_ListDevices(benchmark::State& state) {
  Env& env = Shared();
  const auto p = Admin(kBig, "big");
  std::size_t listed = 0;
  for (auto _ : state) {
    auto views = Check(env.svc->ListDevices(env.ctx, p));
    listed = views.size();
    benchmark::DoNotOptimize(views);
  }
  state.counters["devices"] = static_cast<double>(listed);
  state.counters["statements"] = static_cast<double>(ListingStatements(env, kBig, "big"));
  state.counters["statements_10_devices"] = static_cast<double>(ListingStatements(env, kSmall, "small"));
}
BENCHMARK(BM_ListDevices)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One write transaction that chooses a new device's two addresses.
void BM_AllocateAddrs(benchmark::State& state) {
  Env& env = Shared();
  for (auto _ : state) {
    Check(env.store->Write(env.ctx, [&](store::Tx& tx) -> base::Status {
      auto addrs = env.svc->allocateAddrs(env.ctx, tx, kBig);
      if (!addrs) return base::Fail(addrs.error());
      benchmark::DoNotOptimize(*addrs);
      return base::Ok();
    }));
  }
}
BENCHMARK(BM_AllocateAddrs)->Unit(benchmark::kMillisecond);

// New ranges that none of the addresses fits: every device gets two new
// addresses and quarantines its two old ones, in one transaction that is
// then rolled back so that each iteration starts from the same state.
void BM_RenumberDevices(benchmark::State& state) {
  Env& env = Shared();
  const pools moved = addrPools("100.96.0.0/12", "fd7a:115c:b000::/48", "100.120.0.0/14", "");
  static const base::FailureKind kRollBack{"roll back"};
  std::int64_t renumbered = 0;
  for (auto _ : state) {
    auto st = env.store->Write(env.ctx, [&](store::Tx& tx) -> base::Status {
      auto n = env.svc->renumberDevices(env.ctx, tx, kBig, moved);
      if (!n) return base::Fail(n.error());
      renumbered = *n;
      return base::Fail(kRollBack);
    });
    if (st || !st.error().Is(kRollBack)) Check(std::move(st));
  }
  state.counters["renumbered"] = static_cast<double>(renumbered);
}
BENCHMARK(BM_RenumberDevices)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
