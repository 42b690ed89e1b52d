#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "platform/replication/format.h"
#include "platform/replication/replication.h"
#include "platform/s3/client.h"
#include "platform/s3/testing/test_server.h"

namespace kestramar::replication {
namespace {

using namespace std::chrono_literals;
const base::Context kCtx = base::Context::Background();

#define ASSERT_OK(expr)                                  \
  do {                                                   \
    auto&& ok_ = (expr);                                 \
    ASSERT_TRUE(ok_) << #expr << ": " << ok_.error().message(); \
  } while (0)

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kmrepl-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    path_ = templ;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The application's side: its own connection, as the server would hold.
class AppDb {
 public:
  explicit AppDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_busy_timeout(db_, 10000);
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
  }
  ~AppDb() { sqlite3_close_v2(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg + ": " + sql);
    }
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Every row of every table, in a stable order: equal dumps mean equal content.
std::string Dump(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string out;
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_schema ORDER BY name", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    out += std::string(name) + ": " + (sql ? sql : "") + "\n";
    if (sql && std::string_view(sql).starts_with("CREATE TABLE")) tables.push_back(name);
  }
  sqlite3_finalize(st);
  for (const auto& t : tables) {
    sqlite3_prepare_v2(db, ("SELECT * FROM \"" + t + "\" ORDER BY 1").c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* v = static_cast<const char*>(sqlite3_column_blob(st, i));
        out.append(v ? v : "NULL", v ? sqlite3_column_bytes(st, i) : 4);
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::int64_t QueryInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// Keeps the records it is given, for assertions.
class Records final : public LogHandler {
 public:
  bool Enabled(const base::Context&, base::LogLevel) const override { return true; }
  base::Status Handle(const base::Context&, const LogRecord& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(base::LogLevelName(r.level)) + " " + r.message +
                     (r.attrs.empty() ? "" : " " + r.attrs[0].key + "=" + r.attrs[0].value));
    return base::Ok();
  }
  std::shared_ptr<LogHandler> WithAttrs(std::vector<base::LogAttr>) const override { return nullptr; }
  std::shared_ptr<LogHandler> WithGroup(std::string_view) const override { return nullptr; }
  bool Has(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with("ERROR")) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ReplicationTest : public ::testing::Test {
 protected:
  ReplicationTest() : db_path_(dir_.File("app.db")), app_(db_path_) {}

  std::shared_ptr<ReplicaClient> Client(std::string secret = "test-secret") {
    auto c = s3::Client::New(s3::ClientOptions{.endpoint = srv_.endpoint(), .bucket = "bkt",
                                               .credentials = {"TESTKEY", std::move(secret)},
                                               .force_path_style = true,
                                               .retry_backoff = 10ms});
    return NewS3ReplicaClient(std::shared_ptr<const s3::Client>(std::move(*c)), "/backups/app/");
  }
  std::shared_ptr<Database> Db(ReplicaOptions opts = {}, std::shared_ptr<ReplicaClient> client = nullptr) {
    auto db = std::make_shared<Database>(db_path_);
    db->SetReplica(std::make_shared<Replica>(client ? client : Client(), opts));
    db->SetLogger(records_);
    return db;
  }
  std::vector<std::string> Keys(std::string_view part = "") {
    std::vector<std::string> out;
    auto listed = Client()->List(kCtx, "generations/");
    for (auto& o : *listed)
      if (o.key.find(part) != std::string::npos) out.push_back(o.key);
    return out;
  }
  // Restores into a fresh file and returns its path.
  std::string RestoreNow(RestoreInfo* info = nullptr) {
    const std::string out = dir_.File("restored-" + std::to_string(++restores_) + ".db");
    auto r = Restore(kCtx, *Client(), out);
    if (!r) throw std::runtime_error(r.error().message());
    if (info) *info = *r;
    return out;
  }

  TempDir dir_;
  s3::testing::TestServer srv_;
  std::string db_path_;
  AppDb app_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  int restores_ = 0;
};

TEST_F(ReplicationTest, ShipsCommitsAndRestoresTheSameContent) {
  app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB); INSERT INTO t VALUES (1, 'before start')");
  auto db = Db(ReplicaOptions{.sync_interval = 100ms});
  Store store({db}, {{0, 0ms}});
  ASSERT_OK(store.Open(kCtx));
  EXPECT_FALSE(db->LastSyncAt());
  ASSERT_OK(db->Sync(kCtx));  // the snapshot
  EXPECT_TRUE(db->LastSyncAt());

  std::mt19937 rng(7);
  for (int i = 2; i <= 300; ++i) {
    const int len = static_cast<int>(rng() % 9000);  // some rows spill onto overflow pages
    app_.Exec("INSERT INTO t VALUES (" + std::to_string(i) + ", randomblob(" + std::to_string(len) + "))");
    if (i % 7 == 0) app_.Exec("UPDATE t SET v = randomblob(100) WHERE id = " + std::to_string(i / 2));
    if (i % 11 == 0) app_.Exec("DELETE FROM t WHERE id = " + std::to_string(i - 5));
    // A rolled-back transaction leaves nothing behind.
    if (i % 50 == 0) app_.Exec("BEGIN; INSERT INTO t VALUES (100000, 'never'); ROLLBACK");
  }
  ASSERT_OK(db->Sync(kCtx));
  // Every insert committed a transaction (statements that changed nothing
  // wrote none).
  EXPECT_GT(db->ReplicatedPosition().txid, 299u);
  EXPECT_FALSE(Keys("/l0/").empty());
  EXPECT_EQ(Keys("/snapshots/").size(), 1u);

  RestoreInfo info;
  const std::string restored = RestoreNow(&info);
  EXPECT_EQ(Dump(restored), Dump(db_path_));
  EXPECT_EQ(info.txid, db->ReplicatedPosition().txid);
  EXPECT_EQ(QueryInt(restored, "SELECT count(*) FROM t WHERE id = 100000"), 0);
  ASSERT_OK(store.Close(kCtx));
  EXPECT_FALSE(db->Sync(kCtx));
  EXPECT_TRUE(records_->Errors().empty()) << records_->Errors()[0];
}

// Polls `done`; the deadline only stops a broken run.
template <class Pred>
bool Eventually(Pred done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(ReplicationTest, RoundsFollowTheStoresClock) {
  app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  const auto start = std::chrono::system_clock::now();
  auto clock = std::make_shared<base::ManualClock>(start);
  auto db = Db(ReplicaOptions{.sync_interval = 1s});
  Store store({db}, {{0, 0ms}}, clock);
  ASSERT_OK(store.Open(kCtx));
  // The first round (the snapshot) runs at once, then arms the next.
  ASSERT_TRUE(Eventually([&] { return clock->ArmedTimers() == 1; }));
  const std::uint64_t snapshot_txid = db->ReplicatedPosition().txid;
  app_.Exec("INSERT INTO t VALUES (1)");
  // Nothing ships before the interval is over...
  clock->Advance(1s - 1ns);
  EXPECT_EQ(db->ReplicatedPosition().txid, snapshot_txid);
  // ...and the round at its end ships the commit.
  clock->Advance(1ns);
  ASSERT_TRUE(Eventually([&] { return db->ReplicatedPosition().txid > snapshot_txid; }));
  EXPECT_EQ(base::UnixMillis(*db->LastSyncAt()), base::UnixMillis(start + 1s));
  // A Sync ships at once and leaves the schedule as it was.
  ASSERT_TRUE(Eventually([&] { return clock->ArmedTimers() == 1; }));
  app_.Exec("INSERT INTO t VALUES (2)");
  clock->Advance(500ms);
  ASSERT_OK(db->Sync(kCtx));
  EXPECT_EQ(base::UnixMillis(*db->LastSyncAt()), base::UnixMillis(start + 1500ms));
  const std::uint64_t synced_txid = db->ReplicatedPosition().txid;
  app_.Exec("INSERT INTO t VALUES (3)");
  clock->Advance(500ms - 1ns);
  EXPECT_EQ(db->ReplicatedPosition().txid, synced_txid);
  clock->Advance(1ns);
  ASSERT_TRUE(Eventually([&] { return db->ReplicatedPosition().txid > synced_txid; }));
  EXPECT_EQ(base::UnixMillis(*db->LastSyncAt()), base::UnixMillis(start + 2s));
  // Closing disarms the schedule.
  ASSERT_OK(store.Close(kCtx));
  EXPECT_EQ(clock->ArmedTimers(), 0u);
  EXPECT_EQ(Dump(RestoreNow()), Dump(db_path_));
  EXPECT_TRUE(records_->Errors().empty()) << records_->Errors()[0];
}

TEST_F(ReplicationTest, CheckpointsLogRestartsAndShrinkingLoseNothing) {
  // The application checkpoints often on its own, and sometimes truncates
  // the log; the replica checkpoints too, and the database grows and
  // shrinks.
  app_.Exec("PRAGMA wal_autocheckpoint=20; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
  auto db = Db(ReplicaOptions{.sync_interval = 50ms, .checkpoint_frames = 30});
  Store store({db}, {{0, 0ms}});
  ASSERT_OK(store.Open(kCtx));
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 120; ++i) {
      const int id = round * 1000 + i;
      app_.Exec("INSERT INTO t VALUES (" + std::to_string(id) + ", randomblob(1500))");
      if (i % 40 == 0) ASSERT_OK(db->Sync(kCtx));  // shipping interleaves with the writes
    }
    if (round % 2 == 1) {
      app_.Exec("DELETE FROM t WHERE id % 3 != 0");
      app_.Exec("VACUUM");
    }
    if (round == 3) (void)sqlite3_wal_checkpoint_v2(app_.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  ASSERT_OK(db->Sync(kCtx));
  const std::string restored = RestoreNow();
  EXPECT_EQ(Dump(restored), Dump(db_path_));
  // Writes were not held back: the log stayed bounded.
  EXPECT_LT(std::filesystem::file_size(db_path_ + "-wal"), 4u << 20);
  EXPECT_TRUE(records_->Has("DEBUG replication log restarted"));
  EXPECT_TRUE(records_->Errors().empty()) << records_->Errors()[0];
}

TEST_F(ReplicationTest, CompactionMergesLevelsAndRestoreStillMatches) {
  app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  auto db = Db(ReplicaOptions{.sync_interval = 40ms});
  Store store({db}, {{0, 0ms}, {1, 200ms}, {2, 700ms}});
  ASSERT_OK(store.Open(kCtx));
  // Writes go on until level 2 has been built from level 1 files (which it
  // then deletes, so level 1 may be empty at that moment). The deadlines
  // only stop a broken run: compaction runs on its own timers.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int i = 0;
  while (Keys("/l2/").empty() && std::chrono::steady_clock::now() < deadline) {
    for (int k = 0; k < 10; ++k) {
      app_.Exec("INSERT INTO t VALUES (" + std::to_string(++i) + ", 'row')");
      app_.Exec("UPDATE t SET v = 'updated " + std::to_string(i) + "' WHERE id = 1");
      std::this_thread::sleep_for(5ms);  // paces the writes; orders nothing
    }
  }
  ASSERT_FALSE(Keys("/l2/").empty());
  ASSERT_OK(db->Sync(kCtx));
  // Compacted level-0 files are deleted, so a restore reads few objects.
  while (Keys("/l0/").size() >= 15 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_LT(Keys("/l0/").size(), 15u);
  RestoreInfo info;
  const std::string restored = RestoreNow(&info);
  EXPECT_EQ(Dump(restored), Dump(db_path_));
  EXPECT_EQ(info.txid, db->ReplicatedPosition().txid);
  EXPECT_LT(info.objects, 15);
  EXPECT_TRUE(records_->Errors().empty()) << records_->Errors()[0];
}

TEST_F(ReplicationTest, ReopeningStartsANewGenerationAndExpiresOldOnes) {
  app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a')");
  const ReplicaOptions opts{.sync_interval = 50ms, .retention = 0ms};
  std::string first_gen;
  {
    auto db = Db(opts);
    Store store({db}, {{0, 0ms}});
    ASSERT_OK(store.Open(kCtx));
    ASSERT_OK(db->Sync(kCtx));
    app_.Exec("INSERT INTO t VALUES (2, 'b')");
    first_gen = db->ReplicatedPosition().generation;
    // Closing ships what was committed before it.
    ASSERT_OK(store.Close(kCtx));
  }
  EXPECT_EQ(Dump(RestoreNow()), Dump(db_path_));
  app_.Exec("INSERT INTO t VALUES (3, 'c')");  // while nothing replicates
  auto db = Db(opts);
  Store store({db}, {{0, 0ms}});
  ASSERT_OK(store.Open(kCtx));
  app_.Exec("INSERT INTO t VALUES (4, 'd')");
  ASSERT_OK(db->Sync(kCtx));
  EXPECT_NE(db->ReplicatedPosition().generation, first_gen);
  EXPECT_TRUE(Keys(first_gen).empty());
  EXPECT_EQ(Dump(RestoreNow()), Dump(db_path_));
}

TEST_F(ReplicationTest, ReplicaFailures) {
  app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  {
    Store store({Db({}, Client("wrong secret"))}, {{0, 0ms}});
    auto st = store.Open(kCtx);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("403 SignatureDoesNotMatch"), std::string::npos) << st.error().message();
  }
  // Failures while running are logged at error level and retried.
  auto db = Db(ReplicaOptions{.sync_interval = 50ms, .min_retry = 50ms});
  Store store({db}, {{0, 0ms}});
  ASSERT_OK(store.Open(kCtx));
  ASSERT_OK(db->Sync(kCtx));
  const auto synced = *db->LastSyncAt();
  s3::NewCurlTransport()->Do(kCtx, s3::HttpRequest{.method = "GET", .url = srv_.endpoint() + "/__ctl/fail?count=8&status=500"});
  app_.Exec("INSERT INTO t VALUES (1)");
  auto st = db->Sync(kCtx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("upload changes: s3: PUT bkt/backups/app/generations/"), std::string::npos)
      << st.error().message();
  ASSERT_FALSE(records_->Errors().empty());
  EXPECT_TRUE(records_->Errors()[0].starts_with("ERROR replication upload failed err=upload changes: s3: PUT"))
      << records_->Errors()[0];
  // Later rounds get through once the service answers again.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!db->Sync(kCtx) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GT(*db->LastSyncAt(), synced);
  EXPECT_EQ(Dump(RestoreNow()), Dump(db_path_));
}

// How far behind the last commit the replica is while writes go on: a
// restore started at moment T holds every row committed up to T minus the
// recovery point. Uses the default shipping interval of one second.
TEST_F(ReplicationTest, RecoveryPointDuringABurstOfWrites) {
  app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, at_ms INTEGER, v BLOB)");
  auto db = Db(ReplicaOptions{});
  Store store({db}, {{0, 0ms}, {1, 30s}, {2, 5min}, {3, 1h}});
  ASSERT_OK(store.Open(kCtx));
  ASSERT_OK(db->Sync(kCtx));

  std::atomic<bool> done{false};
  std::atomic<int> committed{0};
  std::thread writer([&] {
    AppDb w(db_path_);
    for (int i = 1; !done; ++i) {
      const auto now = base::UnixMillis(std::chrono::system_clock::now());
      w.Exec("INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(now) + ", randomblob(200))");
      committed = i;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<double> lags;
  std::this_thread::sleep_for(1500ms);
  for (int sample = 0; sample < 8; ++sample) {
    std::this_thread::sleep_for(std::chrono::milliseconds(170 + 90 * sample));
    const auto start = base::UnixMillis(std::chrono::system_clock::now());
    const std::string restored = RestoreNow();
    const std::int64_t last = QueryInt(restored, "SELECT max(at_ms) FROM t");
    lags.push_back(static_cast<double>(start - last) / 1000.0);
    // Whatever the restore holds is a prefix of what was committed.
    EXPECT_EQ(QueryInt(restored, "SELECT count(*) FROM t"), QueryInt(restored, "SELECT max(id) FROM t"));
  }
  done = true;
  writer.join();
  ASSERT_OK(db->Sync(kCtx));
  const std::string final_restore = RestoreNow();
  EXPECT_EQ(Dump(final_restore), Dump(db_path_));
  EXPECT_EQ(QueryInt(final_restore, "SELECT count(*) FROM t"), committed.load());

  double worst = 0, sum = 0;
  for (double l : lags) {
    worst = std::max(worst, l);
    sum += l;
  }
  std::cout << "recovery point over " << lags.size() << " restores during " << committed.load()
            << " commits: mean " << sum / lags.size() << " s, worst " << worst << " s\n";
  RecordProperty("recovery_point_worst_ms", static_cast<int>(worst * 1000));
  RecordProperty("recovery_point_mean_ms", static_cast<int>(sum / lags.size() * 1000));
  EXPECT_LT(worst, 2.0);
}

}  // namespace
}  // namespace kestramar::replication
