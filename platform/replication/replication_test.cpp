#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>

#include "platform/base/testing/signals.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/replication/format.h"
#include "platform/replication/replication.h"
#include "platform/replication/testing/app_db.h"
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

using base::testutil::TempDir;
using testing::AppDb;
using testing::Dump;
using testing::QueryInt;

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

// A replica whose deletes all fail.
class RefusingDeletes final : public ReplicaClient {
 public:
  explicit RefusingDeletes(std::shared_ptr<ReplicaClient> inner) : inner_(std::move(inner)) {}
  base::Status Put(const base::Context& ctx, std::string_view key, std::string_view data) override {
    return inner_->Put(ctx, key, data);
  }
  base::Result<std::string> Get(const base::Context& ctx, std::string_view key) override {
    return inner_->Get(ctx, key);
  }
  base::Result<std::vector<ReplicaObject>> List(const base::Context& ctx, std::string_view prefix) override {
    return inner_->List(ctx, prefix);
  }
  base::Status Delete(const base::Context&, std::string_view) override { return base::Fail("delete refused"); }
  std::string Describe() const override { return inner_->Describe(); }

 private:
  std::shared_ptr<ReplicaClient> inner_;
};

class ReplicationTest : public ::testing::Test {
 protected:
  ReplicationTest() : dir_("kmrepl-"), db_path_(dir_.File("app.db")), app_(db_path_) {}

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
  ASSERT_OK(store.Start(kCtx));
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
  store.Close();
  EXPECT_FALSE(db->Sync(kCtx));
  EXPECT_TRUE(records_->Errors().empty()) << records_->Errors()[0];
}

// Counts the rounds of a database as they end (each with the next one
// scheduled), for tests that step a manual clock round by round.
class Rounds : public base::testutil::Signals {
 public:
  void Watch(Database& db) {
    db.SetRoundObserver([this](const base::Status&) { Add(); });
  }
};

// Advances `clock` to just before the next round, `until` from now, where
// nothing may have shipped, then onto it, and waits for that round: it
// ships what was committed, stamped with its time.
void ExpectShippedAfter(base::ManualClock& clock, Database& db, Rounds& rounds, std::chrono::nanoseconds until) {
  const std::uint64_t before = db.ReplicatedPosition().txid;
  const int ended = rounds.Count();
  clock.Advance(until - 1ns);
  EXPECT_EQ(rounds.Count(), ended);
  EXPECT_EQ(db.ReplicatedPosition().txid, before);
  clock.Advance(1ns);
  ASSERT_TRUE(rounds.WaitFor(ended + 1));
  EXPECT_GT(db.ReplicatedPosition().txid, before);
  EXPECT_EQ(base::UnixMillis(*db.LastSyncAt()), base::UnixMillis(clock.Now()));
}

TEST_F(ReplicationTest, RoundsFollowTheStoresClock) {
  app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  const auto start = std::chrono::system_clock::now();
  auto clock = std::make_shared<base::ManualClock>(start);
  auto db = Db(ReplicaOptions{.sync_interval = 1s});
  Rounds rounds;
  rounds.Watch(*db);
  Store store({db}, {{0, 0ms}}, clock);
  ASSERT_OK(store.Start(kCtx));
  // The first round (the snapshot) runs at once, then arms the next, whose
  // end ships the commit.
  ASSERT_TRUE(rounds.WaitFor(1));
  app_.Exec("INSERT INTO t VALUES (1)");
  ExpectShippedAfter(*clock, *db, rounds, 1s);
  // A Sync ships at once and leaves the schedule as it was.
  app_.Exec("INSERT INTO t VALUES (2)");
  clock->Advance(500ms);
  ASSERT_OK(db->Sync(kCtx));
  EXPECT_EQ(base::UnixMillis(*db->LastSyncAt()), base::UnixMillis(start + 1500ms));
  app_.Exec("INSERT INTO t VALUES (3)");
  ExpectShippedAfter(*clock, *db, rounds, 500ms);
  EXPECT_EQ(clock->Now(), start + 2s);
  // Closing disarms the schedule.
  store.Close();
  EXPECT_EQ(clock->ArmedTimers(), 0u);
  EXPECT_EQ(Dump(RestoreNow()), Dump(db_path_));
  EXPECT_TRUE(records_->Errors().empty()) << records_->Errors()[0];
}

