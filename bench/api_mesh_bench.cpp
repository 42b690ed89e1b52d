// The mesh answers, through their handlers on a real database (the
// pipeline in front of them has its own benchmark, api_guard_bench), and
// the conversion and JSON writing alone:
//
//   ApiMesh/ListDevicesDomain   ListDevices of Service for 10,000 devices
//                               (people's machines and phones, servers in
//                               networks, flags): the domain's own time
//   ApiMesh/ListDevices         the handler: the same read, then the
//                               conversion and the JSON answer
//   ApiMesh/DevicesJSON         the conversion (of views moved in, as the
//                               handler does) and JSON writing of those
//                               10,000 views alone (bytes/s of JSON)
//   ApiMesh/GetDevice           the handler for one device of the 10,000
//   ApiMesh/GetDeviceRouted     the same through the API's router with its
//                               pipeline: a personal access token resolved,
//                               the permission checked, the path validated
//   ApiMesh/ListDomains         the handler for 1,000 internal names

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "bench/seed_rows.h"
#include "internal/api/convert_mesh.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/core/access_tokens.h"
#include "internal/core/core.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/store/scopes.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::api {
namespace {

using bench::Check;

constexpr int kDevices = 10000;
constexpr int kUsers = 2500;
constexpr int kNetworks = 20;
constexpr int kDomains = 1000;

std::string DeviceID(int i) { return fmt::format("00000000-0000-7000-8000-{:012}", i); }

struct MeshEnv : bench::DomainFixture {
  base::Context ctx = base::Context::Background();
  std::string org = "org-bench";
  authn::Principal admin;
  std::shared_ptr<API> api;
  http::Handler routed;
  std::string bearer;

  MeshEnv() : DomainFixture("km-api-mesh-bench") {
    Check(svc->EnsureInstance(ctx));
    InsertOrg(org, "Bench", "bench");
    InsertDefaultOrgSettings(org);
    admin = bench::UserPrincipal(org, "user-0", "admin", "Admin");
    api = Check(API::New(*svc, base::Logger()));
    routed = api->Handler();
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(org);
      for (int u = 0; u < kUsers; ++u) {
        const std::string id = "user-" + std::to_string(u);
        sqlcgen::CreateUserParams user;
        user.ID = id;
        user.OrgID = org;
        user.Subject = id;
        user.Email = id + "@example.test";
        user.Name = "User " + std::to_string(u);
        user.Status = "active";
        user.IdpValues = "[]";
        user.OrgRole = u == 0 ? "admin" : "user";
        user.OrgRoleSource = "local";
        user.CreatedAt = 1;
        user.UpdatedAt = 1;
        KM_TRY(q.CreateUser(ctx, user));
      }
      for (int n = 0; n < kNetworks; ++n) {
        KM_TRY(q.CreateNetwork(ctx, {.ID = "net-" + std::to_string(n),
                                     .OrgID = org,
                                     .Name = "net-" + std::to_string(n),
                                     .Description = "",
                                     .CreatedAt = 1,
                                     .UpdatedAt = 1}));
      }
      for (int i = 0; i < kDevices; ++i) {
        const int k = i % 10;
        auto d = bench::DeviceRow(DeviceID(i), org, fmt::format("device-{:05}", i),
                                  k < 5   ? "stationary_user"
                                  : k < 8 ? "otg_user"
                                          : "stationary_network",
                                  i);
        if (k < 8) d.OwnerUserID = "user-" + std::to_string(i % kUsers);
        if (k >= 8) d.NetworkID = "net-" + std::to_string(i % kNetworks);
        d.MachineKey = "mkey:" + std::to_string(i);
        d.NodeKey = "nodekey:" + std::to_string(i);
        d.Hostname = d.Name + ".corp.example.com";
        d.OS = i % 3 == 0 ? "darwin" : "linux";
        d.OSVersion = "14.4.1";
        d.AgentVersion = i % 4 == 0 ? "0.7.2" : "0.7.3";
        d.HostCapabilities = k >= 8 ? R"(["exit","entry","ssh"])" : R"(["ssh"])";
        d.KeyExpiry = 1'800'000'000'000;
        KM_TRY(q.CreateDevice(ctx, d));
        if (k >= 8) {
          KM_TRY(q.SetDeviceFlag(ctx, {.OrgID = org,
                                       .DeviceID = d.ID,
                                       .Flag = "exit",
                                       .Config = R"({"allowLan":true})",
                                       .CreatedAt = 1}));
        }
      }
      return base::Ok();
    }));
    Exec(
        "UPDATE devices SET endpoints = '[\"203.0.113.7:41641\",\"[2001:db8::7]:41641\"]', home_relay = 1, "
        "last_seen_at = 1700000000000 WHERE org_id = ?1",
        {org});
    // One app on a server, and internal names of it.
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      return tx.Org(org).CreateResource(ctx, bench::AppRow("res-1", org, "app", DeviceID(8)));
    }));
    bearer =
        "Bearer " +
        Check(svc->CreateAccessToken(ctx, admin, "bench", store::SystemNow() + std::chrono::hours(24))).Token;
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?2 - 1) "
        "INSERT INTO domains (id, org_id, fqdn, kind, resource_id, public_paths, created_at, updated_at) "
        "SELECT 'dom-' || i, ?1, 'app' || i || '.corp', 'internal', 'res-1', '[\"/api\",\"/static\"]', 1, 1 "
        "FROM n",
        {org, kDomains});
  }

  // Serves `op` as the admin; the body's size.
  template <class Op>
  std::size_t Serve(benchmark::State& state, Op op) {
    const http::Handler h = [&](http::ResponseWriter& w, http::Request& r) { return op(*api, w, r); };
    http::Request r("GET", "/api/v1/org", {}, "");
    r.SetContext(authn::With(r.Context(), admin));
    http::Recorder w;
    http::ServeRecorded(h, r, w);
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
    return w.body().size();
  }
};

