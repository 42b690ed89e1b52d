// The access lists through their handlers, split into the domain's part and
// the handler's own (conversion and JSON writing), on an organisation of
// 1,000 apps (each on its own device, with one port and one internal name)
// and 2,000 access rules (two users per app), 1,000 users in all:
//
//   ApiAccess/ListResources/<caller>/Domain    ListResources of the Service
//   ApiAccess/ListResources/<caller>/Convert   resourceJSON of that result
//                                              and the JSON text
//   ApiAccess/ListResources/<caller>/Handler   the handler: both, and the answer
//   ApiAccess/ListAccessRules/<part>           the same three for 2,000 rules,
//                                              as an admin
//   ApiAccess/GetResourceIcon                  one stored 4 KiB PNG, served
//
// <caller> is "member" (a user granted 2 of the apps: limited views) or
// "admin" (full views). The icon's figure over HTTP/2 keep-alive, with the
// pipeline and the network, comes from bench/api_access_h2load.sh.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "bench/seed_rows.h"
#include "internal/api/convert_access.h"
#include "internal/api/gen/json.h"
#include "internal/api/server.h"
#include "internal/core/core.h"
#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/domains.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/store/scopes.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::api {
namespace {

using bench::Check;

// Also the number of users and of devices: user i owns the device of app i. The seeding below
// writes two rules per app, hence 2,000.
constexpr int kApps = 1000;
const std::string kOrg = "0190a1b2-0000-7000-8000-00000000a001";

// Pads the number with zeros to twelve digits, so that the text keeps the form of a UUID: user 7
// ends in 000000000007. App ids need this form, as the icon benchmark parses one.
std::string UserID(int u) { return fmt::format("0190a1b2-0000-7000-8001-{:012}", u); }
std::string AppID(int i) { return fmt::format("0190a1b2-0000-7000-8002-{:012}", i); }

// The seeded organisation with the service and the handlers over it. The two principals are set
// before the constructor's body runs, so the body can already act as the admin; their user ids and
// roles have to match the rows written for users 7 and 0.
struct Env : bench::DomainFixture {
  base::Context ctx = base::Context::Background();
  std::shared_ptr<API> api;
  authn::Principal member = bench::UserPrincipal(kOrg, UserID(7), "user");
  authn::Principal admin = bench::UserPrincipal(kOrg, UserID(0), "admin");

