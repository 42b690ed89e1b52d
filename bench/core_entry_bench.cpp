// The entry and certificate paths that gateways call over the control
// channel: checking an entry session (the entry proxy's cache misses land
// here) among a million stored sessions, loading a 4 KiB item of the
// certificate store, and answering a sidecar's certificate request.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/domain_fixture.h"
#include "internal/core/acme_storage.h"
#include "internal/core/certificates.h"
#include "internal/core/core.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/orgs.h"

namespace kestramar::core {
namespace {

using bench::Check;

// Fills one database on first use and times three calls of the certificate service against it.
// SharedEntryEnv builds the EntryEnv once, and its constructor works in dependent order: instance,
// organisation, user, device, resource, domains, filler sessions, then the one session whose token
// is known, the stored item and the certificate pass. The benchmarks use the organisation id,
// token and domain id it leaves behind. Errors during setup go through Check, while errors in a
// timed loop are reported on the benchmark's state.
constexpr int kSessions = 1'000'000;

struct EntryEnv : bench::DomainFixture {
  // token is the plain session token from the redemption. The two domain strings hold row ids such
  // as dom-int, not host names.
  std::string org, token, internal_domain, external_domain;

  EntryEnv() : DomainFixture("km-entry-bench") {
    auto ctx = base::Context::Background();
    Check(svc->EnsureInstance(ctx));
    // CreateOrg needs an acting principal. The organisation's id is only known from its result, so
    // it is bound as ?1 in the inserts below.
    authn::Principal root;
    root.Kind = "superadmin";
    root.SuperadminID = "root";
    org = Check(svc->CreateOrg(ctx, root, "Bench", "bench")).ID;
    auto& w = db->Writer();
    auto exec = [&](std::string_view sql, std::vector<db::Value> args = {}) { Check(w.ExecContext(ctx, sql, args)); };
    exec("INSERT INTO users (id, org_id, issuer, subject, email, name, status, org_role, created_at, updated_at) "
         "VALUES ('u-1', ?1, '', 'u-1', 'u1@example.test', 'U', 'active', 'user', 1, 1)",
         {org});
    // The rows build on each other: the device names user u-1, the resource names this device, and
    // both domains name the resource, so the inserts have to stay in this order.
    exec("INSERT INTO devices (id, org_id, name, kind, owner_user_id, ipv4, ipv6, created_at, updated_at) "
         "VALUES ('dev-1', ?1, 'host', 'stationary_user', 'u-1', '100.64.0.1', 'fd7a:115c:a1e0::1', 1, 1)",
         {org});
    exec("INSERT INTO resources (id, org_id, name, kind, host_device_id, created_at, updated_at) "
         "VALUES ('res-1', ?1, 'app', 'app', 'dev-1', 1, 1)",
         {org});
    external_domain = "dom-ext";
    exec("INSERT INTO domains (id, org_id, fqdn, kind, resource_id, verification_status, created_at, updated_at) "
         "VALUES ('dom-ext', ?1, 'app.example.org', 'external', 'res-1', 'verified', 1, 1)",
         {org});
    internal_domain = "dom-int";
    exec("INSERT INTO domains (id, org_id, fqdn, kind, resource_id, created_at, updated_at) "
         "VALUES ('dom-int', ?1, 'wiki.bench.internal', 'internal', 'res-1', 1, 1)",
         {org});
    // A million other sessions, so that the lookups are the ones of a full table.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
         "INSERT INTO entry_sessions (id, org_id, user_id, domain_id, token_hash, created_at, expires_at, "
         "last_seen_at) SELECT printf('00000000-0000-7000-8000-%012d', i), ?1, 'u-1', 'dom-ext', randomblob(32), "
         "1, 9000000000000, 9000000000000 FROM n",
         {org, kSessions});
    // The filler sessions hold random hashes with no known token, so the measured session is
    // issued by the service: a code for u-1 and dom-ext, redeemed under that domain's host name.
    // BM_EntrySession passes the same host name.
    const std::string code = Check(svc->Certificates().IssueEntryCode(ctx, org, "u-1", external_domain));
    token = Check(svc->Certificates().RedeemEntryCode(ctx, code, "app.example.org")).Token;
    // BM_StorageLoad4KiB loads this item by the same scope and path, so a change to either has to
    // be made in both places.
    Check(svc->Certificates().storageOp(ctx, "shared", "store", "certificates/acme/app.example.org/app.example.org.json",
                         std::string(4096, 'x'), false));
    svc->Certificates().maintainCerts(ctx);  // the internal name's certificate
  }
};

// The static is built during the first call, which each benchmark makes before its loop, so the
// seeding is not timed.
EntryEnv& SharedEntryEnv() {
  static EntryEnv env;
  return env;
}

void BM_EntrySession(benchmark::State& state) {
  EntryEnv& env = SharedEntryEnv();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto login = env.svc->Certificates().EntrySession(ctx, env.token, "app.example.org");
    // A failed lookup marks the run as failed with the service's message, so the time of an error
    // path is not taken for a result.
    if (!login) state.SkipWithError(login.error().message().c_str());
    benchmark::DoNotOptimize(login);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntrySession);

void BM_StorageLoad4KiB(benchmark::State& state) {
  EntryEnv& env = SharedEntryEnv();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = env.svc->Certificates().storageOp(ctx, "shared", "load", "certificates/acme/app.example.org/app.example.org.json", "",
                                false);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StorageLoad4KiB);

void BM_DomainCertificateOrgCA(benchmark::State& state) {
  EntryEnv& env = SharedEntryEnv();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    // Takes the domain's row id, not its host name. The constructor ran maintainCerts after
    // inserting this row.
    auto r = env.svc->Certificates().DomainCertificate(ctx, env.org, env.internal_domain);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DomainCertificateOrgCA);

}  // namespace
}  // namespace kestramar::core

BENCHMARK_MAIN();
