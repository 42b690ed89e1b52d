// The WireGuard paths that run on every map build and every device view:
// the hosted records of an instance gateway that hosts 10,000 devices (one
// query, two openings and one hash per device), the WireGuard map of an
// organisation with 2,000 devices on its own gateway, and one configuration
// rendered with its issued hash. Then what a user does in the organisation
// of 10,000 devices: create an iPhone (address allocation over the
// organisation is most of it), open a device's view (console lists open it
// per device) and fetch the one-time profile link.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/domain_fixture.h"
#include "internal/core/core.h"
#include "internal/core/wireguard.h"
#include "internal/core/wireguard_conf.h"
#include "internal/core/wireguard_devices.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/db/sqlcgen/wireguard.h"
#include "internal/policy/policy.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::core {
namespace {

using bench::Check;

// Seeds two organisations with WireGuard devices and times the gateway, organisation and user
// paths over them. Seed puts the devices of the larger organisation on the instance gateway
// kGateway and those of the smaller on a device of its own, so BM_GatewayWireGuard and
// BM_OrgWireGuard each read one of the two arrangements. The user benchmarks add devices to the
// larger organisation through the service, on kUserGateway, so the number that BM_GatewayWireGuard
// checks holds in whatever order the benchmarks run. BM_RenderWithIssuedHash needs no database.
constexpr int kHosted = 10000;
constexpr int kOrgHosted = 2000;
const std::string kBigConfig = "0190a1b2-0000-7000-8000-00000000b001";
const std::string kHome = "0190a1b2-0000-7000-8000-00000000b002";
const std::string kGateway = "gw-wireguard";
const std::string kUserGateway = "gw-wireguard-users";

struct WireGuardEnv : bench::DomainFixture {
  base::Context ctx = base::Context::Background();

  WireGuardEnv() : DomainFixture("km-wireguard-bench") {
    Exec("INSERT INTO shared_gateways (id, name, hostname, all_orgs, region_id, enrollment_token_hash, status, "
         "wireguard_enabled, wireguard_max_devices, created_at, updated_at) "
         "VALUES (?1, 'edge', 'edge.example.test', 1, 1, x'00', 'active', 1, 20000, 1, 1)",
         {kGateway});
    // The host of the devices the user benchmarks create, so that the
    // hosted records above stay at 10,000.
    Exec(
        "INSERT INTO shared_gateways (id, name, hostname, all_orgs, region_id, enrollment_token_hash, "
        "status, "
        "wireguard_enabled, wireguard_max_devices, created_at, updated_at) "
        "VALUES (?1, 'edge-2', 'edge-2.example.test', 1, 2, x'00', 'active', 1, 1000000, 1, 1)",
        {kUserGateway});
    // Both gateway rows are inserted before this, since the seeded devices refer to kGateway. The
    // empty last argument selects the instance gateway.
    Seed(kBigConfig, "big", kHosted, "");
    Seed(kHome, "home", kOrgHosted, "home-gateway");
  }

