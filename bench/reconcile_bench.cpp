// Creating a team role of source "idp" whose value 5,000 users of one
// identity provider carry: the write reconciles every user of the provider
// in the one transaction (its reads, a membership row, an event and an
// audit record per user). Each iteration deletes the role again, outside
// the timing. Also reports the statements per user of the pass.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "bench/random_ids.h"
#include "internal/authn/authn.h"
#include "internal/core/core.h"
#include "internal/core/teams.h"
#include "internal/db/db.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/db/statement_counter.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::core {
namespace {

constexpr int kReconcileUsers = 5000;

using bench::Check;

// A migrated database with one organisation: an identity provider whose
// 5,000 users carry the values "staff" and "eng" (and a tenth of them
// "oncall"), 50 other local users, and the team "Platform" with a plain
// member per user.
struct ReconcileEnv : bench::DomainFixture {
  std::string org, idp, team;
  authn::Principal owner;

  ReconcileEnv() : DomainFixture("km-reconcile-bench") {
    auto ctx = base::Context::Background();
    std::mt19937_64 rng(29);
    org = bench::RandomId(rng);
    idp = bench::RandomId(rng);
    team = bench::RandomId(rng);
    InsertOrg(org, "Bench", "bench");
    const std::string owner_id = bench::RandomId(rng);
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(org);
      const std::int64_t now = tx.NowMillis();
      KM_TRY(q.CreateIdp(ctx, {.ID = idp, .OrgID = org, .Name = "corp", .Preset = "generic",
                               .Issuer = "https://corp.example.test", .ClientID = "client",
                               .ClientSecretEnc = std::nullopt, .Scopes = "[\"openid\"]", .RolesClaimPath = "",
                               .RolesClaimFormat = "string_array", .Enabled = 1, .BootstrapInvitationID = std::nullopt,
                               .CreatedAt = now, .UpdatedAt = now, .Passkeys = 0, .PasskeyMaxAgeS = 3600}));
      KM_TRY(q.CreateTeam(ctx, {.ID = team, .OrgID = org, .Name = "Platform", .Description = "", .CreatedAt = now,
                                .UpdatedAt = now}));
      auto user = [&](const std::string& id, int i, bool of_idp) {
        return q.CreateUser(
            ctx, {.ID = id, .OrgID = org, .IdpID = of_idp ? std::optional<std::string>(idp) : std::nullopt,
                  .Issuer = of_idp ? "https://corp.example.test" : "", .Subject = id,
                  .Email = "u" + std::to_string(i) + "@example.test", .Name = "User " + std::to_string(i),
                  .Status = "active",
                  .IdpValues = of_idp ? (i % 10 == 0 ? R"(["eng","oncall","staff"])" : R"(["eng","staff"])") : "[]",
                  .OrgRole = i == 0 ? "owner" : "user", .OrgRoleSource = "local", .ScimExternalID = std::nullopt,
                  .ScimUserName = std::nullopt, .CreatedAt = now, .UpdatedAt = now});
      };
      KM_TRY(user(owner_id, 0, false));
      for (int i = 1; i <= 50; ++i) KM_TRY(user(bench::RandomId(rng), i, false));
      for (int i = 1; i <= kReconcileUsers; ++i) {
        const std::string id = bench::RandomId(rng);
        KM_TRY(user(id, 100 + i, true));
        KM_TRY(q.CreateMembership(ctx, {.ID = bench::RandomId(rng), .OrgID = org, .TeamID = team, .UserID = id,
                                        .TeamRoleID = std::nullopt, .Source = "local", .CreatedAt = now}));
      }
      return base::Ok();
    }));
    owner.Kind = authn::kKindUser;
    owner.OrgID = org;
    owner.Role = authz::kOwner;
    owner.UserID = owner_id;
  }
};

ReconcileEnv& TheReconcileEnv() {
  static ReconcileEnv env;
  return env;
}

void BM_CreateIdpTeamRole(benchmark::State& state) {
  ReconcileEnv& env = TheReconcileEnv();
  auto ctx = authn::With(base::Context::Background(), env.owner);
  int n = 0;
  std::size_t statements = 0;
  for (auto _ : state) {
    const std::string name = "eng " + std::to_string(n++);
    auto counter = std::make_shared<db::StatementCounter>();
    env.db->SetStatementObserver(counter);
    auto role = Check(env.svc->CreateTeamRole(ctx, env.owner, env.team,
                                              {.Name = name, .Source = "idp", .IdpID = env.idp, .IdpValue = "eng"}));
    env.db->SetStatementObserver(nullptr);
    statements = counter->Count();
    state.PauseTiming();
    std::int64_t members = 0;
    const std::vector<db::Value> args{role.ID};
    Check(env.db->Writer().QueryRowContext(ctx, "SELECT count(*) FROM team_memberships WHERE team_role_id = ?1", args,
                                           [&](const db::Row& r) -> base::Status {
                                             members = r.Int(0);
                                             return base::Ok();
                                           }));
    if (members != kReconcileUsers) state.SkipWithError("not every user of the provider became a member");
    Check(env.svc->DeleteTeamRole(ctx, env.owner, env.team, role.ID));
    state.ResumeTiming();
  }
  state.counters["users"] = kReconcileUsers;
  state.counters["statements_per_user"] = static_cast<double>(statements) / kReconcileUsers;
  state.counters["us_per_user"] =
      benchmark::Counter(static_cast<double>(kReconcileUsers) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CreateIdpTeamRole)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
