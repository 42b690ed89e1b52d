// Instance gateways' streams at instance scale, on one core:
//   - a shared relay's recomputation of its admitted keys over 100,000
//     devices in 1,000 organisations, and the comparison with the list last
//     sent (an unchanged list sends nothing: the bytes it wrote are counted);
//   - a map pass of an exit gateway serving 10,000 organisations with 3 VPN
//     exits (40,000 hosted stacks): the build from the store, the diff with
//     the previous map and the message written through the stream writer,
//     whose bytes on the wire are counted.
//
// Bars: recomputation < 150 ms with nothing sent; map pass < 80 ms; an
// unchanged pass < 64 bytes on the wire.

#include <benchmark/benchmark.h>

#include "bench/control_fixture.h"
#include "internal/control/admit.h"
#include "internal/control/gateway_map.h"
#include "internal/controlproto/delta.h"
#include "internal/controlproto/stream.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/store/scopes.h"

namespace kestramar::control {
namespace {

const std::string kMachine = "mkey:" + std::string(64, 'a');

// A database of `orgs` organisations of `devices` approved devices each
// (node keys: 64 decimal digits of i + 1, which are hex digits too) and one active
// instance gateway serving every organisation, seeded with plain SQL.
struct StreamsWorld {
  bench::ControlFixture cf{"km-gateway-streams-bench"};
  bench::DomainFixture& fx = cf.fx;
  sqlcgen::SharedGateway gateway;

  StreamsWorld(int orgs, int devices, bool relay, bool exit, int vpn_exits) {
    const auto ctx = base::Context::Background();
    fx.Exec("PRAGMA ignore_check_constraints = ON", {});
    fx.Exec("BEGIN", {});
    fx.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
            "INSERT INTO orgs (id, name, slug, status, created_at, updated_at) "
            "SELECT printf('org-%05d', i), printf('Org %05d', i), printf('org%05d', i), 'active', 1, 1 FROM n",
            {std::int64_t{orgs}});
    if (devices > 0) {
      fx.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
              "INSERT INTO devices (id, org_id, name, kind, node_key, ipv4, ipv6, approved, created_at, updated_at) "
              "SELECT printf('dev-%07d', i), printf('org-%05d', i / ?2), printf('d%07d', i), 'stationary_network', "
              "printf('nodekey:%064d', i + 1), printf('100.64.%d.%d', (i % ?2) / 250, (i % ?2) % 250 + 1), "
              "printf('fd7a:115c:a1e0::%x', i % ?2 + 1), 1, 1, 1 FROM n",
              {std::int64_t{orgs} * devices, std::int64_t{devices}});
    }
    fx.Exec("INSERT INTO shared_gateways (id, name, hostname, relay_enabled, exit_enabled, all_orgs, region_id, "
            "region_code, relay_port, stun_port, machine_key, enrollment_token_hash, status, created_at, updated_at) "
            "VALUES ('gw-1', 'gw 1', 'gw1.instance.test', ?1, ?2, 1, 901, 'gw1', 443, 3478, ?3, x'00', 'active', 1, 1)",
            {std::int64_t{relay ? 1 : 0}, std::int64_t{exit ? 1 : 0}, kMachine});
    for (int x = 0; x < vpn_exits; ++x) {
      fx.Exec("INSERT INTO shared_vpn_exits (id, gateway_id, name, type, config_enc, created_at, updated_at) "
              "VALUES (?1, 'gw-1', ?1, 'wireguard', x'00', 1, 1)",
              {"vpn-" + std::to_string(x)});
    }
    fx.Exec("COMMIT", {});
    fx.Exec("PRAGMA ignore_check_constraints = OFF", {});
    cf.Start();
    gateway = bench::Check(fx.store->Instance().GetSharedGateway(ctx, "gw-1"));
  }
};

// The bytes a stream writer puts on the wire.
struct Wire {
  std::size_t bytes = 0;
  controlproto::StreamWriter out = controlproto::NewStreamWriter([this](std::string_view b) {
    bytes += b.size();
    return base::Ok();
  }).value();
};

void BM_SharedRelayRecompute(benchmark::State& state) {
  static StreamsWorld w(1000, 100, true, false, 0);
  const auto ctx = base::Context::Background();
  const admitSource source = sharedRelaySource(*w.cf.srv, "gw-1", kMachine);
  Wire wire;
  auto first = source(ctx);
  if (!first) std::abort();
  controlproto::AdmitUpdate sent{.seq = 1, .keepAlive = false, .keys = std::move(*first)};
  if (!wire.out.Write(sent)) std::abort();
  const std::size_t first_bytes = wire.bytes;
  std::size_t changed = 0;
  for (auto _ : state) {
    auto next = source(ctx);
    if (!next) std::abort();
    if (*next == sent.keys) continue;  // unchanged: nothing is sent
    ++changed;
    sent.seq++;
    sent.keys = std::move(*next);
    if (!wire.out.Write(sent)) std::abort();
  }
  state.counters["keys"] = static_cast<double>(sent.keys.size());
  state.counters["first_list_bytes"] = static_cast<double>(first_bytes);
  state.counters["unchanged_sent_bytes"] = static_cast<double>(wire.bytes - first_bytes);
  state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_SharedRelayRecompute)->Unit(benchmark::kMillisecond);

StreamsWorld& ExitWorld() {
  static StreamsWorld w(10000, 0, false, true, 3);
  return w;
}

// One pass as the map stream runs it: build, diff with the previous map,
// the message (the changed sections, or a keep-alive) on the wire.
void BM_ExitGatewayMapPass(benchmark::State& state) {
  StreamsWorld& w = ExitWorld();
  const auto ctx = base::Context::Background();
  const controlproto::NodeKey node = bench::Check(controlproto::NodeKey::Parse("nodekey:" + std::string(64, 'b')));
  Wire wire;
  std::optional<controlproto::Netmap> prev;
  std::uint64_t seq = 0;
  auto pass = [&] {
    auto built = buildGatewayMap(*w.cf.srv, ctx, w.gateway, node);
    if (!built) std::abort();
    controlproto::MapResponse msg;
    if (auto diff = controlproto::Diff(prev ? &*prev : nullptr, *built)) {
      msg = std::move(*diff);
      ++seq;
      prev = std::move(*built);
    } else {
      msg.keepAlive = true;
    }
    msg.seq = seq;
    if (!wire.out.Write(msg)) std::abort();
  };
  pass();
  const std::size_t first_bytes = wire.bytes;
  pass();
  const std::size_t unchanged_bytes = wire.bytes - first_bytes;
  for (auto _ : state) pass();
  state.counters["stacks"] = static_cast<double>(prev->services.stacks.size());
  state.counters["first_pass_bytes"] = static_cast<double>(first_bytes);
  state.counters["unchanged_pass_bytes"] = static_cast<double>(unchanged_bytes);
}
BENCHMARK(BM_ExitGatewayMapPass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestramar::control

BENCHMARK_MAIN();