  // `n` WireGuard devices of `org`, on the instance gateway or, when
  // `gateway_device` is given, on that device of the organisation.
  void Seed(const std::string& org, const std::string& slug, int n, const std::string& gateway_device) {
    InsertOrg(org, slug, slug);
    InsertDefaultOrgSettings(org);
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(org);
      // One user owns all devices of the organisation. For the slug big this is big-user, the id
      // that BigUser acts under.
      const std::string owner = slug + "-user";
      KM_TRY(q.CreateUser(ctx, {.ID = owner, .OrgID = org, .IdpID = std::nullopt, .Issuer = "", .Subject = owner,
                                .Email = owner + "@example.test", .Name = owner, .Status = "active",
                                .IdpValues = "[]", .OrgRole = "user", .OrgRoleSource = "local",
                                .ScimExternalID = std::nullopt, .ScimUserName = std::nullopt, .CreatedAt = 1,
                                .UpdatedAt = 1}));
      const auto device = [&](const std::string& id, const std::string& kind, int i) {
        sqlcgen::CreateDeviceParams p;
        p.ID = id;
        p.OrgID = org;
        p.Name = id;
        p.Kind = kind;
        p.OwnerUserID = owner;
        p.IPv4 = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        p.IPv6 = "fd7a:115c:a1e0::" + std::to_string(i + 1);
        p.HostCapabilities = "[]";
        p.Approved = 1;
        p.ApprovedBy = "auto";
        p.CreatedAt = 1;
        p.UpdatedAt = 1;
        return q.CreateDevice(ctx, p);
      };
      if (!gateway_device.empty()) {
        // The hosted devices use indexes 0 to n - 1, so n + 1 gives the gateway an IPv4 address of
        // its own: for n = 2,000 it is 100.64.8.2. It is created first because the WireGuard rows
        // below name it.
        KM_TRY(device(gateway_device, "stationary_user", n + 1));
        KM_TRY(q.SetDeviceFlag(ctx, {.OrgID = org, .DeviceID = gateway_device, .Flag = "wireguard",
                                     .Config = R"({"endpoint":"home.example.test"})", .CreatedAt = 1}));
      }
      const secrets::Box& box = store->Box;
      for (int i = 0; i < n; ++i) {
        const std::string id = slug + "-wg-" + std::to_string(i);
        KM_TRY(device(id, i % 4 == 0 ? "stationary_user" : "otg_user", i));
        // One device in four is a router with a network behind it, which makes 2,500 of 10,000 and
        // 500 of 2,000. The device kind chosen in the line above uses the same test, and the two
        // have to agree.
        const bool network = i % 4 == 0;
        const auto [listener_priv, listener_pub] = wgKeyPair();
        const secrets::Token t = secrets::NewToken("wge");
        sqlcgen::CreateWireGuardDeviceParams w;
        w.OrgID = org;
        w.DeviceID = id;
        w.Kind = network ? "network" : "phone";
        w.Platform = network ? "router" : "iphone";
        // Exactly one of the two host fields is set, depending on whether the organisation has its
        // own gateway device.
        if (gateway_device.empty()) w.SharedGatewayID = kGateway;
        else w.GatewayDeviceID = gateway_device;
        // The binding names the column and the device, so the two sealed values of one row are
        // bound differently. Real sealed values are needed here because the measured gateway path
        // opens them.
        w.ListenerPrivateKeyEnc = box.Seal(listener_priv, wireGuardSealBinding("listener_private_key_enc", id));
        w.ListenerPublicKey = listener_pub;
        // Only the public half is kept. The client's private key is dropped and stored nowhere.
        w.ClientPublicKey = wgKeyPair().second;
        // The token is stored twice: as a hash of its secret part, and sealed as the full text.
        w.EnrollTokenHash = secrets::HashSecret(t.secret);
        w.EnrollTokenEnc = box.Seal(t.Text(), wireGuardSealBinding("enroll_token_enc", id));
        if (network) w.LANCIDR = "192.168." + std::to_string(i % 250) + ".0/24";
        w.AllowedSources = "[]";
        w.EndpointFamily = "auto";
        // A fixed text, not computed from the device's configuration.
        w.IssuedHash = "x";
        w.IssuedAt = 1;
        w.CreatedAt = 1;
        KM_TRY(q.CreateWireGuardDevice(ctx, w));
      }
      return base::Ok();
    }));
  }
};

WireGuardEnv& SharedWireGuardEnv() {
  static WireGuardEnv env;
  return env;
}

void BM_GatewayWireGuard(benchmark::State& state) {
  WireGuardEnv& env = SharedWireGuardEnv();
  // The gateway record is read once before the loop, so its query is not part of the measured
  // time.
  const auto gateway = Check(env.store->Instance().GetSharedGateway(env.ctx, kGateway));
  for (auto _ : state) {
    auto svc = Check(env.svc->GatewayWireGuard(env.ctx, gateway));
    // Aborts on a missing result or a wrong number of devices, so that a time is never reported
    // for a smaller map. The null test comes first, which keeps the size from being read through
    // an empty result.
    if (!svc || svc->devices.size() != kHosted) std::abort();
    benchmark::DoNotOptimize(svc);
  }
  state.counters["devices"] = kHosted;
}
BENCHMARK(BM_GatewayWireGuard)->Unit(benchmark::kMillisecond);

void BM_OrgWireGuard(benchmark::State& state) {
  WireGuardEnv& env = SharedWireGuardEnv();
  for (auto _ : state) {
    auto map = Check(env.svc->OrgWireGuard(env.ctx, kHome));
    // The map is expected to hold the 2,000 hosted devices without the gateway device itself.
    if (map.size() != kOrgHosted) std::abort();
    benchmark::DoNotOptimize(map);
  }
  state.counters["devices"] = kOrgHosted;
}
BENCHMARK(BM_OrgWireGuard)->Unit(benchmark::kMillisecond);

