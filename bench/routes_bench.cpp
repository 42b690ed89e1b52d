// Live reports and subnet routes in an organisation of 10,000 stationary
// devices, each with its agent's host information stored and one agent
// route per device: the reconnect storm that checks every device with
// DeviceLiveStored, the write of a changed report, and the route listing
// of 2,000 routes (a second organisation of 5 routes shows that the
// listing runs the same statements whatever its size).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "internal/authn/authn.h"
#include "internal/core/core.h"
#include "internal/core/device_live.h"
#include "internal/core/routes.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/routes.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/db/statement_counter.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::core {
namespace {

constexpr int kRouteDevices = 10000;
constexpr int kListedRoutes = 2000;
const std::string kBig = "0190a1b2-0000-7000-8000-000000000011";
const std::string kListed = "0190a1b2-0000-7000-8000-000000000012";
const std::string kSmall = "0190a1b2-0000-7000-8000-000000000013";

using bench::Check;

std::string DeviceID(const std::string& slug, int i) { return slug + "-dev-" + std::to_string(i); }

// The report device i sends, which its row already holds.
DeviceLive Report(int i) {
  DeviceLive live;
  live.DiscoKey = "discokey:" + std::string(64, 'a');
  live.Endpoints = {Check(netip::AddrPort::Parse("192.0.2." + std::to_string(i % 250 + 1) + ":41641")),
                    Check(netip::AddrPort::Parse("[2001:db8::" + std::to_string(i % 9000 + 1) + "]:41641"))};
  live.HomeRelay = 1 + i % 3;
  controlproto::Hostinfo h;
  h.hostname = "host-" + std::to_string(i);
  h.os = "linux";
  h.osVersion = "6.1";
  h.agentVersion = "1.4.0";
  h.capabilities = {"exit", "ssh"};
  h.routes = {Check(netip::Prefix::Parse("172.16." + std::to_string(i % 250) + ".0/24"))};
  h.posture = controlproto::Posture{.diskEncryption = true, .screenLock = true, .rooted = false};
  live.Hostinfo = h;
  return live;
}

struct RoutesEnv : bench::DomainFixture {
  base::Context ctx = base::Context::Background();

  // An organisation whose `devices` stationary devices have stored their
  // reports (and so hold one agent route each); device i belongs to user
  // i % 100.
  void Seed(const std::string& org, const std::string& slug, int devices) {
    InsertOrg(org, slug, slug);
    InsertDefaultOrgSettings(org);
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(org);
      for (int u = 0; u < 100; ++u) {
        const std::string id = slug + "-user-" + std::to_string(u);
        KM_TRY(q.CreateUser(ctx, {.ID = id, .OrgID = org, .IdpID = std::nullopt, .Issuer = "", .Subject = id,
                                  .Email = id + "@example.test", .Name = id, .Status = "active", .IdpValues = "[]",
                                  .OrgRole = u == 0 ? "admin" : "user", .OrgRoleSource = "local",
                                  .ScimExternalID = std::nullopt, .ScimUserName = std::nullopt, .CreatedAt = 1,
                                  .UpdatedAt = 1}));
      }
      for (int i = 0; i < devices; ++i) {
        sqlcgen::CreateDeviceParams p;
        p.ID = DeviceID(slug, i);
        p.OrgID = org;
        p.Name = "device-" + std::to_string(i);
        p.Kind = "stationary_user";
        p.OwnerUserID = slug + "-user-" + std::to_string(i % 100);
        p.MachineKey = slug + "-mkey:" + std::to_string(i);
        p.NodeKey = slug + "-nodekey:" + std::to_string(i);
        p.IPv4 = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        p.IPv6 = "fd7a:115c:a1e0::" + std::to_string(i + 1);
        p.HostCapabilities = "[]";
        p.Approved = 1;
        p.ApprovedBy = "auto";
        p.CreatedAt = 1;
        p.UpdatedAt = 1;
        KM_TRY(q.CreateDevice(ctx, p));
      }
      return base::Ok();
    }));
    for (int i = 0; i < devices; ++i) Check(svc->UpdateDeviceLive(ctx, org, DeviceID(slug, i), Report(i)));
  }

  RoutesEnv() : DomainFixture("km-routes-bench") {
    Seed(kBig, "big", kRouteDevices);
    Seed(kListed, "listed", kListedRoutes);
    Seed(kSmall, "small", 5);
  }
};

RoutesEnv& SharedRoutesEnv() {
  static RoutesEnv env;
  return env;
}

authn::Principal Admin(const std::string& org, const std::string& slug) {
  return bench::UserPrincipal(org, slug + "-user-0", "admin", "admin");
}

// A reconnect storm: every device of the organisation reconnects with the
// report its row already holds, and each is checked on the read pool.
void BM_ReconnectStorm(benchmark::State& state) {
  RoutesEnv& env = SharedRoutesEnv();
  std::vector<DeviceLive> reports;
  reports.reserve(kRouteDevices);
  for (int i = 0; i < kRouteDevices; ++i) reports.push_back(Report(i));
  std::int64_t unchanged = 0;
  for (auto _ : state) {
    unchanged = 0;
    for (int i = 0; i < kRouteDevices; ++i) {
      unchanged += Check(env.svc->DeviceLiveStored(env.ctx, kBig, DeviceID("big", i), reports[i])) ? 1 : 0;
    }
  }
  if (unchanged != kRouteDevices) state.SkipWithError("a stored report compared as changed");
  state.counters["devices"] = kRouteDevices;
  state.SetItemsProcessed(state.iterations() * kRouteDevices);
}
BENCHMARK(BM_ReconnectStorm)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// One changed report written: host information with its unchanged route
// (the sync reads, writes nothing) and new endpoints.
void BM_UpdateDeviceLive(benchmark::State& state) {
  RoutesEnv& env = SharedRoutesEnv();
  int n = 0;
  for (auto _ : state) {
    const int i = n % kRouteDevices;
    DeviceLive live = Report(i);
    live.Endpoints[0] = netip::AddrPort(live.Endpoints[0].addr(), static_cast<std::uint16_t>(1000 + n % 50000));
    Check(env.svc->UpdateDeviceLive(env.ctx, kBig, DeviceID("big", i), live));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateDeviceLive)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

std::size_t ListingStatements(RoutesEnv& env, const std::string& org, const std::string& slug) {
  return env.Statements([&] { Check(env.svc->ListRoutes(env.ctx, Admin(org, slug))); });
}

// Every route of an organisation of 2,000 routes, as an admin lists them.
void BM_ListRoutes(benchmark::State& state) {
  RoutesEnv& env = SharedRoutesEnv();
  const auto p = Admin(kListed, "listed");
  std::size_t listed = 0;
  for (auto _ : state) {
    auto views = Check(env.svc->ListRoutes(env.ctx, p));
    listed = views.size();
    benchmark::DoNotOptimize(views);
  }
  state.counters["routes"] = static_cast<double>(listed);
  state.counters["statements"] = static_cast<double>(ListingStatements(env, kListed, "listed"));
  state.counters["statements_5_routes"] = static_cast<double>(ListingStatements(env, kSmall, "small"));
}
BENCHMARK(BM_ListRoutes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
