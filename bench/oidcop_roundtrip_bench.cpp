// The organisation's OpenID Connect provider of the running executable (a
// release build beside this program), over HTTPS on loopback with
// keep-alive:
// - Endpoint: GET of the discovery document and of the key set beside GET
//   /healthz, each driven by h2load (HTTP/2, 16 connections of 16 streams)
//   with the server pinned to processor 0 and the load on the others;
//   counters rps (answers a second) and cpu_ms_per_1000 (the server's CPU
//   time per 1000 answers). Skipped without h2load.
// - AuthorizationRoundTrip: GET authorize (the stored request, the browser
//   binding), GET login (the user's web session reused: the sign-in
//   completed) and GET the callback (the code issued), each answered by a
//   redirect, the server on every processor. Every thread is one browser
//   with its own connection and cookie jar, warmed up by kWarmUp round
//   trips before it is timed; the figures are round trips a second
//   (items_per_second) and the server's CPU time per 1000 round trips
//   (cpu_ms_per_1000), which tells a machine shared with other work from
//   a limit of the server.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench/oidcop_fixture.h"
#include "platform/base/testing/shell.h"

namespace {

using namespace kestramar;

using Fixture = bench::OIDCServer;
Fixture& Shared() { return bench::SharedOIDCServer(); }
using bench::PinServer;
using bench::ServerCPU;

void Endpoint(benchmark::State& state, const char* path) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  if (base::testutil::Sh("command -v h2load").status != 0) {
    state.SkipWithError("needs h2load (nghttp2-client)");
    return;
  }
  PinServer(f, 1);
  const int load_last = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1;
  constexpr int kRequests = 200000;
  // One answer first: the organisation's first key set is made (RSA key
  // generation) by the first request that needs it, which is no part of
  // the steady rate.
  const std::string url = "'https://" + f.server.addr + path + "'";
  if (base::testutil::Sh("h2load -n 1 -c 1 " + url).status != 0) {
    state.SkipWithError("h2load: the first request failed");
    return;
  }
  for (auto _ : state) {
    const double before = ServerCPU(f);
    const auto r = base::testutil::Sh("taskset -c 2-" + std::to_string(load_last) + " h2load -n " +
                                      std::to_string(kRequests) + " -c 16 -m 16 -t 4 " + url);
    const double cpu = ServerCPU(f) - before;
    const auto at = r.out.find(" req/s");
    const auto from = r.out.rfind(", ", at);
    if (r.status != 0 || at == std::string::npos || r.out.find(std::to_string(kRequests) + " 2xx") == std::string::npos) {
      state.SkipWithError(("h2load: " + r.out).c_str());
      break;
    }
    state.counters["rps"] = std::atof(r.out.c_str() + from + 2);
    state.counters["cpu_ms_per_1000"] = cpu * 1000 * 1000 / kRequests;
  }
  PinServer(f, 0);
}
BENCHMARK_CAPTURE(Endpoint, healthz, "/healthz")->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(Endpoint, discovery, "/o/acme/.well-known/openid-configuration")->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(Endpoint, keys, "/o/acme/oauth/keys")->Iterations(1)->UseRealTime();

// Untimed round trips of each thread before its timed loop.
constexpr int kWarmUp = 20;

void AuthorizationRoundTrip(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::string base = "https://" + f.server.addr;
  const std::string redirect = f.seed["confidential_redirect"];
  const std::string authorize = base + "/o/acme/oauth/authorize?response_type=code&scope=openid&state=s&nonce=n"
                                       "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                                       "&code_challenge_method=S256&client_id=" +
                                f.seed["confidential_id"] + "&redirect_uri=" + redirect;
  // The public URL names another host: each Location's path is asked of
  // the listener.
  auto local = [&](const std::string& location) {
    const auto at = location.find("/o/acme/");
    return at == std::string::npos ? std::string() : base + location.substr(at);
  };
  bench::HTTPClient b(f.seed["cookie"]);
  // One round trip; false, with the error set, when it failed.
  auto round_trip = [&] {
    const long s1 = b.Send(authorize);
    const long s2 = b.Send(local(b.location()));
    const std::string to_callback = b.location();
    const long s3 = b.Send(local(to_callback));
    const std::string to_client = b.location();
    if (s1 != 302 || s2 != 303 || s3 != 302 || !to_client.starts_with(redirect + "?code=")) {
      state.SkipWithError(("round trip failed at " + std::to_string(s1) + " " + std::to_string(s2) + " " +
                           std::to_string(s3) + " " + to_callback + " " + to_client)
                              .c_str());
      return false;
    }
    return true;
  };
  for (int i = 0; i < kWarmUp; ++i) {
    if (!round_trip()) return;
  }
  // Counted from the first timed round trip, when every thread has passed
  // its warm-up.
  double cpu_before = -1;
  for (auto _ : state) {
    if (cpu_before < 0) cpu_before = state.thread_index() == 0 ? ServerCPU(f) : 0;
    if (!round_trip()) return;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const double trips = static_cast<double>(state.iterations()) * state.threads();
    state.counters["cpu_ms_per_1000"] = trips > 0 ? (ServerCPU(f) - cpu_before) * 1000 * 1000 / trips : 0;
  }
}
BENCHMARK(AuthorizationRoundTrip)->ThreadRange(1, 8)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
