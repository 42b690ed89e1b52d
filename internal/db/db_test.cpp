#include "internal/db/db.h"
#include "platform/base/cpus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "internal/db/migrate.h"
#include "internal/db/statement_counter.h"
#include "internal/db/test_util.h"

namespace kestramar::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::MustExec;
using testing::Rows;
using testing::Scalar;
using testing::Signals;
using testing::TempDir;

base::Context Bg() { return base::Context::Background(); }

// How many descriptors of this process are open on `path` or its WAL files.
int OpenDescriptors(const std::filesystem::path& path) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(path.string())) ++n;
  }
  return n;
}

std::unique_ptr<DB> MustOpen(const TempDir& dir, const Options& options = {}) {
  auto db = Open(Bg(), dir.path().string(), options);
  if (!db) {
    ADD_FAILURE() << db.error().message();
    return nullptr;
  }
  return std::move(*db);
}

TEST(Open, CreatesTheFileAtTheLatestVersionAndASecondOpenAppliesNothing) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Path(), dir.File("kestramar.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("kestramar.db")));
  EXPECT_EQ(Scalar(db->Reader(), "SELECT max(version) FROM schema_migrations"), "36");
  EXPECT_EQ(Scalar(db->Reader(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Scalar(db->Reader(), "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(Scalar(db->Reader(), "PRAGMA busy_timeout"), "10000");
  EXPECT_EQ(Scalar(db->Writer(), "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(Scalar(db->Writer(), "PRAGMA temp_store"), "2");   // MEMORY
  // Readers get the larger page cache, the writer keeps SQLite's default.
  EXPECT_EQ(Scalar(db->Reader(), "PRAGMA cache_size"), std::to_string(-kReaderCacheKiB));
  EXPECT_EQ(Scalar(db->Writer(), "PRAGMA cache_size"), "-2000");
  auto recorded = Rows(db->Reader(), "SELECT id, version, applied, recorded_at FROM schema_migrations ORDER BY id");
  EXPECT_EQ(recorded.size(), 35u);
  ASSERT_TRUE(db->Close());

  db = MustOpen(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(Rows(db->Reader(), "SELECT id, version, applied, recorded_at FROM schema_migrations ORDER BY id"),
            recorded);
}

TEST(Open, FailingScriptLeavesNothingOpenAndTheVersionBefore) {
  TempDir dir;
  std::string path = dir.File("kestramar.db");
  {
    auto conn = testing::MustOpenConn(path);
    ASSERT_TRUE(Migrate(Bg(), *conn, 30));
    // The last script creates this table; it now fails.
    MustExec(*conn, "CREATE TABLE app_groups (id TEXT)");
  }
  auto db = OpenFile(Bg(), path);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().message(), StartsWith("migrate: "));
  EXPECT_THAT(db.error().message(), HasSubstr("00031_app_groups.sql"));
  EXPECT_THAT(db.error().message(), HasSubstr("already exists"));
  EXPECT_EQ(OpenDescriptors(path), 0);

  auto conn = testing::MustOpenConn(path);
  EXPECT_EQ(SchemaVersion(Bg(), *conn).value_or(-1), 30);
  EXPECT_EQ(Scalar(*conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'app_group_members'"), "0");
}

TEST(Open, FailingOwnTransactionScriptRollsBackAndRestoresReferenceChecks) {
  TempDir dir;
  std::string path = dir.File("kestramar.db");
  auto conn = testing::MustOpenConn(path);
  ASSERT_TRUE(Migrate(Bg(), *conn, 29));
  // The rebuild of access_rules in the next script collides with this.
  MustExec(*conn, "CREATE TABLE access_rules_new (id TEXT)");
  auto st = Migrate(Bg(), *conn);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("migrate: version 30 (00030_everyone_rules.sql): "));
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(Scalar(*conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(SchemaVersion(Bg(), *conn).value_or(-1), 29);
}

TEST(Open, AConnectionThatCannotEnforceReferencesAgainIsClosed) {
  TempDir dir;
  auto conn = testing::MustOpenConn(dir.File("kestramar.db"));
  // Stands in for a connection on which references cannot be switched back
  // on after a script that switched them off failed.
  sqlite3_set_authorizer(
      conn->handle(),
      [](void*, int action, const char* name, const char* value, const char*, const char*) {
        const bool enable_keys = action == SQLITE_PRAGMA && std::string_view(name) == "foreign_keys" && value &&
                                 std::string_view(value) == "1";
        return enable_keys ? SQLITE_DENY : SQLITE_OK;
      },
      nullptr);
  const EmbeddedFile files[] = {
      {"00001_rebuild.sql", "-- migrate: own transaction\nPRAGMA foreign_keys = 0;\nSELECT * FROM missing;"}};
  auto st = MigrateScripts(Bg(), *conn, testing::Must(ParseScripts(files)));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("migrate: version 1 (00001_rebuild.sql): no such table: missing\n"
                                               "re-enable foreign keys after the failed migration: not authorized; "
                                               "the connection is closed"));
  // Nothing goes on without reference checks.
  auto later = conn->ExecContext(Bg(), "SELECT 1", {});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "sql: database is closed");
}

TEST(Open, UnopenableFileFailsWithOpenDatabase) {
  TempDir dir;
  auto missing = OpenFile(Bg(), dir.File("no/such/folder/kestramar.db"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("open database: "));

  std::string junk = dir.File("junk.db");
  std::FILE* f = std::fopen(junk.c_str(), "wb");
  std::fputs("this is not a database file, it only holds text of some length ......", f);
  std::fclose(f);
  auto broken = OpenFile(Bg(), junk);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("open database: "));
  EXPECT_EQ(OpenDescriptors(junk), 0);
}

TEST(Open, PathIsAPlainFileNameNeverAUri) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Read as a URI this would be a database in memory, and no file.
  const std::string name = "file:kestramar.db?mode=memory#%41";
  auto db = OpenFile(Bg(), name);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / name));
}

TEST(Pool, SizeFollowsTheProcessorsBetweenTwoAndEight) {
  const std::pair<unsigned, int> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}, {16, 8}};
  for (auto [processors, want] : cases) EXPECT_EQ(ReaderPoolSize(processors), want) << processors;
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->ReaderLimit(), ReaderPoolSize(base::UsableCpus()));
}

TEST(Pool, ReaderRefusesWritesAndSeesCommittedRows) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  auto err = testing::ExecError(db->Reader(), "INSERT INTO instance_secrets (name, value_enc, created_at) VALUES ('a', x'00', 1)");
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, HasSubstr("readonly"));
  MustExec(db->Writer(), "INSERT INTO instance_secrets (name, value_enc, created_at) VALUES ('a', x'00', 1)");
  EXPECT_EQ(Scalar(db->Reader(), "SELECT count(*) FROM instance_secrets"), "1");
}

