// The organisation's own OpenID Connect provider: signing an ID-token-sized
// claim set with the cached signer (compare `openssl speed rsa2048
// ecdsap256` on one core), the policy recheck of 10,000 active sessions of
// 200 clients with 1,000 to revoke, 1,000 back-channel logouts delivered to
// a loopback receiver while the read pool keeps serving, and the first key
// set of a new organisation with how long it held the single writer.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "bench/domain_fixture.h"
#include "bench/id_token_claims.h"
#include "internal/core/core.h"
#include "internal/core/live_state.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/service_options.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/netguard/netguard.h"
#include "internal/policy/builder.h"
#include "internal/store/scopes.h"
#include "platform/http/testing/loopback_receiver.h"
#include "platform/jose/signer.h"

namespace kestramar::core {
namespace {

using bench::Check;
using Clock = std::chrono::steady_clock;

const base::Context kCtx = base::Context::Background();

authn::Principal Root() {
  authn::Principal root;
  root.Kind = "superadmin";
  root.SuperadminID = "root";
  return root;
}

void BM_SignIDToken(benchmark::State& state, const char* alg) {
  bench::DomainFixture f("km-oidc-sign");
  Check(f.svc->EnsureInstance(kCtx));
  const std::string org = Check(f.svc->CreateOrg(kCtx, Root(), "Bench", "bench")).ID;
  const std::string claims = bench::IDTokenClaims();
  Check(f.svc->OIDCProvider().OrgSigner(kCtx, org, alg));  // made and cached before the loop
  for (auto _ : state) {
    auto [kid, s] = Check(f.svc->OIDCProvider().OrgSigner(kCtx, org, alg));
    auto token = Check(s->Key->Sign(kid, "JWT", claims));
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SignIDToken, RS256, "RS256");
BENCHMARK_CAPTURE(BM_SignIDToken, ES256, "ES256");

// 200 clients, each letting in the members of one team; 1,000 users, of
// whom the last 100 are in no team; 10,000 active sessions, ten per user,
// so that 1,000 are no longer allowed.
struct RecheckEnv : bench::DomainFixture {
  static constexpr int kClients = 200, kUsers = 1000, kSessions = 10'000, kOutside = 100;
  std::string org;
  std::shared_ptr<policy::OrgState> snapshot;

  RecheckEnv() : DomainFixture("km-oidc-recheck") {
    Check(svc->EnsureInstance(kCtx));
    org = Check(svc->CreateOrg(kCtx, Root(), "Bench", "bench")).ID;
    Exec("INSERT INTO teams (id, org_id, name, description, created_at, updated_at) "
         "VALUES ('team-1', ?1, 'Eng', '', 1, 1)",
         {org});
    policy::OrgRows rows;
    rows.Org = {org, "bench", "Bench", true};
    for (int i = 0; i < kUsers; ++i) {
      const std::string u = "u-" + std::to_string(i);
      Exec("INSERT INTO users (id, org_id, issuer, subject, email, name, status, org_role, created_at, updated_at) "
           "VALUES (?1, ?2, '', ?1, ?1 || '@example.test', ?1, 'active', 'user', 1, 1)",
           {u, org});
      rows.Users.push_back({u, u + "@example.test", u, true, {}});
      if (i < kUsers - kOutside) rows.Memberships.push_back({u, {"team-1", ""}});
    }
    snapshot = policy::BuildSnapshot(std::move(rows));
    for (int c = 0; c < kClients; ++c) {
      const std::string id = "oc-" + std::to_string(c);
      Exec("INSERT INTO oidc_clients (id, org_id, name, client_id, type, redirect_uris, post_logout_redirect_uris, "
           "allowed_scopes, claim_mapping, signing_alg, id_token_ttl_s, access_token_ttl_s, refresh_token_ttl_s, "
           "created_at, updated_at) VALUES (?1, ?2, ?1, ?1, 'public', '[]', '[]', '[\"openid\"]', '{}', 'RS256', "
           "3600, 3600, 2592000, 1, 1)",
           {id, org});
      Exec("INSERT INTO oidc_client_subjects (id, org_id, client_id, team_id) VALUES (?1, ?2, ?3, 'team-1')",
           {"ocs-" + std::to_string(c), org, id});
    }
    Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?2 - 1) "
         "INSERT INTO oidc_sessions (id, org_id, user_id, client_id, kind, amr, acr, auth_time, created_at, "
         "renewed_at, expires_at) SELECT printf('s-%05d', i), ?1, 'u-' || (i % ?3), 'oc-' || (i % ?4), "
         "'interactive', '[]', '', 1, i, i, 9000000000000 FROM n",
         {org, kSessions, kUsers, kClients});
  }
};

void BM_RevokeInvalidOIDCSessions(benchmark::State& state) {
  RecheckEnv env;
  std::size_t statements = 0;
  for (auto _ : state) {
    statements = env.Statements(
        [&] { Check(env.svc->OIDCProvider().RevokeInvalidOIDCSessions(kCtx, *env.snapshot)); });
    state.PauseTiming();
    env.Exec("UPDATE oidc_sessions SET revoked_at = NULL, revoke_reason = '' WHERE org_id = ?1", {env.org});
    state.ResumeTiming();
  }
  const auto revoked = Check(env.store->Org(env.org).ListActiveOIDCSessions(kCtx)).size();
  state.counters["sessions"] = static_cast<double>(revoked);
  state.counters["statements"] = static_cast<double>(statements);
}
BENCHMARK(BM_RevokeInvalidOIDCSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads per second through the service's database pool, kept busy with
// rounds of 64 reads, while `busy` runs.
template <class F>
double ReadRate(bench::DomainFixture& f, base::WorkerPool& pool, const std::string& org, F&& busy) {
  constexpr int kRound = 64;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::mutex mu;
      std::condition_variable cv;
      int left = kRound;
      for (int i = 0; i < kRound; ++i) {
        pool.Submit([&] {
          benchmark::DoNotOptimize(f.store->Org(org).GetOIDCSession(kCtx, "s-00001"));
          std::lock_guard lock(mu);
          if (--left == 0) cv.notify_one();
        });
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return left == 0; });
      reads.fetch_add(kRound);
    }
  });
  const auto start = Clock::now();
  busy();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  reader.join();
  return static_cast<double>(reads.load()) / secs;
}