void BM_RenderWithIssuedHash(benchmark::State& state) {
  wgConfParams p;
  p.Platform = "iphone";
  p.ClientPublicKey = wgKeyPair().second;
  p.ListenerPublicKey = wgKeyPair().second;
  // Dereferencing the parse results without a test relies on both literals being valid addresses.
  p.Addresses = {*netip::Addr::Parse("100.64.0.7"), *netip::Addr::Parse("fd7a:115c:a1e0::7")};
  p.AllowedIPs = wgAllowedIPs("phone", {"100.64.0.0/10", "fd7a:115c:a1e0::/48", "10.200.0.0/16"});
  p.DNS = wgDNS({"acme.internal", "corp.example"});
  p.Endpoint = "edge.example.test:51820";
  p.CAPEM = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
  for (auto _ : state) {
    std::string conf = renderWireGuardConf(p);
    // Rendering and hashing run in the same iteration, so the reported time is the sum of both.
    std::string hash = wireGuardIssuedHash(p);
    benchmark::DoNotOptimize(conf);
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderWithIssuedHash);

// The user id has to match the owner that Seed derives from the slug big, since the benchmarks act
// on that user's devices.
authn::Principal BigUser() { return bench::UserPrincipal(kBigConfig, "big-user", "user", "big-user"); }

// The token of a profile link.
std::string TokenOf(const std::string& url) { return url.substr(url.rfind('/') + 1); }

void BM_CreateWireGuardDevice(benchmark::State& state) {
  WireGuardEnv& env = SharedWireGuardEnv();
  const authn::Principal p = BigUser();
  static int made = 0;  // names stay unique across repetitions
  // Each iteration leaves one more device in the organisation, so later iterations allocate
  // addresses over a slightly larger set.
  for (auto _ : state) {
    WireGuardDeviceInput in{
        .Name = "bench-" + std::to_string(++made), .Platform = "iphone", .GatewayID = kUserGateway};
    auto created = Check(env.svc->CreateWireGuardDevice(env.ctx, p, in));
    benchmark::DoNotOptimize(created);
  }
  // The seeded devices plus those made here so far, including the ones from earlier runs of this
  // benchmark in the process.
  state.counters["org_devices"] = kHosted + made;
}
BENCHMARK(BM_CreateWireGuardDevice)->Unit(benchmark::kMillisecond);

void BM_GetWireGuardDevice(benchmark::State& state) {
  WireGuardEnv& env = SharedWireGuardEnv();
  const authn::Principal p = BigUser();
  // Created before the loop, so only the view is timed. The call returns a pair whose first part
  // is the device's view.
  const std::string id =
      Check(env.svc->CreateWireGuardDevice(
                env.ctx, p,
                {.Name = "viewed", .Platform = "router", .GatewayID = kUserGateway, .LAN = "10.77.0.0/24"}))
          .first.Device.ID;
  for (auto _ : state) {
    auto view = Check(env.svc->GetWireGuardDevice(env.ctx, p, id));
    // Nothing has changed since the device was created, so its configuration must still count as
    // current. Anything else stops the run.
    if (view.OutOfDate) std::abort();
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_GetWireGuardDevice)->Unit(benchmark::kMicrosecond);

// Each download consumes its link, so a rotation (not timed) issues the
// next one.
void BM_WireGuardProfile(benchmark::State& state) {
  WireGuardEnv& env = SharedWireGuardEnv();
  const authn::Principal p = BigUser();
  auto [view, conf] = Check(env.svc->CreateWireGuardDevice(
      env.ctx, p, {.Name = "profiled", .Platform = "iphone", .GatewayID = kUserGateway}));
  // The token is the text after the last slash of the link; without a slash it would be the whole
  // text.
  std::string token = TokenOf(conf.ProfileURL);
  for (auto _ : state) {
    auto profile = Check(env.svc->WireGuardProfile(env.ctx, token));
    benchmark::DoNotOptimize(profile);
    state.PauseTiming();
    // Rotates the same device, so the organisation does not grow. The last iteration rotates too
    // and leaves one link that is never fetched.
    token = TokenOf(Check(env.svc->RotateWireGuardConfig(env.ctx, p, view.Device.ID, "")).ProfileURL);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WireGuardProfile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
