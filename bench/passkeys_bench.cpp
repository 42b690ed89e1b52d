// Passkey verification on its hot paths: one assertion of each algorithm
// taken from its JSON (parsing, the ceremony checks and the signature), on
// one core; and LoginPasskeyFinish as second factor on a warm database,
// with its two writes (the credential's use, then the sign-in).

#include <benchmark/benchmark.h>

#include <string>

#include "bench/domain_fixture.h"
#include "internal/core/browser.h"
#include "internal/core/ceremony.h"
#include "internal/core/core.h"
#include "internal/core/login.h"
#include "internal/core/passkeys.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/store/scopes.h"
#include "platform/webauthn/testing/authenticator.h"
#include "platform/webauthn/webauthn.h"

namespace kestramar::core {
namespace {

using bench::Check;
using webauthn::testing::Authenticator;

// Two benchmarks play both ends of a passkey ceremony: a software authenticator creates a
// credential and signs assertions for this relying party, and the code under test verifies them.
// The first calls the webauthn functions directly and verifies one prepared assertion again and
// again. The second goes through the service and its database, so every round needs a new ceremony
// and a new signature. In both, registration has to finish before a login can be verified.
const webauthn::RelyingParty kRP{"access.example.test", "Kestramar", "https://access.example.test"};

void BM_VerifyAssertion(benchmark::State& state) {
  const std::int64_t alg = state.range(0);
  const base::TimePoint now = base::FromUnixMillis(1'800'000'000'000);
  // 64 bytes is the longest user handle WebAuthn allows. Registration, the assertion and
  // FinishLogin all get this same value.
  const std::string handle(64, 'h');
  Authenticator key = Check(Authenticator::New(alg));
  const webauthn::Begun reg = Check(webauthn::BeginRegistration(kRP, {handle, "u", "U"}, {}, now));
  webauthn::Credential cred = Check(webauthn::FinishRegistration(
      kRP, reg.Session, Check(webauthn::ParseCreationResponse(Check(key.Create(kRP, reg.Session.Challenge)))), now));
  const webauthn::Begun login = Check(webauthn::BeginLogin(kRP, {}, webauthn::kRequired, "", now));
  // Set before Get, since the counter is part of the data the authenticator signs.
  key.Counter = 2;
  const std::string body = Check(key.Get(kRP, login.Session.Challenge, handle));
  for (auto _ : state) {
    // Parsing sits inside the loop, so its cost is part of each measured round.
    auto verified = webauthn::FinishLogin(kRP, login.Session, std::span(&cred, 1),
                                          Check(webauthn::ParseAssertionResponse(body)), handle, now);
    if (!verified) state.SkipWithError(verified.error().message().c_str());
    benchmark::DoNotOptimize(verified);
  }
  state.SetLabel(alg == webauthn::kES256 ? "ES256" : alg == webauthn::kRS256 ? "RS256" : "Ed25519");
}
// CPU time is taken for the whole process, so work on any other thread would count too.
BENCHMARK(BM_VerifyAssertion)
    ->Arg(webauthn::kES256)
    ->Arg(webauthn::kRS256)
    ->Arg(webauthn::kEdDSA)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

// The second-factor finish of a registered passkey: the ceremony read, the
// user and passkey reads, verification, the credential's write and
// finishLogin. Each round's ceremony and assertion are made untimed.
void BM_LoginPasskeyFinish(benchmark::State& state) {
  bench::DomainFixture env("km-passkeys-bench");
  const auto ctx = base::Context::Background();
  Check(env.svc->EnsureInstance(ctx));
  authn::Principal root;
  root.Kind = "superadmin";
  root.SuperadminID = "root";
  const std::string org = Check(env.svc->CreateOrg(ctx, root, "Bench", "bench")).ID;
  // The user row goes straight into the store, as the passkey registered below belongs to u-1.
  Check(env.store->Write(ctx, [&](store::Tx& tx) -> base::Status {
    return tx.Org(org).CreateUser(ctx, {.ID = "u-1", .OrgID = org, .IdpID = std::nullopt, .Issuer = "",
                                        .Subject = "u-1", .Email = "u1@example.test", .Name = "U",
                                        .Status = "active", .IdpValues = "[]", .OrgRole = "user",
                                        .OrgRoleSource = "local", .ScimExternalID = std::nullopt,
                                        .ScimUserName = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1});
  }));
  Authenticator key = Check(Authenticator::New(webauthn::kES256));
  const webauthn::Begun reg = Check(env.svc->beginPasskeyRegistration(ctx, org, "u-1"));
  Check(env.svc->finishPasskeyRegistration(ctx, org, "u-1", "bench", webauthn::SessionJSON(reg.Session),
                                           Check(key.Create(kRP, reg.Session.Challenge)), {"user", "u-1", "", "", ""}));
  // The context and the ceremony id must name the same browser: the ceremony is stored under the
  // id, while begin and finish are given only the context.
  const auto browser = WithBrowser(ctx, "bench-browser");
  const std::string id = ceremonyID(kCeremonyBrowser, "bench-browser");
  const LoginPasskeyInput second{.SecondFactor = true, .Slug = "", .ReturnTo = "", .AuthRequest = ""};
  for (auto _ : state) {
    state.PauseTiming();
    ceremony c;
    c.Stage = std::string(kStageSecondFactor);
    c.OrgID = org;
    c.UserID = "u-1";
    // Stored before LoginPasskeyBegin in every round, so that each login starts from the
    // second-factor stage with the user already known.
    Check(env.svc->putCeremony(ctx, id, c));
    const std::string options = Check(env.svc->LoginPasskeyBegin(browser, second));
    // Raised before signing, so that each assertion carries a higher counter than the last;
    // WebAuthn treats one that fails to grow as a sign of a cloned key.
    ++key.Counter;
    // The challenge comes from this round's options, so an assertion from an earlier round cannot
    // be reused.
    const std::string body = Check(key.Get(kRP, Check(webauthn::testing::ChallengeOf(options)), ""));
    state.ResumeTiming();
    auto step = env.svc->LoginPasskeyFinish(browser, body, "192.0.2.1", "bench");
    if (!step) state.SkipWithError(step.error().message().c_str());
    benchmark::DoNotOptimize(step);
  }
}
// The fixed count also bounds the untimed set-up, which runs once per iteration.
BENCHMARK(BM_LoginPasskeyFinish)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
