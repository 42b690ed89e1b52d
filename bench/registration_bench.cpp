// The register call of a known machine presenting its current node key:
// the path every agent takes when it reconnects, on an instance of 10,000
// devices. It writes nothing; its cost is the point reads it makes.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "internal/controlproto/keys.h"
#include "internal/controlproto/proto.h"
#include "internal/core/core.h"
#include "internal/core/registration.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/db/statement_counter.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::core {
namespace {

constexpr int kRegistrationDevices = 10000;
const std::string kRegistrationOrg = "0190a1b2-0000-7000-8000-000000000001";

using bench::Check;

controlproto::KeyBytes KeyBytes(int n, std::uint8_t kind) {
  controlproto::KeyBytes b{};
  b[0] = static_cast<std::uint8_t>(n >> 8);
  b[1] = static_cast<std::uint8_t>(n);
  b[31] = kind;
  return b;
}

struct RegistrationEnv : bench::DomainFixture {
  base::Context ctx = base::Context::Background();
  std::vector<RegisterInput> inputs;

  RegistrationEnv() : DomainFixture("km-registration-bench") {
    InsertOrg(kRegistrationOrg, "Big", "big");
    InsertDefaultOrgSettings(kRegistrationOrg);
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(kRegistrationOrg);
      KM_TRY(q.CreateUser(ctx, {.ID = "owner", .OrgID = kRegistrationOrg, .IdpID = std::nullopt, .Issuer = "", .Subject = "owner",
                                .Email = "owner@example.test", .Name = "Owner", .Status = "active", .IdpValues = "[]",
                                .OrgRole = "user", .OrgRoleSource = "local", .ScimExternalID = std::nullopt,
                                .ScimUserName = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1}));
      for (int i = 0; i < kRegistrationDevices; ++i) {
        sqlcgen::CreateDeviceParams p;
        p.ID = "dev-" + std::to_string(i);
        p.OrgID = kRegistrationOrg;
        p.Name = "device-" + std::to_string(i);
        p.Kind = "stationary_user";
        p.OwnerUserID = "owner";
        p.MachineKey = controlproto::MachineKey::FromBytes(KeyBytes(i, 1)).String();
        p.NodeKey = controlproto::NodeKey::FromBytes(KeyBytes(i, 2)).String();
        p.IPv4 = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        p.IPv6 = "fd7a:115c:a1e0::" + std::to_string(i + 1);
        p.Hostname = p.Name;
        p.OS = "linux";
        p.HostCapabilities = "[]";
        p.Approved = 1;
        p.ApprovedBy = "auto";
        // Every other device's key expires a day from now; the rest never.
        if (i % 2 == 0) p.KeyExpiry = tx.NowMillis() + 86'400'000;
        p.CreatedAt = 1;
        p.UpdatedAt = 1;
        KM_TRY(q.CreateDevice(ctx, p));
      }
      return base::Ok();
    }));
    for (int i = 0; i < kRegistrationDevices; ++i) {
      RegisterInput in;
      in.Machine = controlproto::MachineKey::FromBytes(KeyBytes(i, 1));
      in.Req.version = 1;
      in.Req.nodeKey = controlproto::NodeKey::FromBytes(KeyBytes(i, 2));
      in.Req.hostinfo.hostname = "device-" + std::to_string(i);
      in.Req.hostinfo.os = "linux";
      in.IP = "192.0.2.1";
      inputs.push_back(std::move(in));
    }
  }
};

RegistrationEnv& SharedRegistrationEnv() {
  static RegistrationEnv env;
  return env;
}

void BM_RegisterKnownMachine(benchmark::State& state) {
  RegistrationEnv& env = SharedRegistrationEnv();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = env.svc->Register(env.ctx, env.inputs[i]);
    if (!r || r->state != "registered") std::abort();
    benchmark::DoNotOptimize(r);
    i = (i + 7919) % env.inputs.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["statements"] =
      static_cast<double>(env.Statements([&] { Check(env.svc->Register(env.ctx, env.inputs[1])); }));
}
BENCHMARK(BM_RegisterKnownMachine)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
