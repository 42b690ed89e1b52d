// Resource views and SVG screening. The listing runs for a user of an
// organisation of 1,000 apps, 2,000 access rules, 500 teams and 5,000 users
// (every user in one team, every app with a rule for a team and one for a
// user, and a public name), and a second organisation of 5 apps shows that
// the listing runs the same statements whatever its size. The screening
// reads a 256 KiB SVG of plain shapes.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/domain_fixture.h"
#include "bench/seed_rows.h"
#include "internal/core/core.h"
#include "internal/core/resources.h"
#include "internal/core/svg.h"
#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/domains.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using bench::AppRow;
using bench::Check;
using bench::DeviceRow;

// Seeds two organisations of the same shape and different size, times ListResources for one user
// of the larger, and separately times safeSVG on a generated document. Seed derives its ids from a
// slug and an index, so the benchmarks can name a user such as big-user-7 without looking it up.
// After the timed loop the listing runs once more for each organisation under the fixture's
// statement counter, and both counts are reported beside the time.
const std::string kBig = "0190a1b2-0000-7000-8000-000000000021";
const std::string kSmall = "0190a1b2-0000-7000-8000-000000000022";

struct ResourcesEnv : bench::DomainFixture {
  base::Context ctx = base::Context::Background();

  // The slug starts the ids of users, teams, devices and apps, so it has to differ between
  // organisations. With apps to create, users and teams must both be above zero, because the rows
  // are spread with remainders.
  void Seed(const std::string& org, const std::string& slug, int resources, int users, int teams) {
    InsertOrg(org, slug, slug);
    InsertDefaultOrgSettings(org);
    // The whole organisation is written in one transaction. The first failing KM_TRY ends the
    // lambda with its error, which Check then receives.
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(org);
      const auto user = [&](int u) { return slug + "-user-" + std::to_string(u); };
      const auto team = [&](int t) { return slug + "-team-" + std::to_string(t); };
      for (int u = 0; u < users; ++u) {
        KM_TRY(q.CreateUser(ctx, {.ID = user(u), .OrgID = org, .IdpID = std::nullopt, .Issuer = "",
                                  .Subject = user(u), .Email = user(u) + "@example.test", .Name = user(u),
                                  .Status = "active", .IdpValues = "[]", .OrgRole = "user",
                                  .OrgRoleSource = "local", .ScimExternalID = std::nullopt,
                                  .ScimUserName = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1}));
      }
      for (int t = 0; t < teams; ++t) {
        KM_TRY(q.CreateTeam(ctx, {.ID = team(t), .OrgID = org, .Name = team(t), .Description = "", .CreatedAt = 1,
                                  .UpdatedAt = 1}));
      }
      for (int u = 0; u < users; ++u) {
        // Spreads the users evenly: 5,000 users over 500 teams makes ten members each, and 10 over
        // 2 makes five. User 7 lands in team 7 of the big organisation and in team 1 of the small
        // one.
        KM_TRY(q.CreateMembership(ctx, {.ID = slug + "-m-" + std::to_string(u), .OrgID = org,
                                        .TeamID = team(u % teams), .UserID = user(u), .TeamRoleID = std::nullopt,
                                        .Source = "local", .CreatedAt = 1}));
      }
      for (int i = 0; i < resources; ++i) {
        const std::string dev = slug + "-dev-" + std::to_string(i);
        auto d = DeviceRow(dev, org, "device-" + std::to_string(i), "stationary_user", i);
        d.OwnerUserID = user(i % users);
        // Both organisations count their devices from 0, so the slug is what keeps the machine and
        // node keys of device 0 in one apart from those in the other.
        d.MachineKey = slug + "-mkey:" + std::to_string(i);
        d.NodeKey = slug + "-nodekey:" + std::to_string(i);
        KM_TRY(q.CreateDevice(ctx, d));
        const std::string res = slug + "-app-" + std::to_string(i);
        KM_TRY(q.CreateResource(ctx, AppRow(res, org, "app " + std::to_string(i), dev)));
        KM_TRY(q.CreateResourcePort(ctx, {.ID = res + "-p", .OrgID = org, .ResourceID = res, .Protocol = "tcp",
                                          .PortFrom = 443, .PortTo = 443, .Mode = "https", .Name = "",
                                          .Scheme = "", .CreatedAt = 1}));
        KM_TRY(q.CreateDomain(ctx, {.ID = res + "-d", .OrgID = org, .FQDN = res + ".internal", .Kind = "internal",
                                    .ResourceID = res, .ResourcePortID = std::nullopt, .InternalOnly = 0,
                                    .PublicPaths = "[]", .MaxSessionAgeS = std::nullopt, .InjectHeaders = 1,
                                    .ZoneID = std::nullopt, .VerificationStatus = std::nullopt, .CreatedAt = 1,
                                    .UpdatedAt = 1}));
        // Rule 0 names a team and rule 1 a user, and the other field stays unset. For big-user-7
        // the team rules of apps 7 and 507 apply, since both leave 7 when divided by 500, and the
        // user rule of app 1, since 1 * 7 = 7.
        for (int k = 0; k < 2; ++k) {
          sqlcgen::CreateAccessRuleParams r{};
          r.ID = res + "-r" + std::to_string(k);
          r.OrgID = org;
          if (k == 0) r.TeamID = team(i % teams);
          else r.UserID = user((i * 7) % users);
          r.ResourceID = res;
          r.Path = "any";
          r.ValidFrom = 0;
          r.SshUsers = "[]";
          r.InternetMode = "optional";
          r.CreatedByType = "user";
          r.CreatedByID = user(0);
          // Gives each rule of the organisation its own creation time: app 3 gets 6 and 7.
          r.CreatedAt = i * 2 + k;
          r.UpdatedAt = 1;
          KM_TRY(q.CreateAccessRule(ctx, r));
        }
      }
      return base::Ok();
    }));
  }

  ResourcesEnv() : DomainFixture("km-resources-bench") {
    Seed(kBig, "big", 1000, 5000, 500);
    Seed(kSmall, "small", 5, 10, 2);
  }
};

