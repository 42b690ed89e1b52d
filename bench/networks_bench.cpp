// The network list and the team-rights function for an organisation of
// 1,000 networks with 5 managers each, 2,000 teams with a role each and
// 10,000 users in two teams each, read by an owner and by a user who
// manages networks through teams and roles. Each benchmark also counts the
// statements one call runs, for that organisation and for one with a
// single network: a list costs a fixed number of reads whatever its
// length, and the run fails when the two counts differ. The read of the
// team list, whose per-team network counts search the managers by
// subject, runs beside them.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "bench/random_ids.h"
#include "internal/authn/authn.h"
#include "internal/core/core.h"
#include "internal/core/networks.h"
#include "internal/core/ownership.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/db/statement_counter.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::core {
namespace {

constexpr int kUsers = 10000;
constexpr int kTeams = 2000;
constexpr int kOrgNetworks = 1000;

using bench::Check;

// One generated organisation: its id, the principals that read it and its
// team ids.
struct Org {
  std::string id;
  authn::Principal owner, manager;
  std::vector<std::string> teams;
};

// A migrated database holding the large organisation and a small one (one
// network, one team, two users), shared by every benchmark of the run.
struct NetworksEnv : bench::DomainFixture {
  Org large, small;

  NetworksEnv() : DomainFixture("km-networks-bench") {
    std::mt19937_64 rng(26);
    large = Make(rng, "large", kUsers, kTeams, kOrgNetworks);
    small = Make(rng, "small", 2, 1, 1);
  }

  // User i is a plain member of team i % teams and holds the role of team
  // (7 i) % teams; network k is managed by users 10 k and 10 k + 5, teams
  // k and k + networks, and the role of team 3 k (all modulo their counts).
  Org Make(std::mt19937_64& rng, const std::string& slug, int users, int teams, int networks) {
    auto ctx = base::Context::Background();
    Org org;
    org.id = bench::RandomId(rng);
    InsertOrg(org.id, slug, slug);
    std::vector<std::string> user_ids, role_ids;
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(org.id);
      const std::int64_t now = tx.NowMillis();
      for (int i = 0; i < users; ++i) {
        user_ids.push_back(bench::RandomId(rng));
        KM_TRY(q.CreateUser(ctx, {.ID = user_ids.back(), .OrgID = "", .IdpID = std::nullopt, .Issuer = "",
                                  .Subject = user_ids.back(), .Email = "u" + std::to_string(i) + "@example.test",
                                  .Name = "User " + std::to_string(i), .Status = "active", .IdpValues = "[]",
                                  .OrgRole = i == 0 ? "owner" : "user", .OrgRoleSource = "local",
                                  .ScimExternalID = std::nullopt, .ScimUserName = std::nullopt, .CreatedAt = now,
                                  .UpdatedAt = now}));
      }
      for (int j = 0; j < teams; ++j) {
        org.teams.push_back(bench::RandomId(rng));
        role_ids.push_back(bench::RandomId(rng));
        KM_TRY(q.CreateTeam(ctx, {.ID = org.teams.back(), .OrgID = "", .Name = "team " + std::to_string(j),
                                  .Description = "", .CreatedAt = now, .UpdatedAt = now}));
        KM_TRY(q.CreateTeamRole(ctx, {.ID = role_ids.back(), .OrgID = "", .TeamID = org.teams.back(),
                                      .Name = "lead", .Source = "custom", .IdpID = std::nullopt,
                                      .IdpValue = std::nullopt, .CreatedAt = now}));
      }
      for (int i = 0; i < users; ++i) {
        const int plain = i % teams, lead = (7 * i) % teams;
        KM_TRY(q.CreateMembership(ctx, {.ID = bench::RandomId(rng), .OrgID = "", .TeamID = org.teams[plain],
                                        .UserID = user_ids[i], .TeamRoleID = std::nullopt, .Source = "local",
                                        .CreatedAt = now}));
        KM_TRY(q.CreateMembership(ctx, {.ID = bench::RandomId(rng), .OrgID = "", .TeamID = org.teams[lead],
                                        .UserID = user_ids[i], .TeamRoleID = role_ids[lead], .Source = "local",
                                        .CreatedAt = now}));
      }
      for (int k = 0; k < networks; ++k) {
        const std::string net = bench::RandomId(rng);
        KM_TRY(q.CreateNetwork(ctx, {.ID = net, .OrgID = "", .Name = "network " + std::to_string(k),
                                     .Description = "", .CreatedAt = now, .UpdatedAt = now}));
        auto manager = [&](std::optional<std::string> user, std::optional<std::string> team,
                           std::optional<std::string> role) {
          return q.CreateNetworkManager(ctx, {.ID = bench::RandomId(rng), .OrgID = "", .NetworkID = net,
                                              .UserID = std::move(user), .TeamID = std::move(team),
                                              .TeamRoleID = std::move(role), .CreatedAt = now});
        };
        KM_TRY(manager(user_ids[(10 * k) % users], std::nullopt, std::nullopt));
        if (users > 1) KM_TRY(manager(user_ids[(10 * k + 5) % users], std::nullopt, std::nullopt));
        KM_TRY(manager(std::nullopt, org.teams[k % teams], std::nullopt));
        if (teams > 1) KM_TRY(manager(std::nullopt, org.teams[(k + networks) % teams], std::nullopt));
        KM_TRY(manager(std::nullopt, std::nullopt, role_ids[(3 * k) % teams]));
      }
      return base::Ok();
    }));
    org.owner = bench::UserPrincipal(org.id, user_ids[0], "owner");
    org.manager = bench::UserPrincipal(org.id, user_ids[users > 10 ? 10 : 1], "user", "", true);
    return org;
  }


};

