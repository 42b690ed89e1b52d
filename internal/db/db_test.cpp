#include "internal/db/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/db/migrate.h"
#include "internal/db/test_util.h"

namespace kestramar::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::MustExec;
using testing::Rows;
using testing::Scalar;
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
  EXPECT_EQ(Scalar(db->Reader(), "SELECT max(version) FROM schema_migrations"), "31");
  EXPECT_EQ(Scalar(db->Reader(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Scalar(db->Reader(), "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(Scalar(db->Reader(), "PRAGMA busy_timeout"), "10000");
  EXPECT_EQ(Scalar(db->Writer(), "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(Scalar(db->Writer(), "PRAGMA temp_store"), "2");   // MEMORY
  auto recorded = Rows(db->Reader(), "SELECT id, version, applied, recorded_at FROM schema_migrations ORDER BY id");
  EXPECT_EQ(recorded.size(), 30u);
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
  EXPECT_EQ(db->ReaderLimit(), ReaderPoolSize(std::thread::hardware_concurrency()));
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
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        --inside;
        return base::Ok();
      });
      EXPECT_TRUE(st);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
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
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto tx = db->BeginImmediate(Bg());
      if (!tx) {
        ADD_FAILURE() << tx.error().message();
        ++failures;
        return;
      }
      std::int64_t n = -1;
      auto st = tx->QueryRowContext(Bg(), "SELECT created_at FROM instance_secrets WHERE name = 'n'", {},
                                    [&](const Row& r) -> Status {
                                      n = r.Int(0);
                                      return base::Ok();
                                    });
      EXPECT_TRUE(st);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::vector<Value> args{n + 1};
      EXPECT_TRUE(tx->ExecContext(Bg(), "UPDATE instance_secrets SET created_at = ?1 WHERE name = 'n'", args));
      // Statements outside a transaction queue behind it.
      if (i % 2 == 0) {
        std::thread outside([&] {
          std::vector<Value> a{"s" + std::to_string(i)};
          auto r = db->Writer().ExecContext(
              Bg(), "INSERT INTO instance_secrets (name, value_enc, created_at) VALUES (?1, x'00', 0)", a);
          EXPECT_TRUE(r) << (r ? "" : r.error().message());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto c = tx->Commit();
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        outside.join();
      } else {
        auto c = tx->Commit();
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Scalar(db->Reader(), "SELECT created_at FROM instance_secrets WHERE name = 'n'"), std::to_string(kWriters));
  EXPECT_EQ(Scalar(db->Reader(), "SELECT count(*) FROM instance_secrets"), std::to_string(1 + kWriters / 2));
}

TEST(Writer, TransactionEndsOnEveryWayOut) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  const char* insert = "INSERT INTO instance_secrets (name, value_enc, created_at) VALUES (?1, x'00', 1)";
  {
    auto tx = db->BeginImmediate(Bg());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->ExecContext(Bg(), insert, std::vector<Value>{"dropped"}));
    // The writer belongs to the transaction: a statement beside it on the
    // same thread is refused instead of waiting for ever.
    auto beside = db->Writer().ExecContext(Bg(), insert, std::vector<Value>{"beside"});
    ASSERT_FALSE(beside);
    EXPECT_THAT(beside.error().message(), HasSubstr("held by a transaction"));
  }  // rolled back here
  auto tx = db->BeginImmediate(Bg());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->ExecContext(Bg(), insert, std::vector<Value>{"kept"}));
  // A failed statement leaves the transaction open for the caller to decide.
  EXPECT_FALSE(tx->ExecContext(Bg(), insert, std::vector<Value>{"kept"}));
  ASSERT_TRUE(tx->Commit());
  EXPECT_FALSE(tx->ExecContext(Bg(), insert, std::vector<Value>{"late"}));
  EXPECT_TRUE(tx->Rollback());
  EXPECT_EQ(Scalar(db->Reader(), "SELECT group_concat(name) FROM instance_secrets"), "kept");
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
  auto tx = db->BeginImmediate(Bg());
  ASSERT_TRUE(tx);
  const char* list = "SELECT value FROM json_each('[1,2,3]')";
  int outer = 0, inner = 0;
  auto st = tx->QueryContext(Bg(), list, {}, [&](const Row&) -> Status {
    ++outer;
    return tx->QueryContext(Bg(), list, {}, [&](const Row&) -> Status {
      ++inner;
      return base::Ok();
    });
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(outer, 3);
  EXPECT_EQ(inner, 9);
  // A visitor's failure ends the walk; the statement is usable again.
  int seen = 0;
  auto stop = tx->QueryContext(Bg(), list, {}, [&](const Row&) -> Status {
    ++seen;
    return base::Fail("stop");
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "stop");
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(testing::Column(*tx, list).size(), 3u);
  // Commit succeeds: no cursor keeps the transaction busy.
  EXPECT_TRUE(tx->Commit());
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
  EXPECT_FALSE(db->BeginImmediate(cancelled));

  auto ctx = Bg().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = db->Reader().QueryContext(
      ctx, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000000000) SELECT count(*) FROM n",
      {}, [](const Row&) { return base::Ok(); });
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled)) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The connection works normally afterwards.
  EXPECT_EQ(Scalar(db->Reader(), "SELECT 1"), "1");
}

TEST(Backup, CopiesTheLastCommitWhileWritesGoOn) {
  TempDir dir;
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int batch = 0; !stop; ++batch) {
      auto tx = db->BeginImmediate(Bg());
      ASSERT_TRUE(tx);
      for (int i = 0; i < 10; ++i) {
        std::vector<Value> args{"k" + std::to_string(batch) + "-" + std::to_string(i)};
        ASSERT_TRUE(tx->ExecContext(Bg(), "INSERT INTO instance_secrets (name, value_enc, created_at)"
                                          " VALUES (?1, randomblob(2000), 1)", args));
      }
      ASSERT_TRUE(tx->Commit());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string copy = dir.File("copy.db");
  auto st = db->Backup(Bg(), copy);
  stop = true;
  writer.join();
  ASSERT_TRUE(st) << st.error().message();

  auto conn = testing::MustOpenConn(copy);
  EXPECT_EQ(Scalar(*conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(SchemaVersion(Bg(), *conn).value_or(-1), 31);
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
  EXPECT_THAT(missing.error().message(), HasSubstr("unable to open"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
  EXPECT_EQ(std::filesystem::last_write_time(db->Path()), before);
  EXPECT_EQ(Scalar(db->Reader(), "SELECT name FROM instance_secrets"), "live");

  auto self = db->Backup(Bg(), db->Path());
  ASSERT_FALSE(self);
  EXPECT_EQ(Scalar(db->Reader(), "PRAGMA integrity_check"), "ok");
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
  EXPECT_FALSE(db->BeginImmediate(Bg()));
  EXPECT_FALSE(db->Backup(Bg(), dir.File("copy.db")));
  EXPECT_TRUE(db->Close());
}

}  // namespace
}  // namespace kestramar::db