  Env() : DomainFixture("km-api-access-bench") {
    InsertOrg(kOrg, "Access", "access");
    InsertDefaultOrgSettings(kOrg);
    // The whole seed goes through one Write. Rows follow the rows whose ids they carry: users
    // first, then for each app its device, the app, its port, its name and its rules. Keep that
    // order when adding a kind of row.
    Check(store->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(kOrg);
      for (int u = 0; u < kApps; ++u) {
        KM_TRY(q.CreateUser(ctx, {.ID = UserID(u), .OrgID = kOrg, .IdpID = std::nullopt, .Issuer = "",
                                  .Subject = UserID(u), .Email = fmt::format("u{}@example.test", u),
                                  .Name = fmt::format("User {}", u), .Status = "active", .IdpValues = "[]",
                                  .OrgRole = u == 0 ? "admin" : "user", .OrgRoleSource = "local",
                                  .ScimExternalID = std::nullopt, .ScimUserName = std::nullopt, .CreatedAt = 1,
                                  .UpdatedAt = 1}));
      }
      for (int i = 0; i < kApps; ++i) {
        const std::string dev = fmt::format("0190a1b2-0000-7000-8003-{:012}", i);
        auto d = bench::DeviceRow(dev, kOrg, fmt::format("host-{}", i), "stationary_user", i);
        d.OwnerUserID = UserID(i);
        // Both keys are built from the device's id, which keeps them distinct across the 1,000
        // devices.
        d.MachineKey = "mkey:" + dev;
        d.NodeKey = "nodekey:" + dev;
        KM_TRY(q.CreateDevice(ctx, d));
        const std::string app = AppID(i);
        KM_TRY(q.CreateResource(ctx, bench::AppRow(app, kOrg, fmt::format("app {:04}", i), dev)));
        KM_TRY(q.CreateResourcePort(ctx, {.ID = app + "-p", .OrgID = kOrg, .ResourceID = app, .Protocol = "tcp",
                                          .PortFrom = 443, .PortTo = 443, .Mode = "https", .Name = "web",
                                          .Scheme = "", .CreatedAt = 1}));
        KM_TRY(q.CreateDomain(ctx, {.ID = app + "-d", .OrgID = kOrg, .FQDN = fmt::format("app{}.internal", i),
                                    .Kind = "internal", .ResourceID = app, .ResourcePortID = std::nullopt,
                                    .InternalOnly = 0, .PublicPaths = "[]", .MaxSessionAgeS = std::nullopt,
                                    .InjectHeaders = 1, .ZoneID = std::nullopt, .VerificationStatus = std::nullopt,
                                    .CreatedAt = 1, .UpdatedAt = 1}));
        // Two users per app; user 7 holds the rules of apps 7 and 507.
        for (int k = 0; k < 2; ++k) {
          // Value-initialised, so that a field not set below holds its default and no leftover
          // bytes.
          sqlcgen::CreateAccessRuleParams r{};
          r.ID = fmt::format("{}-r{}", app, k);
          r.OrgID = kOrg;
          // For app 507 the second rule gives (507 + 500) % 1000 = 7, and for app 7 the first
          // gives 7. The shift of half the users gives an app two different users and a user
          // exactly two apps; with another kApps, the 500 needs another look.
          r.UserID = UserID((i + k * 500) % kApps);
          r.ResourceID = app;
          r.Path = "any";
          r.SshUsers = "[]";
          r.InternetMode = "optional";
          r.CreatedByType = "user";
          r.CreatedByID = UserID(0);
          // A different time for each rule, rising in the order of insertion: app 3 gets 6 and 7,
          // the last app 1998 and 1999.
          r.CreatedAt = i * 2 + k;
          r.UpdatedAt = 1;
          KM_TRY(q.CreateAccessRule(ctx, r));
        }
      }
      return base::Ok();
    }));
    api = Check(API::New(*svc, base::Logger()));
    // The length is explicit and covers just the signature. The rest is filler up to 4,096 bytes,
    // so this is no image that a decoder could read, and the seeding depends on the upload
    // accepting it.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.resize(4096, 'x');
    // App 1 is the one whose icon BM_GetResourceIcon asks for; the two have to name the same app.
    Check(svc->SetResourceIconImage(ctx, admin, AppID(1), png, "image/png"));
  }
};

// Built by whichever benchmark runs first, and shared by the later ones, which therefore must
// leave the data as it is. The callers fetch it ahead of their timed loop, which keeps the seeding
// out of the figures. It is not deleted, so references into it stay valid until the program ends.
Env& Shared() {
  static Env* env = new Env;
  return *env;
}

// Argument 0 selects the member and another value the admin. It reads the benchmark's first
// argument, so a benchmark registered without one must not call it.
const authn::Principal& AccessCaller(Env& env, benchmark::State& state) {
  return state.range(0) == 0 ? env.member : env.admin;
}
// Has to follow the same choice as AccessCaller, or the label names the wrong caller.
const char* CallerName(benchmark::State& state) { return state.range(0) == 0 ? "member" : "admin"; }

