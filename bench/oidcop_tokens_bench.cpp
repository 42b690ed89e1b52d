// The token side of the organisation's OpenID Connect provider of the
// running executable (a release build beside this program), over HTTPS on
// loopback with keep-alive, each client thread on its own connection:
// - CodeExchange/<alg>/<server cpus>: POSTs to the token endpoint, each
//   redeeming one code (made before the timed loop) for an access token, a
//   refresh token and an ID token signed with RS256 or ES256: one write
//   transaction and one signature each.
// - RefreshGrant/<server cpus>: refresh grants along one rotating chain per
//   thread (one write transaction each, ID token RS256).
// - Userinfo/<server cpus>: GET userinfo with one bearer token (decryption
//   and three reads, no writer).
// - Healthz/<server cpus>: GET /healthz over the same kind of connection,
//   the floor of the others.
// The server's threads are pinned to processors 0 .. cpus-1 and, when that
// leaves some, the client threads to the others; the organisation's key
// set is made before any benchmark and each one warms up (kWarmUp answers
// a thread) before it is timed. Counters: items_per_second, and
// cpu_ms_per_1000 (the server's CPU time per 1000 answers).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/oidcop_fixture.h"
#include "platform/base/testing/shell.h"

namespace {

using namespace kestramar;

// A PKCE verifier and its S256 challenge.
constexpr const char* kVerifier = "kestramar-tokens-test-verifier-0123456789abcdef";
constexpr const char* kChallenge = "rHvFEgGjhvRmf4nVaZonmLo82xTZdMSG9GdStbKF9nU";

using Fixture = bench::OIDCServer;
Fixture& Shared() { return bench::SharedOIDCServer(); }
using bench::PinServer;
using bench::ServerCPU;

std::string Member(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = body.find(key);
  if (at == std::string::npos) return "";
  const auto end = body.find('"', at + key.size());
  return body.substr(at + key.size(), end - at - key.size());
}

std::string QueryParam(const std::string& url, const std::string& name) {
  const auto at = url.find(name + "=");
  if (at == std::string::npos) return "";
  const auto end = url.find('&', at);
  return url.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

using Client = bench::HTTPClient;

// What the benchmarks need of the fixture: the listener, a client's id,
// secret and redirect URI, and a way to a new code.
struct Target {
  std::string base, id, secret, redirect;

  // A new code for the seeded owner (authorize, login, callback); empty on
  // failure.
  std::string Code(Client& c) const {
    const std::string authorize = base + "/o/acme/oauth/authorize?response_type=code&scope=openid%20email&state=s"
                                         "&nonce=n&code_challenge=" + kChallenge +
                                  "&code_challenge_method=S256&client_id=" + id + "&redirect_uri=" + redirect;
    auto local = [&](const std::string& location) {
      const auto at = location.find("/o/acme/");
      return at == std::string::npos ? std::string() : base + location.substr(at);
    };
    if (c.Send(authorize) != 302) return "";
    if (c.Send(local(c.location())) != 303) return "";
    if (c.Send(local(c.location())) != 302) return "";
    return QueryParam(c.location(), "code");
  }
  std::string ExchangeForm(const std::string& code) const {
    return "grant_type=authorization_code&code=" + code + "&redirect_uri=" + redirect +
           "&code_verifier=" + kVerifier + "&client_id=" + id + "&client_secret=" + secret;
  }
  std::string RefreshForm(const std::string& token) const {
    return "grant_type=refresh_token&refresh_token=" + token + "&client_id=" + id + "&client_secret=" + secret;
  }
  std::string TokenURL() const { return base + "/o/acme/oauth/token"; }
};

Target TargetOf(Fixture& f, const std::string& prefix) {
  return {"https://" + f.server.addr, f.seed[prefix + "_id"], f.seed[prefix + "_secret"], f.seed[prefix + "_redirect"]};
}

// Untimed answers of each thread before its timed loop: connections,
// caches and the server's threads warm.
constexpr int kWarmUp = 50;

// Pins the server and this client thread for the run and reports the
// server's CPU time per answer, counted from Start in the first timed
// iteration (when every thread has passed its warm-up) to the end.
class ServerMeter {
 public:
  ServerMeter(benchmark::State& state, Fixture& f) : state_(state), f_(f) {
    bench::PinClientThread(state.range(0));
    if (state.thread_index() == 0) PinServer(f, state.range(0));
  }
  void Start() {
    if (started_) return;
    started_ = true;
    if (state_.thread_index() == 0) before_ = ServerCPU(f_);
  }
  ~ServerMeter() {
    bench::PinClientThread(0);
    if (state_.thread_index() != 0) return;
    const double cpu = ServerCPU(f_) - before_;
    const double answers = static_cast<double>(state_.iterations()) * state_.threads();
    state_.counters["cpu_ms_per_1000"] = answers > 0 ? cpu * 1000 * 1000 / answers : 0;
    PinServer(f_, 0);
  }

 private:
  benchmark::State& state_;
  Fixture& f_;
  double before_ = 0;
  bool started_ = false;
};

bool Ready(benchmark::State& state, Fixture& f) {
  if (!f.error.empty()) state.SkipWithError(f.error.c_str());
  return f.error.empty();
}

constexpr int kExchangesPerThread = 400;

void CodeExchange(benchmark::State& state, const char* client_prefix) {
  Fixture& f = Shared();
  if (!Ready(state, f)) return;
  const Target t = TargetOf(f, client_prefix);
  Client c(f.seed["cookie"]);
  // The codes are made before the timed loop: only the exchange is timed;
  // the first kWarmUp are exchanged before it.
  std::vector<std::string> forms;
  for (int i = 0; i < kWarmUp + kExchangesPerThread; ++i) {
    const std::string code = t.Code(c);
    if (code.empty()) {
      state.SkipWithError(("no code: " + c.body()).c_str());
      return;
    }
    forms.push_back(t.ExchangeForm(code));
  }
  const std::string url = t.TokenURL();
  std::size_t next = 0;
  for (; next < kWarmUp; ++next) {
    if (c.Send(url, &forms[next]) != 200) {
      state.SkipWithError(("exchange: " + c.body()).c_str());
      return;
    }
  }
  ServerMeter meter(state, f);
  for (auto _ : state) {
    meter.Start();
    if (c.Send(url, &forms[next++]) != 200) {
      state.SkipWithError(("exchange: " + c.body()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(CodeExchange, RS256, "confidential")
    ->Arg(1)->Arg(8)->Threads(8)->Iterations(kExchangesPerThread)->UseRealTime();
BENCHMARK_CAPTURE(CodeExchange, ES256, "es")
    ->Arg(1)->Arg(8)->Threads(8)->Iterations(kExchangesPerThread)->UseRealTime();

void RefreshGrant(benchmark::State& state) {
  Fixture& f = Shared();
  if (!Ready(state, f)) return;
  const Target t = TargetOf(f, "confidential");
  Client c(f.seed["cookie"]);
  const std::string url = t.TokenURL();
  std::string form = t.ExchangeForm(t.Code(c));
  if (c.Send(url, &form) != 200) {
    state.SkipWithError(("exchange: " + c.body()).c_str());
    return;
  }
  std::string refresh = Member(c.body(), "refresh_token");
  for (int i = 0; i < kWarmUp; ++i) {
    form = t.RefreshForm(refresh);
    if (c.Send(url, &form) != 200) {
      state.SkipWithError(("refresh: " + c.body()).c_str());
      return;
    }
    refresh = Member(c.body(), "refresh_token");
  }
  ServerMeter meter(state, f);
  for (auto _ : state) {
    meter.Start();
    form = t.RefreshForm(refresh);
    if (c.Send(url, &form) != 200) {
      state.SkipWithError(("refresh: " + c.body()).c_str());
      break;
    }
    refresh = Member(c.body(), "refresh_token");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RefreshGrant)->Arg(8)->Threads(8)->MinTime(3)->UseRealTime();

void Userinfo(benchmark::State& state) {
  Fixture& f = Shared();
  if (!Ready(state, f)) return;
  const Target t = TargetOf(f, "confidential");
  Client c(f.seed["cookie"]);
  const std::string form = t.ExchangeForm(t.Code(c));
  if (c.Send(t.TokenURL(), &form) != 200) {
    state.SkipWithError(("exchange: " + c.body()).c_str());
    return;
  }
  const std::string access = Member(c.body(), "access_token");
  const std::string url = t.base + "/o/acme/oauth/userinfo";
  for (int i = 0; i < kWarmUp; ++i) {
    if (c.Send(url, nullptr, access) != 200) {
      state.SkipWithError(("userinfo: " + c.body()).c_str());
      return;
    }
  }
  ServerMeter meter(state, f);
  for (auto _ : state) {
    meter.Start();
    if (c.Send(url, nullptr, access) != 200) {
      state.SkipWithError(("userinfo: " + c.body()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Userinfo)->Arg(1)->Threads(8)->MinTime(3)->UseRealTime();

void Healthz(benchmark::State& state) {
  Fixture& f = Shared();
  if (!Ready(state, f)) return;
  Client c(f.seed["cookie"]);
  const std::string url = "https://" + f.server.addr + "/healthz";
  for (int i = 0; i < kWarmUp; ++i) {
    if (c.Send(url) != 200) {
      state.SkipWithError(("healthz: " + c.body()).c_str());
      return;
    }
  }
  ServerMeter meter(state, f);
  for (auto _ : state) {
    meter.Start();
    if (c.Send(url) != 200) {
      state.SkipWithError(("healthz: " + c.body()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Healthz)->Arg(1)->Threads(8)->MinTime(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
