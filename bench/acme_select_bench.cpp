// The certificate of a TLS handshake chosen from a cache of 10,000 names:
// exact hits, hits through a zone's wildcard, and the allocations of each.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "platform/acme/certs.h"
#include "platform/acme/manager.h"
#include "platform/acme/tls_select.h"

namespace kestramar::acme {
namespace {

constexpr int kNames = 10'000;

// One self-signed certificate stands for every name: selection reads the
// name, not the certificate.
struct Fixture {
  Fixture() {
    auto made = MakeTlsAlpnCertificate("app.zone.test", "x", std::chrono::system_clock::now());
    auto info = InspectChain(made->cert_pem, made->key_pem);
    for (int i = 0; i < kNames; ++i) {
      auto c = std::make_shared<ManagedCertificate>();
      c->chain_pem = made->cert_pem;
      c->key_pem = made->key_pem;
      c->serial = info->serial + std::to_string(i);
      std::string name = i % 2 ? "*.zone" + std::to_string(i) + ".test" : "host" + std::to_string(i) + ".example.test";
      cache.Put(nullptr, name, c);
      if (i % 2) {
        wildcard_hellos.push_back({"www.zone" + std::to_string(i) + ".test", {"h2", "http/1.1"}});
      } else {
        exact_hellos.push_back({name, {"h2", "http/1.1"}});
      }
    }
    // Parsed once, as the first handshake of each name does.
    for (const auto& h : exact_hellos) (void)SelectCertificate(cache, challenges, h);
    for (const auto& h : wildcard_hellos) (void)SelectCertificate(cache, challenges, h);
  }
  Cache cache;
  ChallengeStore challenges;
  std::vector<http::ClientHello> exact_hellos, wildcard_hellos;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const std::vector<http::ClientHello>& hellos) {
  auto& f = Shared();
  size_t i = 0;
  const auto before = benchutil::allocations.load();
  for (auto _ : state) {
    auto got = SelectCertificate(f.cache, f.challenges, hellos[i]);
    benchmark::DoNotOptimize(got);
    if (++i == hellos.size()) i = 0;
  }
  state.counters["allocs/hello"] = benchmark::Counter(static_cast<double>(benchutil::allocations.load() - before),
                                                      benchmark::Counter::kAvgIterations);
}

void BM_SelectExact(benchmark::State& state) { Run(state, Shared().exact_hellos); }
void BM_SelectWildcard(benchmark::State& state) { Run(state, Shared().wildcard_hellos); }

BENCHMARK(BM_SelectExact);
BENCHMARK(BM_SelectWildcard);

}  // namespace
}  // namespace kestramar::acme

BENCHMARK_MAIN();
