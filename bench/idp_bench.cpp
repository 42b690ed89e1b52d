// The upstream identity-provider client's hot paths: ID-token verification
// with the key set cached (RS256, ES256), role extraction over a 4 KiB
// claim set, and a hit of the relying-party cache (what AuthURL costs
// beyond the same URL built from a party at hand). And, as a figure, a
// complete sign-in against the OpenID Connect provider of tests/peers on
// loopback (skipped when node or the installed peer is missing): the time
// is the code exchange (token, user information; key set cached), and
// sign_in_ms the whole sign-in with the browser's part, which runs a node
// process of its own per sign-in.

#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/core/idp_client.h"
#include "internal/netguard/netguard.h"
#include "platform/base/testing/shell.h"
#include "tests/common/process.h"
#include "platform/oidc/oidc.h"
#include "platform/oidc/testing/fake_provider.h"

namespace {

using namespace kestramar;
namespace json = boost::json;
using oidc::testing::FakeProvider;

void VerifyIDToken(benchmark::State& state, const char* alg) {
  auto op = std::make_shared<FakeProvider>(alg);
  oidc::Settings s{FakeProvider::kIssuer, FakeProvider::kClientID, "secret", "https://km.test/auth/callback", {"openid"}};
  const auto ctx = base::Context::Background();
  auto rp = oidc::RelyingParty::New(ctx, s, op);
  if (!rp) {
    state.SkipWithError(rp.error().message().c_str());
    return;
  }
  const std::string token = op->IDToken({{"sub", "alice"}, {"nonce", "n"}, {"email", "alice@example.test"}});
  if (!(*rp)->Verify(ctx, token, "n")) state.SkipWithError("verification failed");  // also fetches the key set
  for (auto _ : state) {
    auto r = (*rp)->Verify(ctx, token, "n");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(VerifyIDToken, RS256, "RS256");
BENCHMARK_CAPTURE(VerifyIDToken, ES256, "ES256");

void ExtractValues(benchmark::State& state) {
  json::object claims{{"sub", "alice"}, {"email", "alice@example.test"}};
  json::array roles;
  for (int i = 0; i < 60; ++i) roles.emplace_back("group-" + std::to_string(i * 7919 % 100));
  claims["realm_access"] = json::object{{"roles", roles}};
  for (int i = 0; claims.size() < 60; ++i) claims["extra_claim_" + std::to_string(i)] = std::string(40, 'x');
  for (auto _ : state) {
    auto v = core::idp::ExtractValues(claims, "generic", "realm_access.roles", "string_array");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(ExtractValues);

void PartyCacheHit(benchmark::State& state) {
  auto op = std::make_shared<FakeProvider>();
  core::idp::Manager mgr([] { return std::string("https://km.test"); }, op);
  core::idp::Config cfg;
  cfg.ID = "idp-1";
  cfg.Issuer = FakeProvider::kIssuer;
  cfg.ClientID = FakeProvider::kClientID;
  cfg.Version = 1;
  const auto ctx = base::Context::Background();
  // AuthURL is the cheapest operation on a cached party: the lookup plus
  // the URL's encoding.
  for (auto _ : state) {
    auto u = mgr.AuthURL(ctx, "state", "nonce", "verifier", cfg, "", false);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(PartyCacheHit);

// The same URL built from a party held by the caller: PartyCacheHit less
// this is what the cache hit itself costs.
void AuthURLWithoutCache(benchmark::State& state) {
  auto op = std::make_shared<FakeProvider>();
  oidc::Settings s{FakeProvider::kIssuer, FakeProvider::kClientID, "", "https://km.test/auth/callback", {"openid"}};
  const auto ctx = base::Context::Background();
  auto rp = oidc::RelyingParty::New(ctx, s, op);
  if (!rp) {
    state.SkipWithError(rp.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    oidc::Fields extra = {{"code_challenge", core::idp::S256("verifier")},
                          {"code_challenge_method", "S256"},
                          {"nonce", "nonce"}};
    auto u = (*rp)->AuthURL("state", extra);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(AuthURLWithoutCache);

std::string Quote(const std::string& s) { return "'" + s + "'"; }

void ExchangeAgainstPeer(benchmark::State& state) {
  namespace fs = std::filesystem;
  const char* deps = std::getenv("KESTRAMAR_DEPS_DIR");
  const char* home = std::getenv("HOME");
  const fs::path install = (deps != nullptr ? fs::path(deps) : fs::path(home != nullptr ? home : "/root") / ".cache" /
                                                                   "kestramar") /
                           KM_TEST_PEERS_INSTALL;
  if (base::testutil::Sh("command -v node").status != 0 || !fs::exists(install / ".installed")) {
    state.SkipWithError("node or the provider of tests/peers is not installed (scripts/setup.sh)");
    return;
  }
  const std::string src = KM_TEST_PEERS_SOURCE;
  testutil::Process op("/bin/sh", {"-c", "cd " + Quote(install.string()) + " && exec node " + Quote(src + "/op.mjs")},
                       {});
  if (!op.WaitForStderr("op: ready ", std::chrono::seconds(60))) {
    state.SkipWithError("the provider did not start");
    return;
  }
  const std::string& err = op.err();
  const auto at = err.find("op: ready ") + 10;
  const std::string issuer = err.substr(at, err.find('\n', at) - at);
  const auto only = *netip::Addr::Parse("127.0.0.1");
  netguard::ClientOptions seam;
  seam.address_check_for_tests = [only](const netip::Addr& a) { return a == only; };
  core::idp::Manager mgr([] { return std::string("https://km.test"); },
                         core::idp::GuardedHTTP(std::make_shared<netguard::Client>(std::chrono::seconds(15), seam)));
  core::idp::Config cfg{.ID = "idp-bench", .Preset = "", .Issuer = issuer, .ClientID = "kestra",
                        .ClientSecret = "kestra-secret", .Scopes = {"openid", "email", "profile", "roles"},
                        .ClaimPath = "realm_access.roles", .ClaimFormat = "", .Version = 1, .HTTPClient = nullptr};
  const auto ctx = base::Context::Background();
  const std::string verifier = "verifier-0123456789-0123456789-0123456789-bench";
  using Clock = std::chrono::steady_clock;
  Clock::duration whole{};
  for (auto _ : state) {
    state.PauseTiming();
    const auto t0 = Clock::now();
    auto url = mgr.AuthURL(ctx, "state", "nonce", verifier, cfg, "", false);
    if (!url) {
      state.SkipWithError(url.error().message().c_str());
      break;
    }
    const auto r = base::testutil::Sh("node " + Quote(src + "/signin.mjs") + " " + Quote(*url) + " alice 2>&1");
    const auto code_at = r.out.find("code=");
    if (r.status != 0 || code_at == std::string::npos) {
      state.SkipWithError(r.out.c_str());
      break;
    }
    const std::string code = r.out.substr(code_at + 5, r.out.find_first_of("&\n", code_at) - code_at - 5);
    state.ResumeTiming();
    auto id = mgr.Exchange(ctx, code, verifier, "nonce", cfg);
    whole += Clock::now() - t0;
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      break;
    }
  }
  state.counters["sign_in_ms"] =
      std::chrono::duration<double, std::milli>(whole).count() / static_cast<double>(state.iterations());
}
BENCHMARK(ExchangeAgainstPeer)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
