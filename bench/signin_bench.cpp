// The sign-in foundations on their hot paths: resolving an organisation web
// session, a personal access token and a superadmin's "full" session among
// 10,000 of each (the REST pipeline does one per request), on one thread
// and on eight, with the last-seen times fresh so that no touch is due; the rate limiter's two
// decisions on an instance holding 50,000 live keys, and the sweep that
// runs when an instance passes its bound; loading a sign-in ceremony; and
// the local sign-in's password checks, TOTP check and finishing write.

#include <benchmark/benchmark.h>
#include <liboath/oath.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/domain_fixture.h"
#include "internal/core/admin_sessions.h"
#include "internal/core/browser.h"
#include "internal/core/ceremony.h"
#include "internal/core/errors.h"
#include "internal/core/login.h"
#include "internal/core/service_options.h"
#include "internal/core/totp.h"
#include "internal/core/core.h"
#include "internal/core/limiter.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/credentials.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/queries.h"
#include "internal/db/sqlcgen/superadmins.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/password.h"
#include "internal/secrets/tokens.h"

namespace kestramar::core {
namespace {

using bench::Check;

constexpr int kCredentials = 10'000;
constexpr std::int64_t kFarFuture = 9'000'000'000'000;  // Unix ms: no touch is ever due

// The id of a new organisation made by a superadmin (the instance row made
// first when missing).
std::string NewOrg(Service& svc, std::string_view name, std::string_view slug) {
  auto ctx = base::Context::Background();
  Check(svc.EnsureInstance(ctx));
  authn::Principal root;
  root.Kind = "superadmin";
  root.SuperadminID = "root";
  return Check(svc.CreateOrg(ctx, root, name, slug)).ID;
}

struct SigninEnv : bench::DomainFixture {
  std::string org, session_token, pat_token, admin_token, ceremony_id;

  SigninEnv() : DomainFixture("km-signin-bench") {
    auto ctx = base::Context::Background();
    org = NewOrg(*svc, "Bench", "bench");
    Exec("INSERT INTO users (id, org_id, issuer, subject, email, name, status, org_role, created_at, updated_at) "
         "VALUES ('u-1', ?1, '', 'u-1', 'u1@example.test', 'U', 'active', 'user', 1, 1)",
         {org});
    // The other credentials, so that the lookups are those of a full table.
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
         "INSERT INTO user_sessions (id, org_id, user_id, token_hash, created_at, last_seen_at, expires_at) "
         "SELECT printf('00000000-0000-7000-8000-%012d', i), ?1, 'u-1', randomblob(32), 1, ?3, ?3 FROM n",
         {org, kCredentials - 1, kFarFuture});
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
         "INSERT INTO access_tokens (id, org_id, user_id, name, expires_at, token_hash, created_at, last_used_at) "
         "SELECT printf('00000000-0000-7000-8000-%012d', i), ?1, 'u-1', 'cli', ?3, randomblob(32), 1, ?3 FROM n",
         {org, kCredentials - 1, kFarFuture});
    sqlcgen::Queries q(db->Writer());
    const secrets::Token ses = secrets::NewToken("ses");
    Check(q.CreateUserSession(ctx, {.ID = ses.id, .OrgID = org, .UserID = std::string("u-1"),
                                    .SupportAccessID = std::nullopt, .TokenHash = secrets::HashSecret(ses.secret),
                                    .IP = "", .UserAgent = "", .CreatedAt = 1, .LastSeenAt = kFarFuture,
                                    .ExpiresAt = kFarFuture, .AuthTime = 1, .Amr = "[\"pwd\"]"}));
    session_token = ses.Text();
    const secrets::Token pat = secrets::NewToken("pat");
    Check(q.CreateAccessToken(ctx, {.ID = pat.id, .OrgID = org, .UserID = "u-1", .Name = "cli",
                                    .ExpiresAt = kFarFuture, .TokenHash = secrets::HashSecret(pat.secret),
                                    .CreatedAt = 1}));
    Exec("UPDATE access_tokens SET last_used_at = ?1 WHERE id = ?2", {kFarFuture, pat.id});
    pat_token = pat.Text();

    // Superadmin sessions in stage "full", created now (well inside the
    // 24 hours of a session).
    const std::int64_t now = base::UnixMillis(store::SystemNow());
    Check(q.CreateSuperadmin(ctx, {.ID = "root", .Username = "root", .PasswordHash = "$argon2id$unused",
                                   .WebAuthnUserID = std::string(64, 'w'), .CreatedAt = 1, .UpdatedAt = 1}));
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
         "INSERT INTO superadmin_sessions (id, superadmin_id, token_hash, stage, created_at, last_seen_at, "
         "expires_at) SELECT printf('00000000-0000-7000-8000-%012d', i), 'root', randomblob(32), 'full', ?2, ?3, "
         "?3 FROM n",
         {kCredentials - 1, now, kFarFuture});
    const secrets::Token adm = secrets::NewToken(kAdminTokenKind);
    Check(q.CreateAdminSession(ctx, {.ID = adm.id, .SuperadminID = "root",
                                     .TokenHash = secrets::HashSecret(adm.secret),
                                     .Stage = std::string(kAdminStageFull), .IP = "", .UserAgent = "",
                                     .CreatedAt = now, .LastSeenAt = kFarFuture, .ExpiresAt = kFarFuture}));
    admin_token = adm.Text();