// Every statement of a read transaction sees the state its first one saw,
// whatever commits meanwhile; the transaction ends on every way out, so the
// connection it used (the thread's own, taken again by its next read) sees
// later commits.
TEST(Pool, AReadTransactionSeesOneStateAndEndsOnEveryWayOut) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  const char* insert = "INSERT INTO instance_secrets (name, value_enc, created_at) VALUES (?1, x'00', 1)";
  const char* count = "SELECT count(*) FROM instance_secrets";
  MustExec(db->Writer(), insert, {"a"});
  ASSERT_TRUE(db->Read(Bg(), [&](DBTX& tx) -> Status {
    EXPECT_EQ(Scalar(tx, count), "1");
    MustExec(db->Writer(), insert, {"b"});
    EXPECT_EQ(Scalar(db->Reader(), count), "2");  // another connection, outside the transaction
    EXPECT_EQ(Scalar(tx, count), "1");
    EXPECT_TRUE(testing::ExecError(tx, "DELETE FROM instance_secrets"));
    return base::Ok();
  }));

  auto failed = db->Read(Bg(), [&](DBTX& tx) -> Status {
    EXPECT_EQ(Scalar(tx, count), "2");
    return base::Fail("give up");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "give up");
  MustExec(db->Writer(), insert, {"c"});
  EXPECT_EQ(Scalar(db->Reader(), count), "3");

  EXPECT_THROW(base::IgnoreFailure(db->Read(Bg(),
                                            [&](DBTX& tx) -> Status {
                                              EXPECT_EQ(Scalar(tx, count), "3");
                                              throw std::runtime_error("broken invariant");
                                            }),
                                   "it throws before it returns"),
               std::runtime_error);
  MustExec(db->Writer(), insert, {"d"});
  EXPECT_EQ(Scalar(db->Reader(), count), "4");

  // An ended context ends the read all the same.
  auto ctx = Bg().WithCancel();
  auto cancelled = db->Read(ctx, [&](DBTX& tx) -> Status {
    EXPECT_EQ(Scalar(tx, count), "4");
    ctx.Cancel();
    return base::Ok();
  });
  EXPECT_TRUE(cancelled);
  MustExec(db->Writer(), insert, {"e"});
  EXPECT_EQ(Scalar(db->Reader(), count), "5");
}

