// Access rules and the access explanation in an organisation of 5,000
// users (three owners who may approve, everyone else a plain user), 100
// teams, 50 apps on servers of 10 networks and 2,000 rules, 200 of them
// pending approval on all 50 apps: the listing an owner opens in the
// console (every pending rule carries its approvers), and the explanation
// of one user whose rule names a device check and who has three devices
// that reported their posture.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "bench/seed_rows.h"
#include "internal/core/access_explain.h"
#include "internal/core/access_rules.h"
#include "internal/core/core.h"
#include "internal/core/device_live.h"
#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/device_checks.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using bench::AppRow;
using bench::Check;
using bench::DeviceRow;

// Fills one organisation's tables directly through the store's queries, then times two service
// calls that read it, ListAccessRules and CheckAccess. Both benchmarks share a single Env, built
// on first use, and act as the same owner. Its constructor writes all rows through one transaction
// handle, parents before the rows that name them, and afterwards reports the laptops' live state
// through the service. After its timed loop each benchmark checks the last result against the
// seeded numbers, so a change to a constant or a seeding rule must keep those checks true. The
// statement counters come from one extra call outside the timing.
constexpr int kUsers = 5000;
constexpr int kOwners = 3;
constexpr int kTeams = 100;
constexpr int kNetworks = 10;
constexpr int kApps = 50;
constexpr int kRules = 2000;
constexpr int kPending = 200;
const std::string kOrg = "0190a1b2-0000-7000-8000-0000000000a1";
const std::string kCheck = "check-managed";
// The user the explanation is about, and the app.
const std::string kExplained = "u-4321";
// Both values must be IDs that UserID and AppID produce, with indexes below kUsers and kApps. No
// rule of the big loop gives u-4321 this app: no j below kRules yields 4321 from (j * 7) % kUsers,
// and the rules of its team, team-21, fall on app-21. Only "rule-explained" connects the two.
const std::string kExplainedApp = "app-7";

std::string UserID(int u) { return "u-" + std::to_string(u); }
std::string TeamID(int t) { return "team-" + std::to_string(t); }
std::string AppID(int a) { return "app-" + std::to_string(a); }

struct Env : bench::DomainFixture {
  base::Context ctx = base::Context::Background();

