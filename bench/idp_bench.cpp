// The upstream identity-provider client's hot paths: ID-token verification
// with the key set cached (RS256, ES256), role extraction over a 4 KiB
// claim set, and a hit of the relying-party cache.

#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>

#include "internal/core/idp_client.h"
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

}  // namespace

BENCHMARK_MAIN();