ResourcesEnv& SharedResourcesEnv() {
  static ResourcesEnv env;
  return env;
}

// Runs one listing inside the fixture's counter. The slug has to be the one org was seeded with,
// and both organisations have a user 7.
std::size_t ListingStatements(ResourcesEnv& env, const std::string& org, const std::string& slug) {
  const auto p = bench::UserPrincipal(org, slug + "-user-7", "user");
  return env.Statements([&] { Check(env.svc->ListResources(env.ctx, p)); });
}

void BM_ListResourcesUser(benchmark::State& state) {
  ResourcesEnv& env = SharedResourcesEnv();
  const auto p = bench::UserPrincipal(kBig, "big-user-7", "user");
  std::size_t listed = 0, granted = 0;
  for (auto _ : state) {
    auto views = Check(env.svc->ListResources(env.ctx, p));
    listed = views.size();
    // Reset in each iteration, so the counter shows the grants of one listing and not their sum
    // over the run.
    granted = 0;
    for (const auto& v : views) granted += v.MyAccess == "granted" ? 1 : 0;
    benchmark::DoNotOptimize(views);
  }
  state.counters["resources"] = static_cast<double>(listed);
  state.counters["granted"] = static_cast<double>(granted);
  // Counted after the loop, so these two extra listings do not add to the measured time.
  state.counters["statements"] = static_cast<double>(ListingStatements(env, kBig, "big"));
  state.counters["statements_5_apps"] = static_cast<double>(ListingStatements(env, kSmall, "small"));
}
BENCHMARK(BM_ListResourcesUser)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A 256 KiB SVG of plain shapes with attributes and a style element.
std::string BigSVG() {
  std::string svg = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">)"
                    "<style>circle { fill: #336699; stroke: none }</style>";
  // The size ends the loop, not i. It stops once the text reaches 262,144 - 200 = 261,944 bytes. A
  // group takes well under 200 bytes, so the last group and the closing tag still fit below 256
  // KiB.
  for (int i = 0; svg.size() < 256 * 1024 - 200; ++i) {
    // Ids keep counting while the remainders hold the coordinates inside the 100 by 100 view box:
    // i = 137 gives id g137, cx 37 and cy 26.
    svg += "<g id=\"g" + std::to_string(i) + "\"><circle cx=\"" + std::to_string(i % 100) + "\" cy=\"" +
           std::to_string(i % 37) + "\" r=\"3\" fill-opacity=\"0.5\"/><use href=\"#g0\"/></g>";
  }
  return svg + "</svg>";
}

void BM_SafeSVG(benchmark::State& state) {
  const std::string svg = BigSVG();
  for (auto _ : state) {
    // A refusal counts as an error, because a check that stops early would not have read the whole
    // document and the byte rate would mean nothing.
    if (!safeSVG(svg)) state.SkipWithError("the benchmark's SVG was refused");
  }
  // The size is unsigned and the counter signed, so both factors are converted before they are
  // multiplied.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(svg.size()));
}
BENCHMARK(BM_SafeSVG)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
