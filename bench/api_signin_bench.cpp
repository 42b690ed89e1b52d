// The sign-in pages before anyone is signed in, and the entry hand-off, on
// a real database through their handlers in one thread (the HTTP/2 figures
// beside /healthz of the running server are in api_h2load.sh):
//
//   ApiSignin/GetMeta           GET /api/v1/public/meta, through the pipeline
//   ApiSignin/GetPublicOrg      GET /api/v1/public/orgs/{slug}
//   ApiSignin/GetLoginOptions   GET /api/v1/public/login/options, 20
//                               organisations of which one is active
//   ApiSignin/AuthEntry         GET /auth/entry of a permitted user: the
//                               domain, its organisation, one session read,
//                               the access answer and one code write

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "bench/domain_fixture.h"
#include "internal/api/cookies.h"
#include "internal/api/server.h"
#include "internal/db/sqlcgen/domains.h"
#include "internal/db/sqlcgen/queries.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/tokens.h"
#include "internal/server/auth_entry.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::bench {
namespace {

constexpr const char* kOrg = "org-bench";
constexpr const char* kUser = "user-bench";

struct SigninEnv {
  DomainFixture f{"km-signin-bench-"};
  std::shared_ptr<api::API> api;
  http::Handler rest;
  http::Handler entry;
  server::EntryAccess admit = [](const base::Context&, const std::string&, const std::string&,
                                 const std::string&) -> base::Result<bool> { return true; };
  std::string session;

  SigninEnv() {
    const auto ctx = base::Context::Background();
    f.InsertOrg(kOrg, "Bench Org", "bench");
    f.InsertDefaultOrgSettings(kOrg);
    for (int i = 0; i < 19; ++i) {
      const std::string id = fmt::format("org-{}", i);
      f.InsertOrg(id, id, fmt::format("other-{}", i));
      f.Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {id});
    }
    const sqlcgen::Queries q(f.db->Writer());
    Check(q.CreateUser(ctx, {.ID = kUser, .OrgID = kOrg, .IdpID = std::nullopt, .Issuer = "", .Subject = kUser,
                             .Email = "user@bench.test", .Name = "User", .Status = "active", .IdpValues = "[]",
                             .OrgRole = "user", .OrgRoleSource = "local", .CreatedAt = 1, .UpdatedAt = 1}));
    const secrets::Token token = secrets::NewToken("ses");
    const std::int64_t now = base::UnixMillis(f.store->Now());
    Check(q.CreateUserSession(ctx, {.ID = token.id, .OrgID = kOrg, .UserID = kUser, .SupportAccessID = std::nullopt,
                                    .TokenHash = secrets::HashSecret(token.secret), .IP = "192.0.2.10",
                                    .UserAgent = "bench", .CreatedAt = now, .LastSeenAt = now,
                                    .ExpiresAt = now + 86'400'000, .AuthTime = now, .Amr = "[\"pwd\"]"}));
    session = token.Text();
    // The domain's app is not needed by the hand-off: its row alone.
    f.Exec("PRAGMA foreign_keys = OFF", {});
    Check(q.CreateDomain(ctx, {.ID = "dom-bench", .OrgID = kOrg, .FQDN = "app.example.com", .Kind = "external",
                               .ResourceID = "app-bench", .ResourcePortID = std::nullopt, .InternalOnly = 0,
                               .PublicPaths = "[]", .MaxSessionAgeS = std::nullopt, .InjectHeaders = 1,
                               .ZoneID = std::nullopt, .VerificationStatus = "verified", .CreatedAt = 1,
                               .UpdatedAt = 1}));
    f.Exec("PRAGMA foreign_keys = ON", {});
    api = Check(api::API::New(*f.svc, base::Logger()));
    rest = api->Handler();
    entry = server::authEntry(*f.svc, &admit, base::Logger());
  }
};

SigninEnv& Env() {
  static SigninEnv env;
  return env;
}

void Serve(benchmark::State& state, const http::Handler& h, const std::string& target, int want,
           const std::string& cookie = "") {
  std::int64_t wrong = 0;
  for (auto _ : state) {
    http::Headers headers;
    if (!cookie.empty()) headers.Add("Cookie", cookie);
    http::Request r("GET", target, std::move(headers), "");
    r.SetRemoteAddr("192.0.2.44:5100");
    http::Recorder w;
    http::ServeRecorded(h, r, w);
    if (w.status() != want) ++wrong;
    benchmark::DoNotOptimize(w.body().data());
  }
  if (wrong != 0) state.SkipWithError(fmt::format("{} answers were not {}", wrong, want).c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_GetMeta(benchmark::State& state) { Serve(state, Env().rest, "/api/v1/public/meta", 200); }
void BM_GetPublicOrg(benchmark::State& state) { Serve(state, Env().rest, "/api/v1/public/orgs/bench", 200); }
void BM_GetLoginOptions(benchmark::State& state) { Serve(state, Env().rest, "/api/v1/public/login/options", 200); }
void BM_AuthEntry(benchmark::State& state) {
  Serve(state, Env().entry, "/auth/entry?domain=app.example.com&state=abcdefghijklmnop_-12", 303,
        fmt::format("{}={}", api::kSessionCookie, Env().session));
}

BENCHMARK(BM_GetMeta)->Name("ApiSignin/GetMeta")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GetPublicOrg)->Name("ApiSignin/GetPublicOrg")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GetLoginOptions)->Name("ApiSignin/GetLoginOptions")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_AuthEntry)->Name("ApiSignin/AuthEntry")->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace kestramar::bench

BENCHMARK_MAIN();
