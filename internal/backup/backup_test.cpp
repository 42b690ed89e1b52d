/*
 * Drives the replication manager over a database file and a test S3 server, and the error recorder
 * on its own with a simple next handler. The manager tests apply settings, write rows through
 * app_, call Sync to have them shipped, and then look at Status, the log lines and the bucket. The
 * order of steps matters, as later checks build on the replication state and the log lines left by
 * earlier ones.
 */
#include "internal/backup/backup.h"

#include <gtest/gtest.h>

#include "platform/base/testing/temp_dir.h"
#include "platform/replication/replication.h"
#include "platform/replication/testing/app_db.h"
#include "platform/s3/client.h"
#include "platform/s3/testing/test_server.h"

namespace kestramar::backup {
namespace {

using namespace std::chrono_literals;
const base::Context kCtx = base::Context::Background();

// Counts matching lines, not occurrences: each comparison adds 1 or 0.
int Count(const std::vector<std::string>& lines, std::string_view what) {
  int n = 0;
  for (const auto& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() { app_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"); }

  ReplicationConfig Good() const {
    // No region: the client signs for "us-east-1", which the server checks.
    return ReplicationConfig{.Enabled = true, .Endpoint = srv_.endpoint(), .Bucket = "bkt", .Path = "kestramar",
                             .AccessKeyID = "TESTKEY", .SecretAccessKey = "test-secret", .ForcePathStyle = true};
  }
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  std::vector<std::string> Keys() const {
    auto c = s3Client(Good());
    auto listed = (*c)->List(kCtx, "generations/");
    std::vector<std::string> out;
    for (const auto& o : *listed) out.push_back(o.key);
    return out;
  }

  // Members are built from top to bottom, and later ones use earlier ones: the path needs the
  // directory, app_ the path, log_ the sink. A Manager local to a test is destroyed before them,
  // so its final shipment still finds the server and the file.
  s3::testing::TestServer srv_;
  base::testutil::TempDir dir_{"kmbackup-"};
  std::string db_path_ = dir_.File("kestramar.db");
  replication::testing::AppDb app_{db_path_};
  std::shared_ptr<base::MemoryLogSink> sink_ = std::make_shared<base::MemoryLogSink>();
  base::Logger log_ = base::Logger(sink_, base::LogLevel::kInfo).Component("backup");
};

TEST_F(ManagerTest, EnablingReplicatesAndReportsStatus) {
  EXPECT_FALSE(StatusOf(nullptr).Enabled);
  Manager m(db_path_, log_);
  auto st = m.Status();
  EXPECT_FALSE(st.Enabled);
  EXPECT_FALSE(st.Running);
  EXPECT_FALSE(st.LastSyncAt);
  EXPECT_TRUE(m.Sync(kCtx));  // not running: nothing to wait for

  m.Apply(kCtx, Good());
  app_.Exec("INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  // Sync returns once the replica has the rows, so the checks below need no waiting.
  ASSERT_TRUE(m.Sync(kCtx));
  st = m.Status();
  EXPECT_TRUE(st.Enabled);
  EXPECT_TRUE(st.Running);
  ASSERT_TRUE(st.LastSyncAt);
  EXPECT_LE(*st.LastSyncAt, std::chrono::system_clock::now());
  EXPECT_EQ(st.Error, "");
  EXPECT_FALSE(Keys().empty());
  EXPECT_EQ(Count(Lines(), "level=INFO msg=\"replication started\" component=backup bucket=bkt path=kestramar"), 1)
      << Lines().back();

  // The same settings again change nothing and log nothing.
  const auto before = Lines().size();
  m.Apply(kCtx, Good());
  EXPECT_EQ(Lines().size(), before);

  // What the bucket holds restores to the database's rows.
  auto client = s3Client(Good());
  const std::string restored = dir_.File("restored.db");
  auto info = replication::Restore(kCtx, **client, restored);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(replication::testing::QueryText(restored, "SELECT group_concat(v) FROM t"), "one,two");

  // The manager's destructor stops again later, but finds no store and does nothing.
  m.Close();
  EXPECT_FALSE(m.Status().Running);
  EXPECT_EQ(Count(Lines(), "msg=\"replication stopped\""), 1);
}

TEST_F(ManagerTest, ChangedSecretRestartsAndAFailedStartIsRetried) {
  Manager m(db_path_, log_);
  m.Apply(kCtx, Good());
  ASSERT_TRUE(m.Status().Running);

  ReplicationConfig wrong = Good();
  // Only the secret differs, which is enough for the settings to compare unequal: the running
  // store is stopped and a new start is tried.
  wrong.SecretAccessKey = "not the secret";
  m.Apply(kCtx, wrong);
  auto st = m.Status();
  EXPECT_TRUE(st.Enabled);
  EXPECT_FALSE(st.Running);
  EXPECT_NE(st.Error.find("403 SignatureDoesNotMatch"), std::string::npos) << st.Error;
  EXPECT_EQ(Count(Lines(), "msg=\"replication stopped\""), 1);
  EXPECT_EQ(Count(Lines(), "level=ERROR msg=\"starting replication failed\" component=backup err="), 1);

  m.Apply(kCtx, wrong);  // same settings, but nothing runs: tried again
  // There was nothing to stop this time, so only the failure is logged again.
  EXPECT_EQ(Count(Lines(), "msg=\"starting replication failed\""), 2);

  m.Apply(kCtx, Good());
  st = m.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Error, "");  // a new start forgets the old error
  // One line from the first Apply and one from this; the two failed tries logged none.
  EXPECT_EQ(Count(Lines(), "msg=\"replication started\""), 2);

  // An endpoint the client refuses is a failed start too.
  ReplicationConfig bad = Good();
  bad.Endpoint = "ftp://example";
  m.Apply(kCtx, bad);
  EXPECT_FALSE(m.Status().Running);
  EXPECT_NE(m.Status().Error.find("is not an http or https URL"), std::string::npos) << m.Status().Error;
}

TEST_F(ManagerTest, ComponentErrorsReachStatusAndDisablingKeepsTheLast) {
  Manager m(db_path_, log_);
  m.Apply(kCtx, Good());
  ASSERT_TRUE(m.Sync(kCtx));
  // Tells the test server to answer 100 requests with status 500, enough to cover both the failing
  // Sync and the final shipment on stopping below.
  ASSERT_TRUE(s3::NewCurlTransport()->Do(kCtx, s3::HttpRequest{.method = "GET", .url = srv_.endpoint() + "/__ctl/fail?count=100&status=500"}));
  app_.Exec("INSERT INTO t VALUES (3, 'three')");
  EXPECT_FALSE(m.Sync(kCtx));
  auto st = m.Status();
  // A failed upload leaves the store in place, so Running stays true while Error tells of the
  // failure.
  EXPECT_TRUE(st.Running);
  // The record's message, then ": " and its error attribute, as the recorder joins them.
  EXPECT_TRUE(st.Error.starts_with("replication upload failed: upload changes: s3: PUT bkt/kestramar/generations/"))
      << st.Error;
  // The component's error also reached the process log.
  EXPECT_GE(Count(Lines(), "level=ERROR msg=\"replication upload failed\" component=backup"), 1);

  ReplicationConfig off = Good();
  off.Enabled = false;
  m.Apply(kCtx, off);
  st = m.Status();
  EXPECT_FALSE(st.Enabled);
  EXPECT_FALSE(st.Running);
  // Stopping drops the database object the time came from; with no sync time, Text returns the
  // last captured message.
  EXPECT_FALSE(st.LastSyncAt);
  // The last error stays: here the final shipment on stopping failed too.
  EXPECT_NE(st.Error.find("upload changes: s3: PUT bkt/kestramar/"), std::string::npos) << st.Error;

  // Disabled again while stopped: nothing happens, nothing is logged.
  const auto before = Lines().size();
  // store_ is null, so the equal settings do not return early; StopLocked does nothing, and Apply
  // leaves at the Enabled check before the recorder is replaced.
  m.Apply(kCtx, off);
  EXPECT_EQ(Lines().size(), before);
  EXPECT_EQ(m.Status().Error, st.Error);
}

// Keeps records and answers Enabled from a minimum level.
class Next final : public replication::LogHandler {
 public:
  explicit Next(base::LogLevel min) : min_(min) {}
  bool Enabled(const base::Context&, base::LogLevel level) const override { return level >= min_; }
  // Keeps a record without looking at its level, so seen shows what the recorder chose to pass on.
  base::Status Handle(const base::Context&, const replication::LogRecord& r) override {
    seen.push_back(r.message);
    return base::Ok();
  }
  // The derived handler starts with its own empty seen; records sent to it do not appear in this
  // one.
  std::shared_ptr<replication::LogHandler> WithAttrs(std::vector<base::LogAttr>) const override {
    return std::make_shared<Next>(min_);
  }
  std::shared_ptr<replication::LogHandler> WithGroup(std::string_view) const override {
    return std::make_shared<Next>(min_);
  }
  std::vector<std::string> seen;

 private:
  base::LogLevel min_;
};

TEST(ErrorRecorder, CapturesErrorsWhateverTheLevelOfTheNextHandler) {
  // 1,000,000 ms is 1000 s after the epoch; the clock is not moved in this test, so each capture
  // has that time.
  auto clock = std::make_shared<base::ManualClock>(base::FromUnixMillis(1'000'000));
  struct Case {
    base::LogLevel level;
    std::string msg;
    std::vector<base::LogAttr> attrs;
    std::string want;  // captured text; empty: nothing captured
  };
  // In the second case "other" is skipped and both error attributes are appended in order, giving
  // "M: A: B"; the warning leaves the text empty.
  const std::vector<Case> cases = {
      {base::LogLevel::kError, "M", {{"err", "V"}}, "M: V"},
      {base::LogLevel::kError, "M", {{"error", "A"}, {"other", "x"}, {"err", "B"}}, "M: A: B"},
      {base::LogLevel::kError, "plain", {}, "plain"},
      {base::LogLevel::kWarn, "M", {{"err", "V"}}, ""},
  };
  for (const auto& c : cases) {
    // The next handler drops everything below "error+4": records still get captured.
    auto next = std::make_shared<Next>(static_cast<base::LogLevel>(12));
    auto state = std::make_shared<errState>(clock);
    errorRecorder rec(next, state);
    ASSERT_TRUE(rec.Handle(kCtx, replication::LogRecord{.level = c.level, .message = c.msg, .attrs = c.attrs}));
    EXPECT_EQ(state->Text(std::nullopt), c.want) << c.msg;
    EXPECT_TRUE(next->seen.empty());
  }

  auto next = std::make_shared<Next>(base::LogLevel::kWarn);
  auto state = std::make_shared<errState>(clock);
  errorRecorder rec(next, state);
  EXPECT_FALSE(rec.Enabled(kCtx, base::LogLevel::kInfo));
  EXPECT_TRUE(rec.Enabled(kCtx, base::LogLevel::kWarn));
  EXPECT_TRUE(errorRecorder(std::make_shared<Next>(static_cast<base::LogLevel>(12)), state)
                  .Enabled(kCtx, base::LogLevel::kError));
  ASSERT_TRUE(rec.Handle(kCtx, replication::LogRecord{.level = base::LogLevel::kWarn, .message = "passed on"}));
  EXPECT_EQ(next->seen, std::vector<std::string>{"passed on"});
  // Derived recorders share the state; their own attributes are not captured.
  auto derived = rec.WithAttrs({{"err", "not captured"}});
  ASSERT_TRUE(derived->Handle(kCtx, replication::LogRecord{.level = base::LogLevel::kError, .message = "E"}));
  EXPECT_EQ(state->Text(std::nullopt), "E");

  // A later successful sync hides the error; an earlier one does not.
  const auto at = clock->Now();
  // With the capture at 1000 s, syncs at 999 s and 1000 s keep the error, and one at 1001 s hides
  // it.
  EXPECT_EQ(state->Text(at - 1s), "E");
  EXPECT_EQ(state->Text(at), "E");
  EXPECT_EQ(state->Text(at + 1s), "");
  EXPECT_EQ(errState(clock).Text(std::nullopt), "");
}

}  // namespace
}  // namespace kestramar::backup
