// The caller's and its people's reads, each a whole request through the
// API's router (session cookie resolved, permission checked, request
// validated, handler, JSON written) on a real database:
//
//   ApiPeople/GetMe       a web session: the session, the organisation, the
//                         user with its passkey count and teams
//   ApiPeople/ListUsers   5,000 users, two reads each for the conversion
//   ApiPeople/GetTeam     a team of 1,000 members
//
// Pinned to one core (taskset), the GetMe figure is the per-core rate.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "bench/api_get.h"
#include "bench/domain_fixture.h"
#include "internal/api/cookies.h"
#include "internal/api/server.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"

namespace kestramar::api {
namespace {

using bench::Check;

constexpr int kPeople = 5000;
constexpr int kMembers = 1000;

struct PeopleEnv {
  bench::DomainFixture f{"km-api-people-bench"};
  base::Context ctx = base::Context::Background();
  std::shared_ptr<API> api;
  http::Handler handler;
  std::string cookie, team;

  PeopleEnv() {
    Check(f.svc->EnsureInstance(ctx));
    api = Check(API::New(*f.svc, base::Logger()));
    handler = api->Handler();
    authn::Principal root;
    root.Kind = authn::kKindSuperadmin;
    root.SuperadminID = "bench";
    root.Name = "bench";
    const std::string org = Check(f.svc->CreateOrg(ctx, root, "Bench", "bench")).ID;
    const std::string owner = secrets::NewID();
    team = Check(f.svc->CreateTeam(ctx, bench::UserPrincipal(org, owner, "owner"), "Everyone", "")).ID;
    const secrets::Token session = secrets::NewToken("ses");
    Check(f.store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(org);
      const std::int64_t now = tx.NowMillis();
      for (int i = 0; i < kPeople; ++i) {
        const std::string id = i == 0 ? owner : secrets::NewID();
        KM_TRY(q.CreateUser(ctx, {.ID = id,
                                  .OrgID = org,
                                  .IdpID = std::nullopt,
                                  .Issuer = "",
                                  .Subject = id,
                                  .Email = fmt::format("user{:05}@bench.test", i),
                                  .Name = fmt::format("User {}", i),
                                  .Status = "active",
                                  .IdpValues = "[]",
                                  .OrgRole = i == 0 ? "owner" : "user",
                                  .OrgRoleSource = "local",
                                  .CreatedAt = now,
                                  .UpdatedAt = now}));
        if (i < kMembers) {
          KM_TRY(q.CreateMembership(ctx, {.ID = secrets::NewID(),
                                          .OrgID = org,
                                          .TeamID = team,
                                          .UserID = id,
                                          .TeamRoleID = std::nullopt,
                                          .Source = "local",
                                          .CreatedAt = now}));
        }
      }
      return q.CreateUserSession(ctx, {.ID = session.id,
                                       .OrgID = org,
                                       .UserID = owner,
                                       .SupportAccessID = std::nullopt,
                                       .TokenHash = secrets::HashSecret(session.secret),
                                       .IP = "192.0.2.10",
                                       .UserAgent = "bench",
                                       .CreatedAt = now,
                                       .LastSeenAt = now,
                                       .ExpiresAt = now + 86'400'000,
                                       .AuthTime = now,
                                       .Amr = "[\"pwd\"]"});
    }));
    cookie = fmt::format("{}={}", kSessionCookie, session.Text());
  }
};

PeopleEnv& SharedPeopleEnv() {
  static PeopleEnv* env = new PeopleEnv;
  return *env;
}

void Get(benchmark::State& state, const std::string& target) {
  PeopleEnv& env = SharedPeopleEnv();
  bench::ServeGets(state, env.handler, "Cookie", env.cookie, target);
}

void BM_GetMe(benchmark::State& state) { Get(state, "/api/v1/me"); }
BENCHMARK(BM_GetMe)->Name("ApiPeople/GetMe")->Unit(benchmark::kMicrosecond);

void BM_ListUsers(benchmark::State& state) { Get(state, "/api/v1/org/users"); }
BENCHMARK(BM_ListUsers)->Name("ApiPeople/ListUsers")->Unit(benchmark::kMillisecond);

void BM_GetTeam(benchmark::State& state) { Get(state, "/api/v1/org/teams/" + SharedPeopleEnv().team); }
BENCHMARK(BM_GetTeam)->Name("ApiPeople/GetTeam")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestramar::api

BENCHMARK_MAIN();