  Env() : DomainFixture("km-access-rules-bench") {
    InsertOrg(kOrg, "acme", "acme");
    InsertDefaultOrgSettings(kOrg);
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(kOrg);
      for (int u = 0; u < kUsers; ++u) {
        const std::string id = UserID(u);
        // u-0 to u-2 become owners. BM_ListAccessRules expects exactly these kOwners people as
        // approvers of a pending rule, and Owner() signs in as the first of them.
        KM_TRY(q.CreateUser(ctx, {.ID = id,
                                  .OrgID = kOrg,
                                  .IdpID = std::nullopt,
                                  .Issuer = "",
                                  .Subject = id,
                                  .Email = id + "@example.test",
                                  .Name = "User " + std::to_string(u),
                                  .Status = "active",
                                  .IdpValues = "[]",
                                  .OrgRole = u < kOwners ? "owner" : "user",
                                  .OrgRoleSource = "local",
                                  .ScimExternalID = std::nullopt,
                                  .ScimUserName = std::nullopt,
                                  .CreatedAt = 1,
                                  .UpdatedAt = 1}));
      }
      for (int t = 0; t < kTeams; ++t) {
        KM_TRY(q.CreateTeam(ctx, {.ID = TeamID(t),
                                  .OrgID = kOrg,
                                  .Name = "Team " + std::to_string(t),
                                  .Description = "",
                                  .CreatedAt = 1,
                                  .UpdatedAt = 1}));
      }
      for (int u = 0; u < kUsers; ++u) {
        // The remainder spreads users evenly, 50 to a team; u-4321 lands in team-21.
        KM_TRY(q.CreateMembership(ctx, {.ID = "m-" + std::to_string(u),
                                        .OrgID = kOrg,
                                        .TeamID = TeamID(u % kTeams),
                                        .UserID = UserID(u),
                                        .TeamRoleID = std::nullopt,
                                        .Source = "local",
                                        .CreatedAt = 1}));
      }
      for (int n = 0; n < kNetworks; ++n) {
        KM_TRY(q.CreateNetwork(ctx, {.ID = "net-" + std::to_string(n),
                                     .OrgID = kOrg,
                                     .Name = "Network " + std::to_string(n),
                                     .Description = "",
                                     .CreatedAt = 1,
                                     .UpdatedAt = 1}));
      }
      // The laptops reported at the end of the constructor are chosen against these limits: agent
      // 1.2, Linux 6.0, disk encryption and screen lock. Changing a limit can change which laptop
      // passes.
      KM_TRY(q.CreateDeviceCheck(ctx, {.ID = kCheck,
                                       .OrgID = kOrg,
                                       .Name = "managed",
                                       .Description = "",
                                       .MinAgentVersion = "1.2",
                                       .OSRequirements = R"([{"os":"linux","minVersion":"6.0"}])",
                                       .RequireDiskEncryption = 1,
                                       .RequireScreenLock = 1,
                                       .ForbidRoot = 0,
                                       .CreatedAt = 1,
                                       .UpdatedAt = 1}));
      // Runs on across servers and laptops, so each DeviceRow gets its own index: 0 to 49 for the
      // servers, 50 to 52 for the laptops.
      int next_device = 0;
      // Callers set either the network (servers) or the owner (laptops) and pass nullopt for the
      // other.
      const auto device = [&](const std::string& id, const std::string& kind,
                              std::optional<std::string> owner, std::optional<std::string> network) {
        const int i = next_device++;
        auto d = DeviceRow(id, kOrg, id, kind, i);
        d.OwnerUserID = std::move(owner);
        d.NetworkID = std::move(network);
        return q.CreateDevice(ctx, d);
      };
      for (int a = 0; a < kApps; ++a) {
        const std::string host = "server-" + std::to_string(a);
        // The server's device row goes in first because the app created next names it as host.
        // With a % kNetworks each network holds five apps: net-7 has servers 7, 17, 27, 37 and 47.
        KM_TRY(device(host, "stationary_network", std::nullopt, "net-" + std::to_string(a % kNetworks)));
        KM_TRY(q.CreateResource(ctx, AppRow(AppID(a), kOrg, "app " + std::to_string(a), host)));
        // The "-https" suffix is rebuilt by the rule loop to refer to this port, so both places
        // must agree.
        KM_TRY(q.CreateResourcePort(ctx, {.ID = AppID(a) + "-https",
                                          .OrgID = kOrg,
                                          .ResourceID = AppID(a),
                                          .Protocol = "tcp",
                                          .PortFrom = 443,
                                          .PortTo = 443,
                                          .Mode = "https",
                                          .Name = "",
                                          .Scheme = "",
                                          .CreatedAt = 1}));
      }
      // Rules: the first 200 pending (four per app), then a mix of users and
      // teams, every fourth narrowed to the HTTPS port, every tenth with the
      // device check, some scheduled or expired.
      for (int j = 0; j < kRules; ++j) {
        sqlcgen::CreateAccessRuleParams r{};
        r.ID = "rule-" + std::to_string(j);
        r.OrgID = kOrg;
        // Every third rule goes to a team, the others to single users. As 7 shares no factor with
        // 5,000, no user gets two of these rules: j = 1000 gives u-2000.
        if (j % 3 == 0)
          r.TeamID = TeamID(j % kTeams);
        else
          r.UserID = UserID((j * 7) % kUsers);
        r.ResourceID = AppID(j % kApps);
        r.Path = "any";
        r.ValidFrom = 0;
        // The two time windows start only after the pending block, so pending rules stay free of
        // them. Since kApps is also 50, all 36 ended rules fall on app-49 and all 36 future ones
        // on app-48.
        if (j >= kPending && j % 50 == 49) r.ValidUntil = 1;
        if (j >= kPending && j % 50 == 48) r.ValidFrom = 4'000'000'000'000;
        if (j % 10 == 5) r.DeviceCheckID = kCheck;
        // Pending means approval required with ApprovedBy still empty. Rule 200 also requires
        // approval but already names "User 0", so it doesn't add to the pending count.
        r.ApprovalRequired = j < kPending || j % 5 == 0 ? 1 : 0;
        r.ApprovedBy = j < kPending ? "" : "User 0";
        r.SshUsers = "[]";
        r.InternetMode = "optional";
        r.CreatedByType = "service_account";
        r.CreatedByID = "sa-ops";
        r.CreatedAt = j + 1;
        r.UpdatedAt = j + 1;
        KM_TRY(q.CreateAccessRule(ctx, r));
        // The port row names the rule, so it follows the rule's insert, and it uses the same j %
        // kApps so that the port belongs to the rule's own app.
        if (j % 4 == 0) {
          KM_TRY(q.AddAccessRulePort(
              ctx, {.OrgID = kOrg, .AccessRuleID = r.ID, .ResourcePortID = AppID(j % kApps) + "-https"}));
        }
      }
      // The explained user: a rule with the device check on its app, and
      // three devices, of which only the last meets the check.
      sqlcgen::CreateAccessRuleParams r{};
      // ApprovalRequired stays at zero, so this rule raises the listing to kRules + 1 without
      // changing the number pending.
      r.ID = "rule-explained";
      r.OrgID = kOrg;
      r.UserID = kExplained;
      r.ResourceID = kExplainedApp;
      r.Path = "any";
      r.DeviceCheckID = kCheck;
      r.SshUsers = "[]";
      r.InternetMode = "optional";
      r.CreatedByType = "service_account";
      r.CreatedByID = "sa-ops";
      r.CreatedAt = kRules + 1;
      r.UpdatedAt = kRules + 1;
      KM_TRY(q.CreateAccessRule(ctx, r));
      for (int d = 0; d < 3; ++d) {
        KM_TRY(device("laptop-" + std::to_string(d), "stationary_user", kExplained, std::nullopt));
      }
      return base::Ok();
    }));
    for (int d = 0; d < 3; ++d) {
      controlproto::Hostinfo h;
      h.hostname = "laptop-" + std::to_string(d);
      h.os = "linux";
      // Each of the first two laptops misses one limit: laptop-0 has system 5.15, below 6.0, and
      // laptop-1 has agent 1.1.0, below 1.2. Laptop-2, with 6.1 and 1.4.0, meets both.
      h.osVersion = d == 0 ? "5.15" : "6.1";
      h.agentVersion = d == 1 ? "1.1.0" : "1.4.0";
      h.posture = controlproto::Posture{.diskEncryption = true, .screenLock = true, .rooted = false};
      DeviceLive live;
      live.Hostinfo = std::move(h);
      live.DiscoKey = "discokey:" + std::string(64, static_cast<char>('a' + d));
      Check(svc->UpdateDeviceLive(ctx, kOrg, "laptop-" + std::to_string(d), live));
    }
  }
};