// CPU time of the whole process so far, user and system.
double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Each iteration measures the read rate of the database pool alone for half
// a second, then while 1,000 revoked sessions are delivered, so that both
// rates see the same machine load; the counters give the median and the
// lowest share of the rate the reads kept, and the wall and CPU time of one
// round of deliveries without the reads.
void BM_DeliverLogouts(benchmark::State& state) {
  constexpr int kLogouts = 1000;
  RecheckEnv env;
  // The service again, on a database pool of its own that the reads share.
  base::WorkerPool db_pool(2);
  ServiceOptions options;
  options.pool = &db_pool;
  env.svc = core::New(*env.store, base::Logger(), "https://access.example.test", options);
  http::testing::LoopbackReceiver receiver({.threads = 4});
  if (!receiver.ok()) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  netguard::ClientOptions loopback;
  loopback.address_check_for_tests = [](const netip::Addr& a) { return a.IsLoopback(); };
  env.svc->LogoutHTTP = std::make_shared<netguard::Client>(std::chrono::seconds(10), loopback);
  env.Exec("UPDATE oidc_clients SET backchannel_logout_uri = ?1", {receiver.URL("/bc")});
  // Warm: the signer.
  Check(
      env.svc->OIDCProvider().RotateSigningKey(kCtx, bench::UserPrincipal(env.org, "u-0", "owner"), "RS256"));
  bool all_delivered = true;
  // One round of deliveries; its wall time.
  auto deliver = [&] {
    const std::size_t before = receiver.Count();
    const auto start = Clock::now();
    Check(env.svc->OIDCProvider().RevokeInvalidOIDCSessions(kCtx, *env.snapshot));
    all_delivered = receiver.WaitFor(before + kLogouts, std::chrono::seconds(30)) && all_delivered;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto reopen = [&] {
    env.Exec("UPDATE oidc_sessions SET revoked_at = NULL, revoke_reason = '' WHERE org_id = ?1", {env.org});
  };
  // A first round without the reads: what 1,000 deliveries cost alone.
  const double cpu_start = ProcessCPUSeconds();
  const double alone = deliver();
  const double alone_cpu = ProcessCPUSeconds() - cpu_start;
  reopen();
  std::vector<double> kept;
  for (auto _ : state) {
    const double idle =
        ReadRate(env, db_pool, env.org, [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
    double seconds = 0;
    const double during = ReadRate(env, db_pool, env.org, [&] { seconds = deliver(); });
    kept.push_back(during / idle);
    state.SetIterationTime(seconds);
    reopen();
  }
  if (!all_delivered) state.SkipWithError("not every logout arrived within 30 s");
  std::sort(kept.begin(), kept.end());
  state.counters["delivered"] = static_cast<double>(receiver.Count());
  state.counters["read_rate_kept_median"] = kept.empty() ? 0 : kept[kept.size() / 2];
  state.counters["read_rate_kept_min"] = kept.empty() ? 0 : kept.front();
  state.counters["alone_ms"] = alone * 1000;
  state.counters["alone_cpu_ms"] = alone_cpu * 1000;
  env.svc.reset();  // before the pool it runs on
}
BENCHMARK(BM_DeliverLogouts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

// The longest time the writer stayed in a transaction begun on `thread`:
// from its BEGIN to the start of its COMMIT or ROLLBACK (a commit in WAL
// mode without a sync is a few microseconds).
class WriterHold final : public db::StatementObserver {
 public:
  explicit WriterHold(std::thread::id thread) : thread_(thread) {}
  void OnStatement(std::string_view sql) override {
    if (std::this_thread::get_id() != thread_) return;
    if (sql.starts_with("BEGIN")) {
      begun_ = Clock::now();
    } else if (begun_ && (sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK"))) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *begun_).count();
      worst_us_ = std::max<std::int64_t>(worst_us_, us);
      begun_.reset();
    }
  }
  // Read once the thread is done.
  double WorstMillis() const { return static_cast<double>(worst_us_) / 1000.0; }

 private:
  const std::thread::id thread_;
  std::optional<Clock::time_point> begun_;
  std::int64_t worst_us_ = 0;
};

// The first key set of new organisations: how long its writes held the
// writer (writer_held_max_ms, the aim), and the longest wait a small write
// on another thread saw meanwhile (writer_wait_max_ms: that includes the
// probe's own scheduling on a loaded machine). RSA generation happens
// before the write, so the writer is held only for the inserts.
void BM_FirstKeySet(benchmark::State& state) {
  bench::DomainFixture f("km-oidc-keys");
  Check(f.svc->EnsureInstance(kCtx));
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> worst_us{0};
  const std::string probe_org = Check(f.svc->CreateOrg(kCtx, Root(), "Probe", "probe")).ID;
  int n = 0;
  std::vector<std::string> orgs;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "o" + std::to_string(i);
    orgs.push_back(Check(f.svc->CreateOrg(kCtx, Root(), name, name)).ID);
  }
  std::thread probe([&] {
    while (!stop.load()) {
      const auto start = Clock::now();
      Check(f.store->Write(kCtx, [&](store::Tx& tx) -> base::Status {
        benchmark::DoNotOptimize(tx.Instance().GetOrg(kCtx, probe_org));
        return base::Ok();
      }));
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      std::int64_t seen = worst_us.load();
      while (us > seen && !worst_us.compare_exchange_weak(seen, us)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The probe alone first, for comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::int64_t idle_us = worst_us.exchange(0);
  auto held = std::make_shared<WriterHold>(std::this_thread::get_id());
  f.db->SetStatementObserver(held);
  for (auto _ : state) {
    if (n == static_cast<int>(orgs.size())) {
      state.SkipWithError("out of organisations");
      break;
    }
    benchmark::DoNotOptimize(Check(f.svc->OIDCProvider().JWKS(kCtx, orgs[static_cast<std::size_t>(n++)])));
  }
  f.db->SetStatementObserver(nullptr);
  stop = true;
  probe.join();
  state.counters["writer_held_max_ms"] = held->WorstMillis();
  state.counters["writer_wait_max_ms"] = static_cast<double>(worst_us.load()) / 1000.0;
  state.counters["writer_wait_max_idle_ms"] = static_cast<double>(idle_us) / 1000.0;
}
BENCHMARK(BM_FirstKeySet)->Unit(benchmark::kMillisecond)->Iterations(32);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