    ceremony c;
    c.Stage = std::string(kStageSecondFactor);
    c.OrgID = org;
    c.UserID = "u-1";
    c.Slug = "bench";
    c.ReturnTo = "/o/bench/devices";
    c.WebAuthn = R"({"challenge":"cGFzc2tleS1jaGFsbGVuZ2UtMzItYnl0ZXMtbG9uZw","rpId":"access.example.test",)"
                 R"("userVerification":"preferred","allowCredentials":[{"type":"public-key","id":"AAAA"}]})";
    ceremony_id = ceremonyID(kCeremonyBrowser, "bench-browser-binding");
    Check(svc->putCeremony(ctx, ceremony_id, c));

    // Resolutions read only: no statement may write.
    for (const int kind : {0, 1, 2}) {
      auto counter = std::make_shared<db::StatementCounter>();
      db->SetStatementObserver(counter);
      Check(kind == 0   ? svc->ResolveOrgSession(ctx, session_token, "192.0.2.1")
            : kind == 1 ? svc->ResolveBearer(ctx, pat_token, "192.0.2.1")
                        : svc->ResolveAdminSession(ctx, admin_token, "192.0.2.1"));
      db->SetStatementObserver(nullptr);
      for (const std::string& s : counter->Statements()) {
        if (s.find("UPDATE") != std::string::npos) {
          std::fprintf(stderr, "a resolution wrote: %s\n", s.c_str());
          std::abort();
        }
      }
    }
  }
};

SigninEnv& SharedSigninEnv() {
  static SigninEnv env;
  return env;
}

