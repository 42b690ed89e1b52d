// The query layer's two basic costs on a real database file with a warm
// statement cache: a point read by primary key through the read-only pool,
// and a one-row insert in a write transaction (begin, insert, commit), plus
// the insert alone inside a long transaction for comparison.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/sqlcgen/audit.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/queries.h"

namespace kestramar::sqlcgen {
namespace {

constexpr int kOrgs = 1000;

template <class T>
T Check(base::Result<T> r) {
  if (!r) {
    std::cerr << r.error().message() << "\n";
    std::abort();
  }
  return std::move(*r);
}
void Check(base::Status s) {
  if (!s) {
    std::cerr << s.error().message() << "\n";
    std::abort();
  }
}

// One migrated database with kOrgs organisations, shared by every benchmark.
struct Env {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> db;
  std::vector<std::string> org_ids;

  Env() {
    std::string templ = (std::filesystem::temp_directory_path() / "km-query-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    dir = templ;
    auto ctx = base::Context::Background();
    db = Check(db::OpenFile(ctx, (dir / "kestramar.db").string()));
    Check(db->Write(ctx, [&](db::Tx& tx) -> base::Status {
      Queries q = Queries(db->Writer()).WithTx(tx);
      for (int i = 0; i < kOrgs; ++i) {
        std::string id = fmt::format("0190a1b2-0000-7000-8000-{:012}", i);
        Check(q.CreateOrg(ctx, {.ID = id, .Name = fmt::format("Org {}", i), .Slug = fmt::format("org{}", i),
                                .CreatedAt = 1, .UpdatedAt = 1}));
        org_ids.push_back(id);
      }
      return base::Ok();
    }));
  }
  ~Env() {
    if (auto st = db->Close(); !st) std::fprintf(stderr, "close database: %s\n", st.error().message().c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Env& TheEnv() {
  static Env env;
  return env;
}

void BM_PointReadByPrimaryKey(benchmark::State& state) {
  Env& env = TheEnv();
  auto ctx = base::Context::Background();
  Queries q(env.db->Reader());
  std::size_t i = 0;
  for (auto _ : state) {
    auto org = q.GetOrg(ctx, env.org_ids[i++ % env.org_ids.size()]);
    if (!org) state.SkipWithError(org.error().message().c_str());
    benchmark::DoNotOptimize(org);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointReadByPrimaryKey);

InsertAuditEventParams AuditRow(std::int64_t n, const std::string& org) {
  return {.ID = fmt::format("0190a1b2-0000-7000-9000-{:012}", n), .OrgID = org, .Ts = n, .ActorType = "user",
          .ActorID = "u1", .ActorName = "Bench", .Action = "device.update", .TargetType = "device",
          .TargetID = "d1", .Details = "{\"name\":\"laptop\"}", .IP = "192.0.2.1"};
}

std::int64_t next_row = 0;

// One write transaction per row: BEGIN IMMEDIATE, the insert, COMMIT.
void BM_InsertInWriteTransaction(benchmark::State& state) {
  Env& env = TheEnv();
  auto ctx = base::Context::Background();
  Queries writer(env.db->Writer());
  for (auto _ : state) {
    auto done = env.db->Write(ctx, [&](db::Tx& tx) -> base::Status {
      return writer.WithTx(tx).InsertAuditEvent(ctx, AuditRow(++next_row, env.org_ids[0]));
    });
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertInWriteTransaction);

// The insert alone, many to one open transaction: 1000 per transaction, whose
// begin and commit are shared out among them.
void BM_InsertInsideOpenTransaction(benchmark::State& state) {
  constexpr int kBatch = 1000;
  Env& env = TheEnv();
  auto ctx = base::Context::Background();
  Queries writer(env.db->Writer());
  while (state.KeepRunningBatch(kBatch)) {
    Check(env.db->Write(ctx, [&](db::Tx& tx) -> base::Status {
      for (int i = 0; i < kBatch; ++i) {
        KM_TRY(writer.WithTx(tx).InsertAuditEvent(ctx, AuditRow(++next_row, env.org_ids[1])));
      }
      return base::Ok();
    }));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertInsideOpenTransaction);

}  // namespace
}  // namespace kestramar::sqlcgen

BENCHMARK_MAIN();
