// The two background passes of sign-in:
// - one identity-provider check pass over 200 due users of one
//   organisation, against an in-process provider that answers at once
//   (renewed token, user information with the user's groups): the time is
//   the pass, refreshes and one write per user included;
// - one housekeeping pass over 1,000 active organisations holding 100,000
//   web sessions expired two days ago: the time is the pass, and
//   max_writer_wait_ms the longest an empty write of another task waited
//   for the writer during it (how long one write of the pass held it), and
//   idle_writer_wait_ms the same with the writer otherwise idle; beside
//   them, the longest step of the checkpointer under the writer lock (and
//   the frames it copied) and the writes held at the log's cap or backlog.

#include <benchmark/benchmark.h>

#include <boost/json/array.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bench/domain_fixture.h"
#include "internal/core/core.h"
#include "internal/core/idp_client.h"
#include "internal/core/idp_config.h"
#include "internal/store/store.h"
#include "platform/oidc/testing/fake_provider.h"

namespace kestramar::core {
namespace {

using bench::Check;
using oidc::testing::FakeProvider;
namespace json = boost::json;

constexpr int kDueUsers = 200;
constexpr int kOrgs = 1000;
constexpr int kSessionsPerOrg = 100;
constexpr std::int64_t kTwoDaysMs = 2 * 86'400'000;

// The text after `marker` up to "&" or the end.
std::string After(const std::string& text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return "";
  const auto from = at + marker.size();
  return text.substr(from, text.find('&', from) - from);
}

void BM_IdpCheckPass(benchmark::State& state) {
  bench::DomainFixture f("km-idp-checks-bench");
  const auto ctx = base::Context::Background();
  auto op = std::make_shared<FakeProvider>();
  op->token = [](const oidc::Request& r) -> base::Result<oidc::Response> {
    const std::string user = After(r.body, "refresh_token=rt-");
    return FakeProvider::JSON(200, {{"access_token", "at-" + user}, {"token_type", "Bearer"}, {"refresh_token", "rt-" + user}});
  };
  op->userinfo = [](const oidc::Request& r) -> base::Result<oidc::Response> {
    std::string user;
    for (const auto& [k, v] : r.headers) {
      if (k == "Authorization") user = After(v, "Bearer at-");
    }
    return FakeProvider::JSON(200, {{"sub", user}, {"groups", json::array{"staff", "eng"}}});
  };
  f.svc->IdP = std::make_unique<idp::Manager>([] { return std::string("https://km.test"); }, op);
  f.InsertOrg("org-1", "Bench", "bench");
  f.InsertDefaultOrgSettings("org-1");
  f.Exec("INSERT INTO idps (id, org_id, name, preset, issuer, client_id, scopes, roles_claim_path, enabled, "
         "created_at, updated_at) VALUES ('idp-1', 'org-1', 'corp', 'generic', ?1, ?2, '[\"openid\"]', 'groups', 1, 1, 1)",
         {FakeProvider::kIssuer, FakeProvider::kClientID});
  f.Exec("BEGIN", {});
  for (int i = 0; i < kDueUsers; ++i) {
    const std::string id = "u" + std::to_string(i);
    f.Exec("INSERT INTO users (id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role, "
           "org_role_source, refresh_token_enc, created_at, updated_at) VALUES (?1, 'org-1', 'idp-1', ?2, ?1, "
           "?1 || '@example.test', ?1, 'active', '[]', 'user', 'idp', ?3, 1, 1)",
           {id, FakeProvider::kIssuer, db::ToBlobValue(f.store->Box.Seal("rt-" + id, userRefreshTokenBinding(id)))});
  }
  f.Exec("COMMIT", {});
  f.svc->CheckIdpsOnce(ctx);  // discovery, once for the process
  for (auto _ : state) {
    state.PauseTiming();
    f.Exec("UPDATE users SET last_idp_check_at = NULL", {});
    state.ResumeTiming();
    f.svc->CheckIdpsOnce(ctx);
  }
  state.counters["users"] = kDueUsers;
  state.counters["token_requests"] = op->Count("/token");
}
BENCHMARK(BM_IdpCheckPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_HousekeepingPass(benchmark::State& state) {
  // What held the writer besides the pass's own writes: the checkpointer's
  // steps under the writer lock (the longest, and its frames), and writes
  // held at the log's cap or backlog.
  std::atomic<bool> counting{false};
  std::atomic<std::int64_t> locked_us{0}, locked_frames{0}, locked_steps{0}, cap_holds{0};
  db::Options options;
  options.checkpoint.tail_frames = static_cast<int>(state.range(0));
  options.checkpoint.backlog_frames = static_cast<int>(state.range(1));
  options.checkpoint.on_locked = [&](std::chrono::nanoseconds held, int frames) {
    if (!counting.load()) return;
    locked_steps.fetch_add(1);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(held).count();
    if (us > locked_us.load()) {
      locked_us.store(us);
      locked_frames.store(frames);
    }
  };
  options.checkpoint.on_hold = [&] {
    if (counting.load()) cap_holds.fetch_add(1);
  };
  bench::DomainFixture f("km-housekeeping-bench", "https://access.example.test", std::move(options));
  const auto ctx = base::Context::Background();
  f.Exec("BEGIN", {});
  for (int i = 0; i < kOrgs; ++i) {
    const std::string org = "org-" + std::to_string(i);
    f.InsertOrg(org, org, org);
    f.Exec("INSERT INTO users (id, org_id, issuer, subject, email, name, status, org_role, created_at, updated_at) "
           "VALUES (?1 || '-u', ?1, '', ?1, ?1 || '@example.test', ?1, 'active', 'user', 1, 1)",
           {org});
  }
  f.Exec("COMMIT", {});
  std::int64_t max_wait_us = 0, idle_wait_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::int64_t expired = base::UnixMillis(f.store->Now()) - kTwoDaysMs;
    f.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
           "INSERT INTO user_sessions (id, org_id, user_id, token_hash, created_at, last_seen_at, expires_at) "
           "SELECT 's-' || i, 'org-' || (i % ?2), 'org-' || (i % ?2) || '-u', x'00', 1, 1, ?3 FROM n",
           {std::int64_t{kOrgs * kSessionsPerOrg}, std::int64_t{kOrgs}, expired});
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> worst{0};
    std::thread probe([&] {
      while (!done.load()) {
        const auto t = std::chrono::steady_clock::now();
        Check(f.store->Write(ctx, [](store::Tx&) -> base::Status { return base::Ok(); }));
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count();
        if (us > worst.load()) worst.store(us);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // The same probe with the writer otherwise idle, for comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    idle_wait_us = std::max(idle_wait_us, worst.exchange(0));
    counting = true;
    state.ResumeTiming();
    f.svc->Housekeep(ctx);
    state.PauseTiming();
    counting = false;
    done = true;
    probe.join();
    max_wait_us = std::max(max_wait_us, worst.load());
    std::int64_t left = -1;
    Check(f.db->Writer().QueryRowContext(ctx, "SELECT count(*) FROM user_sessions", {}, [&](const db::Row& r) -> base::Status {
      left = r.Int(0);
      return base::Ok();
    }));
    if (left != 0) state.SkipWithError("expired web sessions are left");
    state.ResumeTiming();
  }
  state.counters["orgs"] = kOrgs;
  state.counters["sessions"] = kOrgs * kSessionsPerOrg;
  state.counters["max_writer_wait_ms"] = static_cast<double>(max_wait_us) / 1000.0;
  state.counters["idle_writer_wait_ms"] = static_cast<double>(idle_wait_us) / 1000.0;
  state.counters["max_locked_checkpoint_ms"] = static_cast<double>(locked_us.load()) / 1000.0;
  state.counters["its_frames"] = static_cast<double>(locked_frames.load());
  state.counters["locked_checkpoints"] = static_cast<double>(locked_steps.load());
  state.counters["writes_held"] = static_cast<double>(cap_holds.load());
}
// The checkpointer as it is by default, and for comparison with the writer
// held for whatever the log holds once it is long and writes paced only by
// the cap.
BENCHMARK(BM_HousekeepingPass)
    ->ArgNames({"tail_frames", "backlog_frames"})
    ->Args({db::CheckpointOptions{}.tail_frames, db::CheckpointOptions{}.backlog_frames})
    ->Args({1 << 30, db::kLogCapFrames})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