// One resolution of `token` by the resolver `resolve` per iteration.
template <class Resolve>
void RunResolutions(benchmark::State& state, Resolve resolve, const std::string& token) {
  SigninEnv& env = SharedSigninEnv();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto p = resolve(*env.svc, ctx, token);
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ResolveOrgSession(benchmark::State& state) {
  RunResolutions(
      state, [](Service& s, const auto& ctx, const auto& t) { return s.ResolveOrgSession(ctx, t, "192.0.2.1"); },
      SharedSigninEnv().session_token);
}
BENCHMARK(BM_ResolveOrgSession)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_ResolveBearerPAT(benchmark::State& state) {
  RunResolutions(
      state, [](Service& s, const auto& ctx, const auto& t) { return s.ResolveBearer(ctx, t, "192.0.2.1"); },
      SharedSigninEnv().pat_token);
}
BENCHMARK(BM_ResolveBearerPAT)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_ResolveAdminSession(benchmark::State& state) {
  RunResolutions(
      state, [](Service& s, const auto& ctx, const auto& t) { return s.ResolveAdminSession(ctx, t, "192.0.2.1"); },
      SharedSigninEnv().admin_token);
}
BENCHMARK(BM_ResolveAdminSession)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_LoadCeremony(benchmark::State& state) {
  SigninEnv& env = SharedSigninEnv();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto c = env.svc->loadCeremony(ctx, env.ceremony_id);
    if (!c) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadCeremony)->Unit(benchmark::kMicrosecond);

// One instance with the address limit's window and maximum, holding 50,000
// live keys of three attempts each, as a busy sign-in page leaves it; the
// keys asked for cycle through all of them.
constexpr int kLiveKeys = 50'000;
const base::TimePoint kT0 = base::FromUnixMillis(1'700'000'000'000);

struct LimiterEnv {
  limiter l{std::chrono::seconds(300), 50};
  std::vector<std::string> keys;
  base::TimePoint now = kT0 + std::chrono::seconds(10);
  LimiterEnv() {
    keys.reserve(kLiveKeys);
    for (int i = 0; i < kLiveKeys; ++i) {
      keys.push_back("198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "|user" +
                     std::to_string(i) + "@example.test");
      for (int a = 0; a < 3; ++a) l.allow(keys.back(), kT0 + std::chrono::seconds(a));
    }
  }
};
LimiterEnv& Limiter() {
  static LimiterEnv env;
  return env;
}

void BM_LimiterFull(benchmark::State& state) {
  LimiterEnv& env = Limiter();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(env.l.full(env.keys[i], env.now));
    if (++i == env.keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimiterFull);

// Each decision admits and records until a key reaches the maximum, then
// refuses; the clock moves 1 us per decision.
void BM_LimiterAllow(benchmark::State& state) {
  LimiterEnv& env = Limiter();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(env.l.allow(env.keys[i], env.now));
    if (++i == env.keys.size()) i = 0;
    env.now += std::chrono::microseconds(1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimiterAllow);

// The one decision that takes an instance past its bound: 100,000 live keys,
// one of them blocked, then the 100,001st key.
void BM_LimiterOverflowSweep(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto l = std::make_unique<limiter>(std::chrono::seconds(300), 10);
    for (std::size_t i = 0; i < limiter::kMaxKeys; ++i) {
      l->allow("k-" + std::to_string(i), kT0 + std::chrono::milliseconds(i % 1000));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(l->allow("the-last-straw", kT0 + std::chrono::seconds(2)));
    state.PauseTiming();
    if (l->keys() > limiter::kSweepTarget + 1) state.SkipWithError("the sweep did not run");
    l.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LimiterOverflowSweep)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- Local sign-in: the password check with the fixed Argon2id parameters
// (64 MiB, 3 passes, 2 lanes), the password step in its three failing cases
// (each must cost one check), the TOTP code check, and the transaction that
// finishes a sign-in.

struct LoginEnv : bench::DomainFixture {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kT0);
  std::string org, user, hash;

  LoginEnv() : DomainFixture("km-login-bench") {
    // The limits on a clock of their own, moved past every window before
    // each attempt, so that every failing attempt reaches its checks.
    svc.reset();
    ServiceOptions options;
    options.clock = clock;
    svc = core::New(*store, base::Logger(), "https://access.example.test", options);
    org = NewOrg(*svc, "Bench", "bench");
    NewOrg(*svc, "Other", "other");
    hash = secrets::HashPassword("the bench password");
    Exec("INSERT INTO users (id, org_id, issuer, subject, email, name, status, org_role, password_hash, created_at, "
         "updated_at) VALUES ('u-1', ?1, '', 'u-1', 'ada@example.test', 'Ada', 'active', 'user', ?2, 1, 1)",
         {org, hash});
    user = "u-1";
  }
};
LoginEnv& Login() {
  static LoginEnv env;
  return env;
}

void BM_CheckPassword(benchmark::State& state) {
  LoginEnv& env = Login();
  for (auto _ : state) benchmark::DoNotOptimize(secrets::CheckPassword("the bench password", env.hash));
}
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond)->Iterations(20);

// 0: an unknown e-mail; 1: an e-mail known only in another organisation
// than the slug's; 2: the e-mail of one account, with a wrong password.
void BM_LoginPasswordRefused(benchmark::State& state) {
  LoginEnv& env = Login();
  const auto ctx = WithBrowser(base::Context::Background(), "bench-browser");
  LoginPasswordInput in{.Email = "ada@example.test", .Password = "a wrong password"};
  if (state.range(0) == 0) in.Email = "nobody@example.test";
  if (state.range(0) == 1) in.Slug = "other";
  for (auto _ : state) {
    state.PauseTiming();
    env.clock->Advance(std::chrono::seconds(901));
    state.ResumeTiming();
    auto step = env.svc->LoginPassword(ctx, "192.0.2.1", "bench", in);
    const Error* e = step ? nullptr : AsError(step.error());
    if (!e || e->Code != "invalid_credentials") state.SkipWithError("not refused as a wrong password");
  }
}
BENCHMARK(BM_LoginPasswordRefused)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(20);

// The right code of the current step, and a wrong one (all three steps tried).
void BM_CheckTOTP(benchmark::State& state) {
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  const base::TimePoint now = kT0;
  std::string code = "000000";
  if (state.range(0) == 1) {
    char otp[7] = {};
    // The secret's bytes: "Hello!" and DE AD BE EF, twice.
    const std::string half("Hello!\xDE\xAD\xBE\xEF", 10);
    const std::string key = half + half;
    oath_init();
    oath_totp_generate(key.data(), key.size(), std::chrono::system_clock::to_time_t(now), 30, 0, 6, otp);
    code = otp;
    if (!checkTOTP(secret, code, now)) state.SkipWithError("the generated code does not check");
  }
  for (auto _ : state) benchmark::DoNotOptimize(checkTOTP(secret, code, now));
}
BENCHMARK(BM_CheckTOTP)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// finishLogin of a password sign-in: the organisation read, then the write
// (user re-read and checks, sign-in times, session, audit, ceremony delete).
void BM_FinishLogin(benchmark::State& state) {
  LoginEnv& env = Login();
  const auto ctx = WithBrowser(base::Context::Background(), "bench-browser");
  ceremony c;
  c.OrgID = env.org;
  c.UserID = env.user;
  const std::string id = ceremonyID(kCeremonyBrowser, "bench-browser");
  for (auto _ : state) {
    auto step = env.svc->finishLogin(ctx, id, c, kMethodPassword, "192.0.2.1", "bench");
    if (!step) state.SkipWithError(step.error().message().c_str());
    benchmark::DoNotOptimize(step);
  }
}
BENCHMARK(BM_FinishLogin)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