NetworksEnv& TheEnv() {
  static NetworksEnv env;
  return env;
}

// Reports the statements of one call for the large and the small
// organisation, and fails the benchmark when they differ.
template <class F>
void ReportStatements(benchmark::State& state, F&& call) {
  NetworksEnv& env = TheEnv();
  const auto large = env.Statements([&] { call(env.large); });
  const auto small = env.Statements([&] { call(env.small); });
  state.counters["statements"] = static_cast<double>(large);
  state.counters["statements_small_org"] = static_cast<double>(small);
  if (large != small) state.SkipWithError("the statement count grows with the organisation");
}

void BM_ListNetworks(benchmark::State& state) {
  NetworksEnv& env = TheEnv();
  const bool as_manager = state.range(0) == 1;
  auto call = [&](const Org& org) {
    const auto& p = as_manager ? org.manager : org.owner;
    auto views = Check(env.svc->ListNetworks(base::Context::Background(), p));
    benchmark::DoNotOptimize(views.data());
    return views.size();
  };
  std::size_t rows = 0;
  for (auto _ : state) rows = call(env.large);
  state.counters["networks"] = static_cast<double>(rows);
  ReportStatements(state, call);
}
BENCHMARK(BM_ListNetworks)->ArgName("manager")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// TeamRights, asked for every team of the organisation as the team list does.
void BM_TeamRights(benchmark::State& state) {
  NetworksEnv& env = TheEnv();
  const bool as_manager = state.range(0) == 1;
  auto call = [&](const Org& org) {
    const auto& p = as_manager ? org.manager : org.owner;
    auto rights = Check(env.svc->TeamRights(base::Context::Background(), p));
    int allowed = 0;
    for (const auto& team : org.teams) allowed += rights(team) ? 1 : 0;
    return allowed;
  };
  int allowed = 0;
  for (auto _ : state) benchmark::DoNotOptimize(allowed = call(env.large));
  state.counters["teams_allowed"] = allowed;
  ReportStatements(state, call);
}
BENCHMARK(BM_TeamRights)->ArgName("manager")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The read behind the team list: every team with its member count and the
// number of networks it manages, itself or through its roles.
void BM_ListTeams(benchmark::State& state) {
  NetworksEnv& env = TheEnv();
  const auto q = env.store->Org(env.large.id);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto teams = Check(q.ListTeams(base::Context::Background()));
    benchmark::DoNotOptimize(teams.data());
    rows = teams.size();
  }
  state.counters["teams"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListTeams)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