// Cancelling the context the store started with ends the schedule: the
// round that ends next arms none. Closing still ships what was committed,
// and the store does not start again.
TEST_F(ReplicationTest, CancellingTheStartContextEndsTheSchedule) {
  app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  auto clock = std::make_shared<base::ManualClock>(std::chrono::system_clock::now());
  auto db = Db(ReplicaOptions{.sync_interval = 1s});
  Rounds rounds;
  rounds.Watch(*db);
  Store store({db}, {{0, 0ms}}, clock);
  const base::Context ctx = kCtx.WithCancel();
  ASSERT_OK(store.Start(ctx));
  ASSERT_TRUE(rounds.WaitFor(1));
  EXPECT_EQ(clock->ArmedTimers(), 1u);
  app_.Exec("INSERT INTO t VALUES (1)");
  ctx.Cancel();
  clock->Advance(1s);
  ASSERT_TRUE(rounds.WaitFor(2));
  EXPECT_EQ(clock->ArmedTimers(), 0u);
  store.Close();
  EXPECT_EQ(Dump(RestoreNow()), Dump(db_path_));
  EXPECT_FALSE(store.Start(kCtx));
  EXPECT_TRUE(records_->Errors().empty()) << records_->Errors()[0];
}

TEST_F(ReplicationTest, CheckpointsLogRestartsAndShrinkingLoseNothing) {
  // The application checkpoints often on its own, and sometimes truncates
  // the log; the replica checkpoints too, and the database grows and
  // shrinks.
  app_.Exec("PRAGMA wal_autocheckpoint=20; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
  auto db = Db(ReplicaOptions{.sync_interval = 50ms, .checkpoint_frames = 30});
  Store store({db}, {{0, 0ms}});
  ASSERT_OK(store.Start(kCtx));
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
  auto clock = std::make_shared<base::ManualClock>(std::chrono::system_clock::now());
  auto db = Db(ReplicaOptions{.sync_interval = 40ms});
  Rounds rounds;
  rounds.Watch(*db);
  Store store({db}, {{0, 0ms}, {1, 200ms}, {2, 700ms}}, clock);
  ASSERT_OK(store.Start(kCtx));
  ASSERT_TRUE(rounds.WaitFor(1));
  // A second of writes, one round every 40 ms: level 1 merges level 0 five
  // times, level 2 merges level 1 once, at 700 ms, and each deletes what it
  // merged.
  int i = 0;
  for (int round = 1; round <= 25; ++round) {
    for (int k = 0; k < 10; ++k) {
      app_.Exec("INSERT INTO t VALUES (" + std::to_string(++i) + ", 'row')");
      app_.Exec("UPDATE t SET v = 'updated " + std::to_string(i) + "' WHERE id = 1");
    }
    clock->Advance(40ms);
    ASSERT_TRUE(rounds.WaitFor(round + 1));
  }
  EXPECT_EQ(Keys("/l2/").size(), 1u);
  ASSERT_OK(db->Sync(kCtx));
  EXPECT_LE(Keys("/l0/").size(), 2u);
  RestoreInfo info;
  const std::string restored = RestoreNow(&info);
  EXPECT_EQ(Dump(restored), Dump(db_path_));
  EXPECT_EQ(info.txid, db->ReplicatedPosition().txid);
  EXPECT_LT(info.objects, 8);
  EXPECT_TRUE(records_->Errors().empty()) << records_->Errors()[0];
}

TEST_F(ReplicationTest, ReopeningStartsANewGenerationAndExpiresOldOnes) {
  app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a')");
  const ReplicaOptions opts{.sync_interval = 50ms, .retention = 0ms};
  std::string first_gen;
  {
    auto db = Db(opts);
    Store store({db}, {{0, 0ms}});
    ASSERT_OK(store.Start(kCtx));
    ASSERT_OK(db->Sync(kCtx));
    app_.Exec("INSERT INTO t VALUES (2, 'b')");
    first_gen = db->ReplicatedPosition().generation;
    // Closing ships what was committed before it.
    store.Close();
  }
  EXPECT_EQ(Dump(RestoreNow()), Dump(db_path_));
  app_.Exec("INSERT INTO t VALUES (3, 'c')");  // while nothing replicates
  std::string second_gen;
  {
    auto db = Db(opts);
    Store store({db}, {{0, 0ms}});
    ASSERT_OK(store.Start(kCtx));
    app_.Exec("INSERT INTO t VALUES (4, 'd')");
    ASSERT_OK(db->Sync(kCtx));
    second_gen = db->ReplicatedPosition().generation;
    EXPECT_NE(second_gen, first_gen);
    EXPECT_TRUE(Keys(first_gen).empty());
    EXPECT_TRUE(records_->Has("DEBUG replication generation expired generation=" + first_gen));
    EXPECT_EQ(Dump(RestoreNow()), Dump(db_path_));
  }
  // A generation whose objects cannot be deleted is kept, and said so.
  auto db = Db(opts, std::make_shared<RefusingDeletes>(Client()));
  Store store({db}, {{0, 0ms}});
  ASSERT_OK(store.Start(kCtx));
  ASSERT_OK(db->Sync(kCtx));
  EXPECT_FALSE(Keys(second_gen).empty());
  EXPECT_TRUE(records_->Has("WARN replication retention: an expired generation was not deleted generation=" +
                            second_gen));
  EXPECT_FALSE(records_->Has("DEBUG replication generation expired generation=" + second_gen));
  EXPECT_EQ(Dump(RestoreNow()), Dump(db_path_));
}

TEST_F(ReplicationTest, ReplicaFailures) {
  app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  {
    Store store({Db({}, Client("wrong secret"))}, {{0, 0ms}});
    auto st = store.Start(kCtx);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("403 SignatureDoesNotMatch"), std::string::npos) << st.error().message();
  }
  // Failures while running are logged at error level and retried.
  auto db = Db(ReplicaOptions{.sync_interval = 50ms, .min_retry = 50ms});
  Store store({db}, {{0, 0ms}});
  ASSERT_OK(store.Start(kCtx));
  ASSERT_OK(db->Sync(kCtx));
  const auto synced = *db->LastSyncAt();
  ASSERT_TRUE(s3::NewCurlTransport()->Do(kCtx, s3::HttpRequest{.method = "GET", .url = srv_.endpoint() + "/__ctl/fail?count=8&status=500"}));
  app_.Exec("INSERT INTO t VALUES (1)");
  auto st = db->Sync(kCtx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("upload changes: s3: PUT bkt/backups/app/generations/"), std::string::npos)
      << st.error().message();
  ASSERT_FALSE(records_->Errors().empty());
  EXPECT_TRUE(records_->Errors()[0].starts_with("ERROR replication upload failed err=upload changes: s3: PUT"))
      << records_->Errors()[0];
  // Later rounds get through once the service answers again: each Sync
  // spends at least one of the failures.
  for (int attempt = 0; attempt < 8 && !db->Sync(kCtx); ++attempt) {
  }
  EXPECT_GT(*db->LastSyncAt(), synced);
  EXPECT_EQ(Dump(RestoreNow()), Dump(db_path_));
}