MeshEnv& SharedMeshEnv() {
  static MeshEnv* env = new MeshEnv;
  return *env;
}

void BM_ListDevicesDomain(benchmark::State& state) {
  MeshEnv& env = SharedMeshEnv();
  for (auto _ : state) {
    auto list = env.svc->ListDevices(env.ctx, env.admin);
    if (!list || list->size() != static_cast<std::size_t>(kDevices)) state.SkipWithError("ListDevices");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListDevicesDomain)->Name("ApiMesh/ListDevicesDomain")->Unit(benchmark::kMillisecond);

void BM_ListDevices(benchmark::State& state) {
  MeshEnv& env = SharedMeshEnv();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = env.Serve(
        state, [](API& api, http::ResponseWriter& w, http::Request& r) { return api.ListDevices(w, r); });
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListDevices)->Name("ApiMesh/ListDevices")->Unit(benchmark::kMillisecond);

void BM_DevicesJSON(benchmark::State& state) {
  MeshEnv& env = SharedMeshEnv();
  const auto views = Check(env.svc->ListDevices(env.ctx, env.admin));
  std::string out;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = views;  // the handler converts the list it owns
    out.clear();
    state.ResumeTiming();
    appendJSONList(out, std::move(copy), deviceJSON);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["body_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DevicesJSON)->Name("ApiMesh/DevicesJSON")->Unit(benchmark::kMillisecond);

void BM_GetDevice(benchmark::State& state) {
  MeshEnv& env = SharedMeshEnv();
  int i = 0;
  for (auto _ : state) {
    const base::Uuid id = Check(base::Uuid::Parse(DeviceID(i)));
    i = (i + 7919) % kDevices;
    env.Serve(state,
              [id](API& api, http::ResponseWriter& w, http::Request& r) { return api.GetDevice(w, r, id); });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDevice)->Name("ApiMesh/GetDevice")->Unit(benchmark::kMicrosecond);

void BM_GetDeviceRouted(benchmark::State& state) {
  MeshEnv& env = SharedMeshEnv();
  int i = 0;
  for (auto _ : state) {
    http::Headers h;
    h.Add("Authorization", env.bearer);
    http::Request r("GET", "/api/v1/org/devices/" + DeviceID(i), std::move(h), "");
    r.SetRemoteAddr("192.0.2.10:40000");
    i = (i + 7919) % kDevices;
    http::Recorder w;
    http::ServeRecorded(env.routed, r, w);
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDeviceRouted)->Name("ApiMesh/GetDeviceRouted")->Unit(benchmark::kMicrosecond);

void BM_ListDomains(benchmark::State& state) {
  MeshEnv& env = SharedMeshEnv();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = env.Serve(
        state, [](API& api, http::ResponseWriter& w, http::Request& r) { return api.ListDomains(w, r); });
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListDomains)->Name("ApiMesh/ListDomains")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestramar::api

BENCHMARK_MAIN();