TEST(Pool, ReadersWaitForAFreeConnection) {
  TempDir dir;
  auto db = MustOpen(dir, Options{.reader_connections = 2});
  ASSERT_TRUE(db);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto st = db->Reader().QueryContext(Bg(), "SELECT 1", {}, [&](const Row&) -> Status {
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Each stays on its connection until both have been in use at once
        // (the deadline only stops a broken run).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (most.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        --inside;
        return base::Ok();
      });
      EXPECT_TRUE(st);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 2);
}

TEST(Pool, AWaitForAConnectionEndsWithItsContext) {
  TempDir dir;
  auto db = MustOpen(dir, Options{.reader_connections = 1});
  ASSERT_TRUE(db);
  std::latch holding(1), release(1);
  std::thread holder([&] {
    auto st = db->Reader().QueryContext(Bg(), "SELECT 1", {}, [&](const Row&) -> Status {
      holding.count_down();
      release.wait();
      return base::Ok();
    });
    EXPECT_TRUE(st);
  });
  holding.wait();
  // Cancelled from another thread.
  auto cancelled = Bg().WithCancel();
  std::thread canceller([&] { cancelled.Cancel(); });
  auto r = db->Reader().ExecContext(cancelled, "SELECT 1", {});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().message();
  // A deadline of its own, and one armed on a clock's timer.
  const auto start = std::chrono::steady_clock::now();
  r = db->Reader().ExecContext(Bg().WithDeadline(start + std::chrono::milliseconds(50)), "SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  base::ManualClock clock(std::chrono::system_clock::now());
  const auto timed = Bg().WithTimeout(std::chrono::hours(1), clock);
  std::thread advance([&] { clock.Advance(std::chrono::hours(1)); });
  r = db->Reader().ExecContext(timed, "SELECT 1", {});
  advance.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  release.count_down();
  holder.join();
  EXPECT_EQ(Scalar(db->Reader(), "SELECT 1"), "1");
}

TEST(Pool, ANestedReadTakesAnotherConnectionAndCloseWaitsForTheLeasedOnes) {
  TempDir dir;
  auto db = MustOpen(dir, Options{.reader_connections = 2});
  ASSERT_TRUE(db);
  // A visitor that reads again on its own thread gets the second
  // connection, not its own busy one.
  int inner = 0;
  auto nested = db->Reader().QueryContext(Bg(), "SELECT 1", {}, [&](const Row&) -> Status {
    return db->Reader().QueryContext(Bg(), "SELECT 2", {}, [&](const Row& row) -> Status {
      inner = static_cast<int>(row.Int(0));
      return base::Ok();
    });
  });
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(inner, 2);

  // Close while a connection is leased: it ends once the lease does, with
  // every connection closed, and later reads fail.
  std::latch holding(1), release(1);
  std::thread holder([&] {
    auto st = db->Reader().QueryContext(Bg(), "SELECT 1", {}, [&](const Row&) -> Status {
      holding.count_down();
      release.wait();
      return base::Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  holding.wait();
  std::thread closer([&] { EXPECT_TRUE(db->Close()); });
  release.count_down();
  holder.join();
  closer.join();
  EXPECT_EQ(OpenDescriptors(db->Path()), 0);
  auto after = db->Reader().ExecContext(Bg(), "SELECT 1", {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "sql: database is closed");
}

TEST(Writer, ConcurrentTransactionsRunOneAfterTheOther) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  MustExec(db->Writer(), "INSERT INTO instance_secrets (name, value_enc, created_at) VALUES ('n', x'', 0)");
  // Each transaction reads the counter, waits, and writes it plus one; any
  // interleaving would lose an increment.
  constexpr int kWriters = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // The first transaction stays open until every writer has come to
  // Write: a writer let in beside it would be seen inside at once.
  std::latch arrived(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      std::thread outside;
      arrived.count_down();
      auto c = db->Write(Bg(), [&](Tx& tx) -> Status {
        if (++inside != 1) overlapped = true;
        arrived.wait();
        std::int64_t n = -1;
        auto st = tx.QueryRowContext(Bg(), "SELECT created_at FROM instance_secrets WHERE name = 'n'", {},
                                     [&](const Row& r) -> Status {
                                       n = r.Int(0);
                                       return base::Ok();
                                     });
        EXPECT_TRUE(st);
        std::vector<Value> args{n + 1};
        EXPECT_TRUE(tx.ExecContext(Bg(), "UPDATE instance_secrets SET created_at = ?1 WHERE name = 'n'", args));
        // Statements outside a transaction queue behind it.
        if (i % 2 == 0) {
          outside = std::thread([&] {
            std::vector<Value> a{"s" + std::to_string(i)};
            auto r = db->Writer().ExecContext(
                Bg(), "INSERT INTO instance_secrets (name, value_enc, created_at) VALUES (?1, x'00', 0)", a);
            EXPECT_TRUE(r) << (r ? "" : r.error().message());
          });
        }
        --inside;
        return base::Ok();
      });
      if (!c) {
        ADD_FAILURE() << c.error().message();
        ++failures;
      }
      if (outside.joinable()) outside.join();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(Scalar(db->Reader(), "SELECT created_at FROM instance_secrets WHERE name = 'n'"), std::to_string(kWriters));
  EXPECT_EQ(Scalar(db->Reader(), "SELECT count(*) FROM instance_secrets"), std::to_string(1 + kWriters / 2));
}

TEST(Writer, TransactionEndsOnEveryWayOut) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  // The transaction lives only inside the callback: it cannot be carried
  // to another thread (across a co_await) and released there.
  static_assert(!std::is_move_constructible_v<Tx> && !std::is_move_assignable_v<Tx>);
  const char* insert = "INSERT INTO instance_secrets (name, value_enc, created_at) VALUES (?1, x'00', 1)";
  auto failed = db->Write(Bg(), [&](Tx& tx) -> Status {
    KM_TRY(tx.ExecContext(Bg(), insert, std::vector<Value>{"failed"}));
    // The writer belongs to the transaction: a statement or a write beside
    // it on the same thread is refused instead of waiting for ever.
    auto beside = db->Writer().ExecContext(Bg(), insert, std::vector<Value>{"beside"});
    EXPECT_FALSE(beside);
    if (!beside) {
      EXPECT_THAT(beside.error().message(), HasSubstr("held by a transaction"));
    }
    auto nested = db->Write(Bg(), [](Tx&) -> Status { return base::Ok(); });
    EXPECT_FALSE(nested);
    if (!nested) {
      EXPECT_THAT(nested.error().message(), StartsWith("begin: sql: the writer is held by a transaction"));
    }
    return base::Fail("give up");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "give up");
  EXPECT_THROW(base::IgnoreFailure(db->Write(Bg(),
                               [&](Tx& tx) -> Status {
                                 EXPECT_TRUE(tx.ExecContext(Bg(), insert, std::vector<Value>{"thrown"}));
                                 throw std::runtime_error("broken invariant");
                               }), "it throws before it returns"),
               std::runtime_error);
  auto ctx = Bg().WithCancel();
  auto cancelled = db->Write(ctx, [&](Tx& tx) -> Status {
    KM_TRY(tx.ExecContext(Bg(), insert, std::vector<Value>{"cancelled"}));
    ctx.Cancel();
    return base::Ok();
  });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "commit: context canceled");
  // A failed statement leaves the transaction open for the callback to decide.
  ASSERT_TRUE(db->Write(Bg(), [&](Tx& tx) -> Status {
    KM_TRY(tx.ExecContext(Bg(), insert, std::vector<Value>{"kept"}));
    EXPECT_FALSE(tx.ExecContext(Bg(), insert, std::vector<Value>{"kept"}));
    return base::Ok();
  }));
  EXPECT_EQ(Scalar(db->Reader(), "SELECT group_concat(name) FROM instance_secrets"), "kept");
  // Every way out released the writer.
  EXPECT_TRUE(db->Writer().ExecContext(Bg(), "SELECT 1", {}));
}

// A write for WriteQueued: its callback and its context.
struct QueuedWrite {
  std::function<Status(Tx&)> fn;
  base::Context ctx = Bg();
};

// Runs `first` as a write that holds the writer until each of `queued`
// has come to Write behind it, one after the other, then lets them go; the
// outcome of each, "ok", its failure's text or "threw: <what>", first's
// first.
std::vector<std::string> WriteQueued(DB& db, Signals& arrivals, const std::function<Status(Tx&)>& first,
                                     const std::vector<QueuedWrite>& queued) {
  std::vector<std::string> outcomes(queued.size() + 1);
  auto run = [&](std::size_t i, const base::Context& ctx, const std::function<Status(Tx&)>& fn) {
    try {
      auto st = db.Write(ctx, fn);
      outcomes[i] = st ? "ok" : st.error().message();
    } catch (const std::exception& e) {
      outcomes[i] = std::string("threw: ") + e.what();
    }
  };
  std::latch holding(1);
  std::latch release(1);
  const std::function<Status(Tx&)> holder = [&](Tx& tx) -> Status {
    holding.count_down();
    release.wait();
    return first(tx);
  };
  std::vector<std::thread> threads;
  threads.emplace_back(run, 0, Bg(), std::cref(holder));
  holding.wait();
  const int before = arrivals.Count();
  for (std::size_t i = 0; i < queued.size(); ++i) {
    threads.emplace_back(run, i + 1, std::cref(queued[i].ctx), std::cref(queued[i].fn));
    EXPECT_TRUE(arrivals.WaitFor(before + static_cast<int>(i) + 1));
  }
  release.count_down();
  for (auto& t : threads) t.join();
  return outcomes;
}

TEST(Writer, QueuedWritesShareOneTransactionAndEachKeepsItsOwnOutcome) {
  TempDir dir;
  Signals arrivals;
  Options options;
  options.on_write_queued = [&] { arrivals.Add(); };
  auto db = MustOpen(dir, options);
  ASSERT_TRUE(db);
  auto counter = std::make_shared<StatementCounter>();
  db->SetStatementObserver(counter);
  const std::uint64_t generation = db->WriteGeneration();
  std::vector<std::string> order;  // the callbacks run one at a time
  auto insert = [&](Tx& tx, const std::string& name) -> Status {
    order.push_back(name);
    KM_TRY(tx.ExecContext(Bg(),
                          "INSERT INTO instance_secrets (name, value_enc, created_at) VALUES (?1, x'00', 1)",
                          std::vector<Value>{name}));
    return base::Ok();
  };
  auto names = [](DBTX& on) {
    return Scalar(on,
                  "SELECT group_concat(name, ',') FROM (SELECT name FROM instance_secrets ORDER BY name)");
  };
  auto outcomes = WriteQueued(*db, arrivals, [&](Tx& tx) { return insert(tx, "first"); },
                              {
                                  {[&](Tx& tx) { return insert(tx, "a"); }},
                                  {[&](Tx& tx) -> Status {
                                    KM_TRY(insert(tx, "b"));
                                    return base::Fail("refused b");
                                  }},
                                  {[&](Tx& tx) -> Status {
                                    KM_TRY(insert(tx, "c"));
                                    throw std::runtime_error("broken c");
                                  }},
                                  {[&](Tx& tx) -> Status {
                                    // Its second statement fails; the callback keeps the first.
                                    KM_TRY(insert(tx, "d"));
                                    EXPECT_FALSE(insert(tx, "d"));
                                    return base::Ok();
                                  }},
                                  {[&](Tx& tx) -> Status {
                                    // Sees what the writes before it kept, and only that.
                                    EXPECT_EQ(names(tx), "a,d,first");
                                    return insert(tx, "e");
                                  }},
                              });
  EXPECT_THAT(outcomes, ::testing::ElementsAre("ok", "ok", "refused b", "threw: broken c", "ok", "ok"));
  EXPECT_THAT(order, ::testing::ElementsAre("first", "a", "b", "c", "d", "d", "e"));
  EXPECT_EQ(names(db->Reader()), "a,d,e,first");
  // One transaction: the first write ran alone, the others each inside a
  // savepoint of its own.
  auto all = counter->All();
  EXPECT_EQ(std::count(all.begin(), all.end(), "BEGIN IMMEDIATE"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "COMMIT"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "SAVEPOINT km_write"), 5);
  EXPECT_EQ(std::count(all.begin(), all.end(), "ROLLBACK TO km_write"), 2);
  EXPECT_GT(db->WriteGeneration(), generation);

  // A context that ends in its callback fails that write only; a commit
  // that fails fails every write it would have kept.
  auto cancelled = Bg().WithCancel();
  outcomes = WriteQueued(*db, arrivals, [&](Tx& tx) { return insert(tx, "g"); },
                         {
                             {[&](Tx& tx) { return insert(tx, "h"); }},
                             {[&](Tx& tx) -> Status {
                                KM_TRY(insert(tx, "i"));
                                cancelled.Cancel();
                                return base::Ok();
                              },
                              cancelled},
                             {[&](Tx& tx) -> Status {
                               // A reference checked only at the commit.
                               KM_TRY(tx.ExecContext(Bg(), "PRAGMA defer_foreign_keys = ON", {}));
                               testing::InsertUser(tx, "u1", "org-missing", "u1@example.test", "U1");
                               return base::Ok();
                             }},
                         });
  const std::string refused = "commit: FOREIGN KEY constraint failed";
  EXPECT_THAT(outcomes, ::testing::ElementsAre(refused, refused, "commit: context canceled", refused));
  EXPECT_EQ(names(db->Reader()), "a,d,e,first");
  EXPECT_EQ(Scalar(db->Reader(), "SELECT count(*) FROM users"), "0");
  // Every way out released the writer.
  EXPECT_TRUE(db->Writer().ExecContext(Bg(), "SELECT 1", {}));
}

TEST(Statements, BindAndReadValuesAsTheyAre) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  DBTX& w = db->Writer();
  MustExec(w, "INSERT INTO orgs (id, name, slug, status, branding_logo, branding_name, created_at, updated_at)"
              " VALUES (?1, ?2, ?3, 'active', ?4, ?5, 1, 1)",
           {"a", "A", "aa", Blob{""}, std::string()});
  MustExec(w, "INSERT INTO orgs (id, name, slug, status, branding_logo, created_at, updated_at)"
              " VALUES (?1, ?2, ?3, 'active', ?4, 1, 1)",
           {"b", "B", "bb", Value()});
  MustExec(w, "INSERT INTO orgs (id, name, slug, status, branding_logo, created_at, updated_at)"
              " VALUES (?1, ?2, ?3, 'active', ?4, 1, 1)",
           {"c", "C", "cc", Blob{std::string("\0x\xff", 3)}});
  EXPECT_THAT(Rows(w, "SELECT id, typeof(branding_logo), length(branding_logo), typeof(branding_name),"
                      " quote(branding_name) FROM orgs ORDER BY id"),
              ::testing::ElementsAre("a|blob|0|text|''", "b|null|NULL|text|''", "c|blob|3|text|''"));
  std::string blob;
  bool null = false;
  ASSERT_TRUE(w.QueryRowContext(Bg(), "SELECT branding_logo, branding_logo IS NULL FROM orgs WHERE id = ?1",
                                std::vector<Value>{"c"}, [&](const Row& r) -> Status {
                                  blob = r.Blob(0);
                                  null = r.IsNull(0);
                                  return base::Ok();
                                }));
  EXPECT_EQ(blob, std::string("\0x\xff", 3));
  EXPECT_FALSE(null);

  // One-row reads tell "no row"; counts, rows changed and the argument count.
  auto none = w.QueryRowContext(Bg(), "SELECT id FROM orgs WHERE id = 'zz'", {}, [](const Row&) { return base::Ok(); });
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kNoRows));
  EXPECT_EQ(w.ExecContext(Bg(), "UPDATE orgs SET name = name", {}).value_or(-1), 3);
  auto wrong = w.ExecContext(Bg(), "UPDATE orgs SET name = ?1 WHERE id = ?2", std::vector<Value>{"x"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "sql: expected 2 arguments, got 1");
  auto two = w.ExecContext(Bg(), "UPDATE orgs SET name = 'x'; DELETE FROM orgs", {});
  ASSERT_FALSE(two);
  EXPECT_EQ(Scalar(w, "SELECT count(*) FROM orgs WHERE name = 'x'"), "0");
  auto unique = w.ExecContext(Bg(), "INSERT INTO orgs (id, name, slug, status, created_at, updated_at)"
                                    " VALUES ('d', 'D', 'aa', 'active', 1, 1)", {});
  ASSERT_FALSE(unique);
  EXPECT_THAT(unique.error().message(), HasSubstr("UNIQUE constraint failed"));
  EXPECT_NE(SqliteCode(unique.error()), 0);
}

TEST(Statements, WalksReleaseTheirCursorAndMayNest) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  const char* list = "SELECT value FROM json_each('[1,2,3]')";
  // The commit succeeds: no cursor keeps the transaction busy.
  auto committed = db->Write(Bg(), [&](Tx& tx) -> Status {
    int outer = 0, inner = 0;
    auto st = tx.QueryContext(Bg(), list, {}, [&](const Row&) -> Status {
      ++outer;
      return tx.QueryContext(Bg(), list, {}, [&](const Row&) -> Status {
        ++inner;
        return base::Ok();
      });
    });
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(outer, 3);
    EXPECT_EQ(inner, 9);
    // A visitor's failure ends the walk; the statement is usable again.
    int seen = 0;
    auto stop = tx.QueryContext(Bg(), list, {}, [&](const Row&) -> Status {
      ++seen;
      return base::Fail("stop");
    });
    EXPECT_FALSE(stop);
    if (!stop) {
      EXPECT_EQ(stop.error().message(), "stop");
    }
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(testing::Column(tx, list).size(), 3u);
    return base::Ok();
  });
  EXPECT_TRUE(committed) << committed.error().message();
}

TEST(Statements, CancellationStopsBeforeAndDuringAStatement) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  auto cancelled = Bg().WithCancel();
  cancelled.Cancel();
  auto r = db->Writer().ExecContext(cancelled, "INSERT INTO instance_secrets (name, value_enc, created_at)"
                                               " VALUES ('a', x'00', 1)", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_EQ(Scalar(db->Reader(), "SELECT count(*) FROM instance_secrets"), "0");
  bool ran = false;
  auto begun = db->Write(cancelled, [&](Tx&) -> Status {
    ran = true;
    return base::Ok();
  });
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().message(), "begin: context canceled");
  EXPECT_FALSE(ran);

  // The first row arrives at once; the context is cancelled while the
  // statement looks for the next one, which would take minutes.
  auto ctx = Bg().WithCancel();
  std::latch first_row(1);
  std::thread canceller([&] {
    first_row.wait();
    ctx.Cancel();
  });
  int rows = 0;
  auto start = std::chrono::steady_clock::now();
  auto st = db->Reader().QueryContext(
      ctx,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000000000) "
      "SELECT i FROM n WHERE i = 1 OR i = 4000000000",
      {}, [&](const Row&) {
        if (rows++ == 0) first_row.count_down();
        return base::Ok();
      });
  if (rows == 0) first_row.count_down();  // lets the canceller end when the query failed at once
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled)) << st.error().message();
  EXPECT_EQ(rows, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The connection works normally afterwards.
  EXPECT_EQ(Scalar(db->Reader(), "SELECT 1"), "1");
}