// How far behind the last commit the replica is while writes go on: a
// restore at any moment holds every row committed before the last round,
// so at most one shipping interval (the default second) is missing.
TEST_F(ReplicationTest, RecoveryPointIsOneShippingInterval) {
  app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, at_ms INTEGER, v BLOB)");
  const auto start = std::chrono::system_clock::now();
  auto clock = std::make_shared<base::ManualClock>(start);
  const ReplicaOptions options{};
  auto db = Db(options);
  Rounds rounds;
  rounds.Watch(*db);
  Store store({db}, {{0, 0ms}, {1, 30s}, {2, 5min}, {3, 1h}}, clock);
  ASSERT_OK(store.Start(kCtx));
  ASSERT_TRUE(rounds.WaitFor(1));
  // Five rows every 100 ms for five seconds, and a restore now and then.
  constexpr auto kStep = 100ms;
  int id = 0;
  std::int64_t shipped_ms = base::UnixMillis(start);  // rows before this are in the replica
  for (int step = 1; step <= 50; ++step) {
    for (int k = 0; k < 5; ++k) {
      const std::string at = std::to_string(base::UnixMillis(clock->Now()));
      app_.Exec("INSERT INTO t VALUES (" + std::to_string(++id) + ", " + at + ", randomblob(200))");
    }
    const int ended = rounds.Count();
    clock->Advance(kStep);
    if (clock->Now() - start >= options.sync_interval * ended) {
      ASSERT_TRUE(rounds.WaitFor(ended + 1));
      shipped_ms = base::UnixMillis(clock->Now());
    }
    if (step % 7 != 3) continue;
    const std::string restored = RestoreNow();
    // Every row committed before the last round, and nothing else.
    EXPECT_EQ(QueryInt(restored, "SELECT count(*) FROM t"),
              QueryInt(db_path_, "SELECT count(*) FROM t WHERE at_ms < " + std::to_string(shipped_ms)));
    EXPECT_EQ(QueryInt(restored, "SELECT count(*) FROM t"), QueryInt(restored, "SELECT max(id) FROM t"));
    // So every row older than one interval.
    const auto interval_ago = base::UnixMillis(clock->Now() - options.sync_interval);
    EXPECT_GE(QueryInt(restored, "SELECT count(*) FROM t"),
              QueryInt(db_path_, "SELECT count(*) FROM t WHERE at_ms <= " + std::to_string(interval_ago)));
  }
  ASSERT_OK(db->Sync(kCtx));
  EXPECT_EQ(Dump(RestoreNow()), Dump(db_path_));
  EXPECT_TRUE(records_->Errors().empty()) << records_->Errors()[0];
}

}  // namespace
}  // namespace kestramar::replication