// The handler `op` for `p`, answered into a recorder.
template <class Op>
void Serve(benchmark::State& state, const authn::Principal& p, const std::string& target, Op op) {
  Env& env = Shared();
  // Calls the API's method directly, with no routing in front, so the time holds the handler's
  // work and not a server's pipeline.
  const http::Handler h = [&](http::ResponseWriter& w, http::Request& r) { return op(*env.api, w, r); };
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Request, context and recorder are made anew in each round, so that an answer starts from an
    // empty body; their cost is part of the measured time.
    http::Request r("GET", target);
    r.SetContext(authn::With(env.ctx, p));
    http::Recorder w;
    http::ServeRecorded(h, r, w);
    // An answer other than 200 marks the run as failed, with the body as its message, so that the
    // time of an error answer does not pass for a result.
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
    bytes = w.body().size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_ListResourcesDomain(benchmark::State& state) {
  Env& env = Shared();
  const authn::Principal& p = AccessCaller(env, state);
  // The result is a temporary, so freeing the views counts in the round as well as building them.
  for (auto _ : state) benchmark::DoNotOptimize(Check(env.svc->ListResources(env.ctx, p)));
  state.SetLabel(CallerName(state));
}
void BM_ListResourcesConvert(benchmark::State& state) {
  Env& env = Shared();
  // Fetched once ahead of the loop: the rounds convert the same views again and leave the service
  // out of the time.
  const auto views = Check(env.svc->ListResources(env.ctx, AccessCaller(env, state)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The list and the text start empty in each round, so their allocations are measured too.
    std::vector<apigen::Resource> out;
    out.reserve(views.size());
    for (const auto& v : views) out.push_back(resourceJSON(v));
    std::string text;
    apigen::AppendJson(text, out);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetLabel(CallerName(state));
}
void BM_ListResourcesHandler(benchmark::State& state) {
  Env& env = Shared();
  // The principal reaches the handler through the request's context, set in Serve; the lambda, not
  // the path, decides which method runs.
  Serve(state, AccessCaller(env, state), "/api/v1/org/resources",
        [](API& api, http::ResponseWriter& w, http::Request& r) { return api.ListResources(w, r); });
  state.SetLabel(CallerName(state));
}
// The argument ends the reported name: ApiAccess/ListResources/Domain/0 is the member's run and /1
// the admin's, which matters when filtering by name.
BENCHMARK(BM_ListResourcesDomain)->Name("ApiAccess/ListResources/Domain")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListResourcesConvert)->Name("ApiAccess/ListResources/Convert")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListResourcesHandler)->Name("ApiAccess/ListResources/Handler")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Takes the admin directly, as the rule benchmarks are registered without an argument.
void BM_ListAccessRulesDomain(benchmark::State& state) {
  Env& env = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(Check(env.svc->ListAccessRules(env.ctx, env.admin)));
}
void BM_ListAccessRulesConvert(benchmark::State& state) {
  Env& env = Shared();
  const auto rules = Check(env.svc->ListAccessRules(env.ctx, env.admin));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<apigen::AccessRule> out;
    out.reserve(rules.size());
    for (const auto& v : rules) out.push_back(ruleJSON(v));
    std::string text;
    apigen::AppendJson(text, out);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Shows how many rules the service returned, so that a changed seed is noticed beside the time
  // and the size.
  state.counters["rules"] = static_cast<double>(rules.size());
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
void BM_ListAccessRulesHandler(benchmark::State& state) {
  Env& env = Shared();
  Serve(state, env.admin, "/api/v1/org/access-rules",
        [](API& api, http::ResponseWriter& w, http::Request& r) { return api.ListAccessRules(w, r); });
}
BENCHMARK(BM_ListAccessRulesDomain)->Name("ApiAccess/ListAccessRules/Domain")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAccessRulesConvert)->Name("ApiAccess/ListAccessRules/Convert")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAccessRulesHandler)->Name("ApiAccess/ListAccessRules/Handler")->Unit(benchmark::kMillisecond);

void BM_GetResourceIcon(benchmark::State& state) {
  Env& env = Shared();
  // Parsed ahead of the timing and copied into the lambda, since the method takes the id as a
  // value of its own beside the path.
  base::Uuid id = Check(base::Uuid::Parse(AppID(1)));
  Serve(state, env.member, "/api/v1/org/resources/" + AppID(1) + "/icon",
        [id](API& api, http::ResponseWriter& w, http::Request& r) { return api.GetResourceIcon(w, r, id); });
}
BENCHMARK(BM_GetResourceIcon)->Name("ApiAccess/GetResourceIcon")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestramar::api

BENCHMARK_MAIN();
