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
//   with its own connection and cookie jar; the figure is round trips a
//   second (items_per_second).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "tests/common/seed_lines.h"
#include "tests/common/served.h"

namespace {

using namespace kestramar;

// The seeded data directory and the server on it, shared by all threads.
struct Fixture {
  base::testutil::TempDir dir{"km-oidcop-bench-"};
  testutil::Served server;
  std::map<std::string, std::string> seed;
  std::string error;

  Fixture() {
    const std::string key = base::Base64Encode(std::string(32, 'b'));
    const std::string url = "https://op.bench.test";
    const std::string data = dir.File("data");
    const auto seeded = base::testutil::Sh(std::string(KM_OIDCOP_SEED) + " '" + data + "' '" + key + "' '" + url + "'");
    if (seeded.status != 0) {
      error = "seed: " + seeded.out;
      return;
    }
    seed = testutil::SeedLines(seeded.out);
    server = testutil::Served::Start(KM_SERVER_BIN, url, key, data);
    error = server.error;
  }
  ~Fixture() { server.Stop(); }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// The server's processors (every thread of it): 0 to cpus - 1, or all
// when cpus is 0.
void PinServer(const Fixture& f, int cpus) {
  const long n = cpus > 0 ? cpus : sysconf(_SC_NPROCESSORS_ONLN);
  base::testutil::Sh("taskset -a -p -c 0-" + std::to_string(n - 1) + " " + std::to_string(f.server.process->pid()) +
                     " >/dev/null");
}

// The server's user and system CPU seconds so far.
double ServerCPU(const Fixture& f) {
  const auto r = base::testutil::Sh("awk '{print $14 + $15}' /proc/" + std::to_string(f.server.process->pid()) + "/stat");
  return std::atof(r.out.c_str()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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
  for (auto _ : state) {
    const double before = ServerCPU(f);
    const auto r = base::testutil::Sh("taskset -c 2-" + std::to_string(load_last) + " h2load -n " +
                                      std::to_string(kRequests) + " -c 16 -m 16 -t 4 'https://" + f.server.addr +
                                      path + "'");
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

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// One browser: a keep-alive connection with an in-memory cookie jar.
class Browser {
 public:
  explicit Browser(const std::string& cookie) : curl_(curl_easy_init(), curl_easy_cleanup) {
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);  // the self-signed certificate, on loopback
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(c, CURLOPT_COOKIELIST, ("Set-Cookie: __Host-kestramar_session=" + cookie +
                                             "; Path=/; Secure; HttpOnly").c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 keep-alive by default; KM_BENCH_H2 asks for HTTP/2.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, std::getenv("KM_BENCH_H2") ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (getenv("KM_BENCH_VERBOSE")) curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  }
  // The status and Location of one GET.
  std::pair<long, std::string> Get(const std::string& url) {
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) return {0, url + ": " + curl_easy_strerror(rc)};
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    return {status, location ? location : ""};
  }

 private:
  std::unique_ptr<CURL, void (*)(CURL*)> curl_;
};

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
  Browser b(f.seed["cookie"]);
  for (auto _ : state) {
    auto [s1, to_login] = b.Get(authorize);
    auto [s2, to_callback] = b.Get(local(to_login));
    auto [s3, to_client] = b.Get(local(to_callback));
    if (s1 != 302 || s2 != 303 || s3 != 302 || !to_client.starts_with(redirect + "?code=")) {
      state.SkipWithError(("round trip failed at " + std::to_string(s1) + " " + std::to_string(s2) + " " +
                           std::to_string(s3) + " " + to_callback + " " + to_client)
                              .c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AuthorizationRoundTrip)->ThreadRange(1, 8)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
