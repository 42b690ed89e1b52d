// The completion write of an upstream sign-in (the code exchange excluded):
// the user found and its sign-in recorded, role and memberships reconciled
// with the provider's values, the web session created and audited, in one
// transaction. For a returning user whose 20 values each hold a team role
// sourced from the provider, for a user created just in time, and 1,000
// just-in-time sign-ins in a row.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "bench/random_ids.h"
#include "internal/core/core.h"
#include "internal/core/idp_client.h"
#include "internal/core/idps.h"
#include "internal/core/login_upstream.h"
#include "internal/core/teams.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using bench::Check;

constexpr int kTeamRoles = 20;

struct UpstreamLoginEnv : bench::DomainFixture {
  sqlcgen::Org org;
  sqlcgen::Idp idp;
  std::vector<std::string> values;
  std::mt19937_64 rng{51};

  UpstreamLoginEnv() : DomainFixture("km-upstream-login-bench") {
    auto ctx = base::Context::Background();
    const std::string org_id = bench::RandomId(rng);
    InsertOrg(org_id, "Bench", "bench");
    InsertDefaultOrgSettings(org_id);
    org = Check(store->Instance().GetOrg(ctx, org_id));
    const authn::Principal owner = bench::UserPrincipal(org_id, "owner", "owner", "Owner");
    IdpInput in;
    in.Name = "Corp";
    in.Preset = "generic";
    in.Issuer = "https://sso.corp.example.test";
    in.ClientID = "client";
    in.RolesClaimFormat = "string_array";
    in.RolesClaimPath = "groups";
    in.Enabled = true;
    in.RoleMappings = {{"v0", "admin"}};
    idp = Check(svc->CreateIdp(ctx, owner, in)).Idp;
    for (int i = 0; i < kTeamRoles; ++i) {
      const std::string value = "v" + std::to_string(i);
      values.push_back(value);
      const auto team = Check(svc->CreateTeam(ctx, owner, "team " + value, ""));
      Check(svc->CreateTeamRole(ctx, owner, team.ID,
                                {.Name = "from " + value, .Source = "idp", .IdpID = idp.ID, .IdpValue = value}));
    }
    std::sort(values.begin(), values.end());
  }

  idp::Identity Identity(const std::string& subject) const {
    idp::Identity id;
    id.Issuer = idp.Issuer;
    id.Subject = subject;
    id.Email = subject + "@corp.example.test";
    id.EmailVerified = true;
    id.Name = "User " + subject;
    id.Values = values;
    id.AMR = {"pwd", "mfa"};
    id.RefreshToken = "refresh-" + subject;
    return id;
  }

  // One completion write of a plain sign-in.
  void Complete(const idp::Identity& identity) {
    sqlcgen::LoginState ls;
    ls.OrgID = org.ID;
    ls.IdpID = idp.ID;
    ls.Purpose = std::string(kPurposeLogin);
    LoginResult result;
    std::optional<sqlcgen::User> inactive;
    Check(store->Write(base::Context::Background(), [&](store::Tx& tx) -> base::Status {
      return svc->completeUpstream(base::Context::Background(), tx, ls, org, idp, identity, "198.51.100.7",
                                   "bench", result, inactive);
    }));
    if (result.SessionToken.empty()) std::abort();
  }
};

UpstreamLoginEnv& env() {
  static UpstreamLoginEnv* e = new UpstreamLoginEnv();
  return *e;
}

void BM_CompletionReturningUser(benchmark::State& state) {
  UpstreamLoginEnv& e = env();
  const idp::Identity id = e.Identity("returning");
  e.Complete(id);  // created, with its 20 memberships
  for (auto _ : state) e.Complete(id);
  state.SetLabel("20 team roles from the provider, unchanged");
}
BENCHMARK(BM_CompletionReturningUser)->Unit(benchmark::kMillisecond);

void BM_CompletionNewUser(benchmark::State& state) {
  UpstreamLoginEnv& e = env();
  for (auto _ : state) {
    state.PauseTiming();
    const idp::Identity id = e.Identity(bench::RandomId(e.rng));
    state.ResumeTiming();
    e.Complete(id);
  }
  state.SetLabel("created just in time with 20 memberships");
}
BENCHMARK(BM_CompletionNewUser)->Unit(benchmark::kMillisecond);

void BM_ThousandJITSignIns(benchmark::State& state) {
  UpstreamLoginEnv& e = env();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<idp::Identity> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back(e.Identity(bench::RandomId(e.rng)));
    state.ResumeTiming();
    for (const auto& id : ids) e.Complete(id);
  }
}
BENCHMARK(BM_ThousandJITSignIns)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
