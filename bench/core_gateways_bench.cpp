// The hot paths of an instance gateway, on an instance of 10,000 active
// organisations served by one exit gateway with 3 VPN exits: the stack list
// of every map build of the gateway, the re-registration of an existing
// stack with its current key (every stack of a restarting gateway), and an
// unchanged live report.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "internal/audit/actor.h"
#include "internal/controlproto/keys.h"
#include "internal/controlproto/proto.h"
#include "internal/core/core.h"
#include "internal/core/instance_gateways.h"
#include "internal/core/registration.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/secrets/box.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::core {
namespace {

// Times three gateway calls against one shared database. The GatewaysEnv constructor brings the
// gateway up in the order the calls depend on: create it, add its VPN exits, register it with the
// token from its creation, send a live report, read its record back, and register stacks for the
// first 2,000 organisations. KeyBytes, OrgID and StackKey return the same value for the same
// index, so the timed loops can rebuild the ids and keys that setup stored instead of keeping
// them.
constexpr int kGatewayOrgs = 10000;
constexpr int kVPNExits = 3;
// Stacks registered before the run; re-registration cycles over them.
constexpr int kRegistered = 2000;

using bench::Check;

// Writes the low 24 bits of n, high byte first, into the first three bytes and kind into the last.
// Keys of one kind stay distinct for n from 0 to 16,777,215, and different kinds never collide.
// For example, n = 300 with kind 3 gives 0, 1, 44 at the front and 3 at the end.
controlproto::KeyBytes KeyBytes(int n, std::uint8_t kind) {
  controlproto::KeyBytes b{};
  b[0] = static_cast<std::uint8_t>(n >> 16);
  b[1] = static_cast<std::uint8_t>(n >> 8);
  b[2] = static_cast<std::uint8_t>(n);
  b[31] = kind;
  return b;
}

// The fixed prefix has 24 characters and the padded number 12, so the text and its terminator take
// 37 of the 40 bytes. Index 42 ends in 000000000042.
std::string OrgID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190a1b2-0000-7000-8000-%012d", i);
  return buf;
}

struct GatewaysEnv : bench::DomainFixture {
  base::Context ctx = base::Context::Background();
  sqlcgen::SharedGateway gateway;
  // The gateway registers with this key and names it again in each live report, so both have to
  // use this one member.
  controlproto::NodeKey node = controlproto::NodeKey::FromBytes(KeyBytes(1, 2));
  controlproto::Hostinfo hostinfo;

  GatewaysEnv() : DomainFixture("km-gateways-bench") {
    // One explicit transaction around the loop, so the organisations and their settings are
    // committed once instead of row by row.
    Exec("BEGIN", {});
    for (int i = 0; i < kGatewayOrgs; ++i) {
      InsertOrg(OrgID(i), "Org " + std::to_string(i), "org-" + std::to_string(i));
      InsertDefaultOrgSettings(OrgID(i));
    }
    Exec("COMMIT", {});
    SharedGatewayInput in;
    in.Name = "Edge";
    in.Hostname = "edge.example.test";
    in.Relay = true;
    in.Exit = true;
    in.RegionCode = "eu";
    in.AllOrgs = true;
    // The result carries both the new gateway's id and the token that its registration below has
    // to present.
    const auto made = Check(svc->CreateSharedGateway(ctx, audit::Actor{"system", "", "bench", "", ""}, in));
    const std::string id = made.Gateway.Gateway.ID;
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      for (int i = 0; i < kVPNExits; ++i) {
        const std::string x = "vpn-" + std::to_string(i);
        // The sealed configuration is bound to table, column and row id, so the id in the binding
        // has to be the one stored in the same row.
        KM_TRY(tx.Instance().CreateSharedVPNExit(
            ctx, {.ID = x,
                  .GatewayID = id,
                  .Name = "Exit " + std::to_string(i),
                  .Type = "wireguard",
                  .ConfigEnc = store->Box.Seal("[Interface]", secrets::SealBinding("shared_vpn_exits", "config_enc", x)),
                  .CreatedAt = 1}));
      }
      return base::Ok();
    }));
    RegisterInput reg;
    reg.Machine = controlproto::MachineKey::FromBytes(KeyBytes(1, 1));
    reg.Req.version = 1;
    reg.Req.nodeKey = node;
    reg.Req.nodeToken = made.Token;
    Check(svc->Register(ctx, reg));
    hostinfo.relayCert = "cert";
    hostinfo.agentVersion = "1.0.0";
    // Stores the report that BM_UnchangedLiveReport repeats. hostinfo must not change after this
    // call, or the benchmark would time a changed report.
    Check(svc->UpdateSharedGatewayLive(ctx, id, node, hostinfo));
    // Read only after registration and the live report, so that the record handed to the stack
    // calls is the one they left behind.
    gateway = Check(store->Instance().GetSharedGateway(ctx, id));
    for (int i = 0; i < kRegistered; ++i) {
      Check(svc->RegisterGatewayStack(ctx, gateway, OrgID(i), "", StackKey(i),
                                      controlproto::DiscoKey::FromBytes(KeyBytes(i, 3))));
    }
  }
  // The last byte, 4, sets stack keys apart from the gateway's own node key, which ends in 2.
  // StackKey(0) is built from the number 10.
  static controlproto::NodeKey StackKey(int i) { return controlproto::NodeKey::FromBytes(KeyBytes(i + 10, 4)); }
};

GatewaysEnv& SharedGatewaysEnv() {
  static GatewaysEnv* env = new GatewaysEnv();  // lives for the process: the benchmarks share it
  return *env;
}

void BM_GatewayStacks(benchmark::State& state) {
  GatewaysEnv& env = SharedGatewaysEnv();
  std::size_t n = 0;
  for (auto _ : state) {
    auto stacks = Check(env.svc->GatewayStacks(env.ctx, env.gateway));
    // Keeps the size from the last iteration, which becomes the stacks counter after the loop.
    n = stacks.size();
    benchmark::DoNotOptimize(stacks);
  }
  state.counters["stacks"] = static_cast<double>(n);
}
BENCHMARK(BM_GatewayStacks)->Unit(benchmark::kMillisecond);

void BM_RegisterExistingStack(benchmark::State& state) {
  GatewaysEnv& env = SharedGatewaysEnv();
  int i = 0;
  for (auto _ : state) {
    // Organisation, node key and disco key repeat what the constructor registered for index i. A
    // different key here would no longer be a re-registration with the current one.
    auto r = Check(env.svc->RegisterGatewayStack(env.ctx, env.gateway, OrgID(i), "", GatewaysEnv::StackKey(i),
                                                 controlproto::DiscoKey::FromBytes(KeyBytes(i, 3))));
    benchmark::DoNotOptimize(r);
    // Wraps from 1,999 to 0, so the loop never reaches an organisation without a registered stack.
    i = (i + 1) % kRegistered;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterExistingStack)->Unit(benchmark::kMicrosecond);

void BM_UnchangedLiveReport(benchmark::State& state) {
  GatewaysEnv& env = SharedGatewaysEnv();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Check(env.svc->UpdateSharedGatewayLive(env.ctx, env.gateway.ID, env.node, env.hostinfo)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnchangedLiveReport)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
