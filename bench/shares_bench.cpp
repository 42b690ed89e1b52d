// Share translation addresses and reported containers. The allocation pass
// meets 1,000 device needs and 1,000 app needs of one partner organisation
// (its 1,000 devices, each the host of one app) in an owner organisation
// that has 200 devices of its own; every iteration starts from no
// translation rows. The container report is the largest one kept: 500
// containers with 16 networks and 64 ports each.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "bench/seed_rows.h"
#include "internal/controlproto/proto.h"
#include "internal/core/core.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/shares.h"
#include "internal/policy/policy.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using bench::AppRow;
using bench::Check;
using bench::DeviceRow;

const std::string kOwner = "0190a1b2-0000-7000-8000-000000000031";
const std::string kPartner = "0190a1b2-0000-7000-8000-000000000032";
constexpr int kPartnerDevices = 1000;
constexpr int kOwnerDevices = 200;

// The two need lists grow together, one entry each per partner device, and are only read once the
// constructor is done.
struct SharesEnv : bench::DomainFixture {
  base::Context ctx = base::Context::Background();
  std::vector<policy::AddrNeed> device_needs;
  std::vector<policy::AppNeed> app_needs;

  void Devices(const std::string& org, const std::string& slug, int count, int subnet) {
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(org);
      const std::string network = slug + "-servers";
      KM_TRY(q.CreateNetwork(
          ctx,
          {.ID = network, .OrgID = org, .Name = network, .Description = "", .CreatedAt = 1, .UpdatedAt = 1}));
      for (int i = 0; i < count; ++i) {
        const std::string dev = slug + "-dev-" + std::to_string(i);
        auto d = DeviceRow(dev, org, "device-" + std::to_string(i), "stationary_network", i, subnet,
                           std::to_string(subnet) + ":");
        // DeviceRow leaves the network and the keys unset. The slug in each key keeps device 0 of
        // one organisation distinct from device 0 of the other.
        d.NetworkID = network;
        d.MachineKey = slug + "-mkey:" + std::to_string(i);
        d.NodeKey = slug + "-nodekey:" + std::to_string(i);
        KM_TRY(q.CreateDevice(ctx, d));
        // The owner's devices stop here: they take up addresses but host no app and add no need.
        if (org != kPartner) continue;
        const std::string app = slug + "-app-" + std::to_string(i);
        // The app names dev as its host, so the device row is written first.
        KM_TRY(q.CreateResource(ctx, AppRow(app, org, "app " + std::to_string(i), dev)));
        device_needs.push_back({.Owner = kOwner, .DeviceOrg = kPartner, .DeviceID = dev});
        app_needs.push_back({.Owner = kOwner, .AppOrg = kPartner, .AppID = app, .Local = false});
      }
      return base::Ok();
    }));
  }

  SharesEnv() : DomainFixture("km-shares-bench") {
    InsertOrg(kOwner, "owner", "owner");
    InsertDefaultOrgSettings(kOwner);
    InsertOrg(kPartner, "partner", "partner");
    InsertDefaultOrgSettings(kPartner);
    Devices(kOwner, "owner", kOwnerDevices, 0);
    Devices(kPartner, "partner", kPartnerDevices, 10);
  }
};

void BM_AllocateShareAddrs(benchmark::State& state) {
  SharesEnv env;
  for (auto _ : state) {
    Check(env.svc->AllocateShareAddrs(env.ctx, env.device_needs, env.app_needs));
    // The check and the clean-up below stay out of the measured time.
    state.PauseTiming();
    const auto owner = env.store->Org(kOwner);
    // The rows are counted in the owner's scope, since every need names kOwner as its owner; 1,000
    // of each kind are expected.
    if (Check(owner.ListForeignAddresses(env.ctx)).size() != env.device_needs.size() ||
        Check(owner.ListForeignAppAddresses(env.ctx)).size() != env.app_needs.size()) {
      state.SkipWithError("the pass did not meet every need");
    }
    // Without both deletes the next pass would find the rows of this one and have nothing left to
    // allocate.
    env.Exec("DELETE FROM foreign_addresses", {});
    env.Exec("DELETE FROM foreign_app_addresses", {});
    state.ResumeTiming();
  }
  state.counters["device_needs"] = static_cast<double>(env.device_needs.size());
  state.counters["app_needs"] = static_cast<double>(env.app_needs.size());
}
BENCHMARK(BM_AllocateShareAddrs)->Unit(benchmark::kMillisecond)->Iterations(5);

// Every container lists the same 16 network names and 64 ports, so the report holds 8,000 network
// entries and 32,000 ports in all.
std::vector<controlproto::Container> LargestReport() {
  std::vector<controlproto::Container> out(500);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto& c = out[i];
    c.name = "project-service-" + std::to_string(i);
    c.service = "service-" + std::to_string(i);
    for (int n = 0; n < 16; ++n) c.networks.push_back("project_network_" + std::to_string(n));
    // Even offsets are udp and odd ones tcp, from 8000 udp and 8001 tcp up to 8063 tcp. The cast
    // is needed because braces refuse to narrow an int.
    for (int p = 0; p < 64; ++p)
      c.ports.push_back({p % 2 ? "tcp" : "udp", static_cast<std::uint16_t>(8000 + p)});
  }
  return out;
}

void BM_SetContainers(benchmark::State& state) {
  bench::DomainFixture env("km-containers-bench");
  // Built once, outside the loop, so only SetContainers is timed. From the second iteration on,
  // the call repeats an equal report for the same organisation and device.
  const auto report = LargestReport();
  for (auto _ : state) env.svc->SetContainers(kOwner, "gateway", report);
  state.counters["containers"] = static_cast<double>(report.size());
}
// No iteration count is fixed here, so the library chooses one that gives a steady time.
BENCHMARK(BM_SetContainers)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