// The function-local static seeds once, however often the library reruns a benchmark to settle its
// iteration count. Both benchmarks call it before their loop, which keeps the seeding out of the
// timing.
Env& Shared() {
  static Env env;
  return env;
}

authn::Principal Owner() { return bench::UserPrincipal(kOrg, UserID(0), "owner", "User 0"); }

void BM_ListAccessRules(benchmark::State& state) {
  Env& env = Shared();
  const authn::Principal p = Owner();
  std::size_t listed = 0, pending = 0, approvers = 0;
  for (auto _ : state) {
    auto rules = Check(env.svc->ListAccessRules(env.ctx, p));
    listed = rules.size();
    // Reset on each pass, so the check after the loop sees the counts of one listing and not a
    // sum. This scan is part of the measured time.
    pending = 0;
    approvers = 0;
    for (const auto& r : rules) {
      if (r.Status != "pending_approval") continue;
      ++pending;
      // Keeps the approver count of the last pending rule only; the check below therefore samples
      // one rule.
      approvers = r.Approvers.size();
    }
    benchmark::DoNotOptimize(rules);
  }
  if (listed != kRules + 1 || pending != kPending || approvers != kOwners) {
    state.SkipWithError("unexpected listing");
    return;
  }
  state.counters["rules"] = static_cast<double>(listed);
  state.counters["pending"] = static_cast<double>(pending);
  state.counters["statements"] =
      static_cast<double>(env.Statements([&] { Check(env.svc->ListAccessRules(env.ctx, p)); }));
}
BENCHMARK(BM_ListAccessRules)->Unit(benchmark::kMillisecond);

void BM_CheckAccess(benchmark::State& state) {
  Env& env = Shared();
  const authn::Principal p = Owner();
  // Declared outside the loop so that the last explanation is still there to check.
  std::vector<AccessCheck> steps;
  for (auto _ : state) {
    steps = Check(env.svc->CheckAccess(env.ctx, p, kExplainedApp, kExplained));
    benchmark::DoNotOptimize(steps);
  }
  // account, rule, device, device_check (met by the third laptop), available.
  if (steps.size() != 5 || steps[3].Key != "device_check" || !steps[3].OK) {
    state.SkipWithError("unexpected explanation");
    return;
  }
  state.counters["statements"] = static_cast<double>(
      env.Statements([&] { Check(env.svc->CheckAccess(env.ctx, p, kExplainedApp, kExplained)); }));
}
BENCHMARK(BM_CheckAccess)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