TEST(Statements, AShortWalkCancelledByItsVisitorStopsAtTheNextRow) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  // A few steps of the statement only: the walk is stopped through its
  // first row, not through the statement's own length.
  auto ctx = Bg().WithCancel();
  int rows = 0;
  auto st = db->Reader().QueryContext(ctx, "SELECT value FROM json_each('[1,2,3]')", {}, [&](const Row&) {
    if (++rows == 1) ctx.Cancel();
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled)) << st.error().message();
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(Scalar(db->Reader(), "SELECT 1"), "1");
}

TEST(Backup, CopiesTheLastCommitWhileWritesGoOn) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  std::atomic<bool> stop{false};
  // Set once some batches are committed (or the writer gave up), so that
  // the copy starts while writes are going on.
  std::latch writing(1);
  std::thread writer([&] {
    struct Arrive {
      std::latch& l;
      bool done = false;
      void once() {
        if (!done) l.count_down();
        done = true;
      }
      ~Arrive() { once(); }
    } arrive{writing};
    for (int batch = 0; !stop; ++batch) {
      if (batch == 2) arrive.once();
      ASSERT_TRUE(db->Write(Bg(), [&](Tx& tx) -> Status {
        for (int i = 0; i < 10; ++i) {
          std::vector<Value> args{"k" + std::to_string(batch) + "-" + std::to_string(i)};
          KM_TRY(tx.ExecContext(Bg(), "INSERT INTO instance_secrets (name, value_enc, created_at)"
                                      " VALUES (?1, randomblob(2000), 1)", args));
        }
        return base::Ok();
      }));
    }
  });
  writing.wait();
  std::string copy = dir.File("copy.db");
  auto st = db->Backup(Bg(), copy);
  stop = true;
  writer.join();
  ASSERT_TRUE(st) << st.error().message();

  auto conn = testing::MustOpenConn(copy);
  EXPECT_EQ(Scalar(*conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(SchemaVersion(Bg(), *conn).value_or(-1), 36);
  int rows = std::stoi(Scalar(*conn, "SELECT count(*) FROM instance_secrets"));
  EXPECT_GT(rows, 0);
  EXPECT_EQ(rows % 10, 0) << "the copy holds part of a transaction";
}

TEST(Backup, ReplacesAnExistingFileAndFailsInAMissingFolder) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  MustExec(db->Writer(), "INSERT INTO instance_secrets (name, value_enc, created_at) VALUES ('live', x'00', 1)");

  std::string existing = dir.File("old.db");
  {
    auto other = testing::MustOpenConn(existing);
    MustExec(*other, "CREATE TABLE leftover (x); INSERT INTO leftover VALUES (1);");
  }
  ASSERT_TRUE(db->Backup(Bg(), existing));
  auto conn = testing::MustOpenConn(existing);
  EXPECT_EQ(Scalar(*conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'leftover'"), "0");
  EXPECT_EQ(Scalar(*conn, "SELECT name FROM instance_secrets"), "live");

  auto before = std::filesystem::last_write_time(db->Path());
  auto missing = db->Backup(Bg(), dir.File("missing/copy.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "backup to " + dir.File("missing/copy.db") + ": the folder " + dir.File("missing") + " does not exist");
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
  auto onto_dir = db->Backup(Bg(), dir.path().string());
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().message(), "backup to " + dir.path().string() + ": Is a directory");
  EXPECT_EQ(std::filesystem::last_write_time(db->Path()), before);
  EXPECT_EQ(Scalar(db->Reader(), "SELECT name FROM instance_secrets"), "live");

  auto self = db->Backup(Bg(), db->Path());
  ASSERT_FALSE(self);
  EXPECT_EQ(Scalar(db->Reader(), "PRAGMA integrity_check"), "ok");
}

// The copy holds the instance's sealed secrets: never readable by others,
// whatever the umask, and also when it replaces a file that was.
TEST(Backup, CopyIsWrittenOwnerOnly) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  const std::string fresh = dir.File("fresh.db"), existing = dir.File("existing.db");
  std::ofstream(existing) << "";
  std::filesystem::permissions(existing, std::filesystem::perms(0644));
  const mode_t old_umask = umask(0);
  auto fresh_st = db->Backup(Bg(), fresh);
  auto existing_st = db->Backup(Bg(), existing);
  umask(old_umask);
  ASSERT_TRUE(fresh_st) << fresh_st.error().message();
  ASSERT_TRUE(existing_st) << existing_st.error().message();
  for (const auto& path : {fresh, existing}) {
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write)
        << path;
    EXPECT_EQ(SchemaVersion(Bg(), *testing::MustOpenConn(path)).value_or(-1), 36) << path;
  }
}

TEST(Open, DataDirectoryThatIsNoDirectorySaysSo) {
  TempDir dir;
  const std::string file = dir.File("file");
  std::ofstream(file) << "";
  const struct {
    std::string data_dir, want;
  } cases[] = {
      {file, "data directory " + file + " is not a directory"},
      {dir.File("absent"), "data directory " + dir.File("absent") + " does not exist"},
      {file + "/sub", "data directory " + file + "/sub: Not a directory"},
  };
  for (const auto& c : cases) {
    auto db = Open(Bg(), c.data_dir);
    ASSERT_FALSE(db) << c.data_dir;
    EXPECT_EQ(db.error().message(), c.want);
  }
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST(Close, AConnectionWithAStatementStillOpenReportsIt) {
  TempDir dir;
  auto conn = testing::MustOpenConn(dir.File("t.db"));
  sqlite3_stmt* open_statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn->handle(), "SELECT 1", -1, &open_statement, nullptr), SQLITE_OK);
  auto st = conn->Close();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("unfinalized statements"));
  EXPECT_EQ(SqliteCode(st.error()), SQLITE_BUSY);
  // SQLite closes the connection once the statement ends (the leak check
  // of the sanitizers sees to it); later use fails meanwhile.
  EXPECT_FALSE(conn->ExecContext(Bg(), "SELECT 1", {}));
  sqlite3_finalize(open_statement);
}

TEST(Close, ClosesEverythingAndRefusesLaterUse) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(Scalar(db->Reader(), "SELECT 1"), "1");
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(OpenDescriptors(db->Path()), 0);
  EXPECT_FALSE(db->Reader().ExecContext(Bg(), "SELECT 1", {}));
  EXPECT_FALSE(db->Writer().ExecContext(Bg(), "SELECT 1", {}));
  EXPECT_FALSE(db->Write(Bg(), [](Tx&) -> Status { return base::Ok(); }));
  EXPECT_FALSE(db->Backup(Bg(), dir.File("copy.db")));
  EXPECT_TRUE(db->Close());
}

}  // namespace
}  // namespace kestramar::db
