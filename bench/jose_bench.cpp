// Compact JWS signing of an ID token's claims with our JOSE layer alone, no
// database (compare `openssl speed -seconds 3 rsa2048 ecdsap256` pinned to
// the same core): with a prepared signer, as the provider's cached signer
// signs, and one-shot, setting up OpenSSL's contexts for each signature;
// beside them the private-key operation alone, the floor.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "bench/id_token_claims.h"
#include "platform/jose/sign.h"

namespace kestramar::jose {
namespace {

PrivateKey MustKey(const char* alg) {
  auto key = GenerateKey(alg);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    std::abort();
  }
  return *key;
}

constexpr std::string_view kKid = "0190f5c2-7a51-7cc3-9d0e-3f6f8f1f2a13";

// Signs the ID token's claims with `sign` once per iteration.
template <class F>
void SignLoop(benchmark::State& state, F&& sign) {
  const std::string claims = bench::IDTokenClaims();
  for (auto _ : state) {
    auto token = sign(claims);
    if (!token) state.SkipWithError(token.error().message().c_str());
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SignPrepared(benchmark::State& state, const char* alg) {
  auto signer = Signer::Prepare(MustKey(alg), alg);
  if (!signer) {
    state.SkipWithError(signer.error().message().c_str());
    return;
  }
  SignLoop(state, [&](const std::string& claims) { return signer->Sign(kKid, "JWT", claims); });
}
BENCHMARK_CAPTURE(BM_SignPrepared, RS256, "RS256");
BENCHMARK_CAPTURE(BM_SignPrepared, ES256, "ES256");

void BM_SignOneShot(benchmark::State& state, const char* alg) {
  const PrivateKey key = MustKey(alg);
  SignLoop(state, [&](const std::string& claims) { return Sign(key.get(), alg, kKid, "JWT", claims); });
}
BENCHMARK_CAPTURE(BM_SignOneShot, RS256, "RS256");
BENCHMARK_CAPTURE(BM_SignOneShot, ES256, "ES256");

// The floor: the private-key operation alone on a 32-byte digest with one
// context set up before the loop, as `openssl speed` measures it.
void BM_PrivateKeyOperationOnly(benchmark::State& state, const char* alg) {
  const PrivateKey key = MustKey(alg);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1) {
    state.SkipWithError("cannot set up signing");
    EVP_PKEY_CTX_free(ctx);
    return;
  }
  const unsigned char digest[32] = {1, 2, 3};
  unsigned char sig[512];
  for (auto _ : state) {
    std::size_t len = sizeof sig;
    if (EVP_PKEY_sign(ctx, sig, &len, digest, sizeof digest) != 1) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_PrivateKeyOperationOnly, RS256, "RS256");
BENCHMARK_CAPTURE(BM_PrivateKeyOperationOnly, ES256, "ES256");

}  // namespace
}  // namespace kestramar::jose

BENCHMARK_MAIN();
