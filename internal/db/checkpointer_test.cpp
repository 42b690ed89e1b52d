#include "internal/db/checkpointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/test_util.h"

namespace kestramar::db {
namespace {

using testing::Must;
using testing::MustExec;
using testing::Scalar;
using testing::TempDir;

base::Context Background() { return base::Context::Background(); }

std::uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// The checkpoint sequence number in the log's header, which a restart of
// the log changes.
std::string LogHeader(const std::string& db) {
  std::ifstream in(db + "-wal", std::ios::binary);
  std::string header(16, '\0');
  in.read(header.data(), 16);
  return header.substr(12, 4);
}

// One write transaction of a row of `bytes` bytes, under the writer lock as
// the handle runs it.
void WriteRow(Conn& writer, WriterLock& lock, int n, std::size_t bytes) {
  std::lock_guard hold(lock);
  MustExec(writer, "BEGIN IMMEDIATE");
  MustExec(writer, "INSERT INTO t (n, data) VALUES (?1, ?2)", {std::int64_t{n}, Blob{std::string(bytes, 'x')}});
  MustExec(writer, "COMMIT");
}

struct LogFixture : testing::RowsFile {
  WriterLock lock;
};

// Rows of 12 KiB: four frames per commit.
constexpr std::size_t kRow = 12 * 1024;
constexpr std::uintmax_t kFrame = 4096 + 24;
constexpr std::uintmax_t kLogHeader = 32;
// The most frames one commit of such a row writes: its overflow pages and
// leaf, a split's new sibling and parents, and the first page.
constexpr int kRowFrames = 16;

// A handle over a fresh database whose log the migrations have left empty,
// with a table of rows.
std::unique_ptr<DB> OpenHandle(const TempDir& dir, CheckpointOptions checkpoint,
                               std::shared_ptr<const base::Clock> clock = nullptr) {
  auto db = Must(Open(Background(), dir.path().string(), {.clock = std::move(clock), .checkpoint = std::move(checkpoint)}));
  MustExec(db->Writer(), "PRAGMA wal_checkpoint(TRUNCATE)");
  MustExec(db->Writer(), testing::kRowsTable);
  return db;
}

Status Insert(DB& db, const base::Context& ctx, int n) {
  return db.Write(ctx, [&](Tx& tx) -> Status {
    KM_TRY(tx.ExecContext(ctx, "INSERT INTO t (n, data) VALUES (?1, ?2)",
                          std::vector<Value>{std::int64_t{n}, Blob{std::string(kRow, 'x')}}));
    return base::Ok();
  });
}

TEST(Checkpointer, CopiesTheLogBackAndTheNextWriteStartsItAgain) {
  LogFixture f;
  testing::Signals complete;
  auto c = Must(Checkpointer::Start(f.path, f.lock, std::make_shared<base::SystemClock>(),
                                    {.start_frames = 200,
                                     .limit_frames = 100000,
                                     .on_round = [&](bool whole) {
                                       if (whole) complete.Add();
                                     }}));
  // A burst written before the checkpointer watches the log, then one
  // commit that it sees: the log is long enough to ask for a round, and
  // with no write after it that round copies every frame back, without the
  // writer lock (the log never reaches the limit). A burst it watched
  // could be copied whole in its middle, leaving a short tail in the log.
  for (int i = 0; i < 100; ++i) WriteRow(*f.writer, f.lock, i, kRow);
  c->Attach(*f.writer);
  WriteRow(*f.writer, f.lock, 100, kRow);
  ASSERT_TRUE(complete.WaitFor(1));
  EXPECT_GE(FileSize(f.path), 100 * kRow);  // the rows are in the database file
  // With no reader on the log, the next write starts it again, under a new
  // checkpoint sequence number. The checkpointer is stopped first, so that
  // no later round of its own copies that write back and empties the log.
  ASSERT_TRUE(c->Stop());
  EXPECT_TRUE(c->Stop());  // idempotent
  const std::string before = LogHeader(f.path);
  WriteRow(*f.writer, f.lock, 101, 10);
  EXPECT_NE(LogHeader(f.path), before);
  EXPECT_EQ(Scalar(*f.writer, "SELECT count(*) FROM t"), "102");
}

TEST(Checkpointer, SteadyWritesNeverTakeTheLogPastItsCapByMoreThanOneCommit) {
  TempDir dir;
  testing::Signals complete;
  // The reader wait is long, so that a reader preempted on a loaded
  // machine does not end a round early; the cap holds either way.
  const CheckpointOptions options{.start_frames = 100,
                                  .limit_frames = 400,
                                  .step_frames = 50,
                                  .cap_frames = 800,
                                  .reader_wait = std::chrono::seconds(10),
                                  .on_round = [&](bool whole) {
                                    if (whole) complete.Add();
                                  }};
  auto db = OpenHandle(dir, options);
  // A reader taking short snapshots throughout, as the pool does.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto conn = Must(Conn::Open(db->Path(), ConnRole::kReader));
    while (!stop) Scalar(*conn, "SELECT count(*) FROM t");
  });
  // 12000 frames without a pause; unchecked, the log would hold them all.
  std::uintmax_t longest = 0;
  for (int i = 0; i < 3000; ++i) {
    Must(Insert(*db, Background(), i));
    longest = std::max(longest, FileSize(db->Path() + "-wal"));
  }
  stop = true;
  reader.join();
  // Writes wait at the cap, and each is let in only below it.
  EXPECT_LE(longest, kLogHeader + (options.cap_frames + kRowFrames) * kFrame);
  EXPECT_GE(complete.Count(), 2);
  EXPECT_EQ(Scalar(db->Writer(), "PRAGMA integrity_check"), "ok");
  ASSERT_TRUE(db->Close());
}

TEST(Checkpointer, TheWriterIsHeldOnlyToCopyAShortTail) {
  TempDir dir;
  std::mutex mu;
  std::vector<int> locked;  // frames copied by each step under the writer lock
  const CheckpointOptions options{.start_frames = 100,
                                  .limit_frames = 400,
                                  .tail_frames = 32,
                                  .step_frames = 50,
                                  .cap_frames = 1600,
                                  .reader_wait = std::chrono::seconds(10),
                                  .on_locked = [&](std::chrono::nanoseconds, int frames) {
                                    std::lock_guard lock(mu);
                                    locked.push_back(frames);
                                  }};
  auto db = OpenHandle(dir, options);
  // 12000 frames without a pause: the log is long again and again while
  // commits keep coming during every checkpoint.
  for (int i = 0; i < 3000; ++i) Must(Insert(*db, Background(), i));
  ASSERT_TRUE(db->Close());
  // The log was restarted under the writer lock, and each time the lock
  // copied at most the tail, and the one commit that held the writer when
  // the checkpointer asked for it.
  std::lock_guard lock(mu);
  ASSERT_FALSE(locked.empty());
  for (int frames : locked) EXPECT_LE(frames, options.tail_frames + kRowFrames);
}

TEST(Checkpointer, WritesWaitAtTheCapUntilTheReaderHoldingTheLogMovesOn) {
  TempDir dir;
  testing::Signals held;
  const CheckpointOptions options{.start_frames = 8,
                                  .limit_frames = 16,
                                  .cap_frames = 32,
                                  .retry = std::chrono::milliseconds(5),
                                  .reader_wait = std::chrono::milliseconds(1),
                                  .on_hold = [&] { held.Add(); }};
  auto db = OpenHandle(dir, options);
  // A reader on the snapshot before the writes: no round can copy them back.
  auto reader = Must(Conn::Open(db->Path(), ConnRole::kReader));
  MustExec(*reader, "BEGIN");
  EXPECT_EQ(Scalar(*reader, "SELECT count(*) FROM t"), "0");
  constexpr int kRows = 20;  // about 80 frames
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) Must(Insert(*db, Background(), i));
  });
  // Held at the cap, and not before it.
  ASSERT_TRUE(held.WaitFor(1));
  EXPECT_LT(std::stoi(Scalar(db->Reader(), "SELECT count(*) FROM t")), kRows);
  // The log cannot start again while the reader lasts: the file is as long
  // as the log.
  const std::uintmax_t log = FileSize(db->Path() + "-wal");
  EXPECT_GE(log, kLogHeader + options.cap_frames * kFrame);
  EXPECT_LE(log, kLogHeader + (options.cap_frames + kRowFrames) * kFrame);
  // A write waiting there ends with its context.
  const auto ctx = Background().WithCancel();
  std::thread cancel([&] {
    if (held.WaitFor(2)) ctx.Cancel();
  });
  auto cancelled = Insert(*db, ctx, 1000);
  cancel.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "begin: context canceled");
  // Once the reader moves on, a round copies the log back and the writes
  // go on.
  MustExec(*reader, "COMMIT");
  writer.join();
  EXPECT_EQ(Scalar(db->Reader(), "SELECT count(*) FROM t"), std::to_string(kRows));
  ASSERT_TRUE(db->Close());
}

TEST(Checkpointer, AReaderThatNeverEndsMakesWritesFailAfterTheCapWait) {
  TempDir dir;
  auto clock = std::make_shared<base::ManualClock>(std::chrono::system_clock::now());
  testing::Signals held;
  const CheckpointOptions options{.start_frames = 8,
                                  .limit_frames = 16,
                                  .cap_frames = 32,
                                  .reader_wait = std::chrono::milliseconds(1),
                                  .cap_wait = std::chrono::seconds(30),
                                  .on_hold = [&] { held.Add(); }};
  auto db = OpenHandle(dir, options, clock);
  auto reader = Must(Conn::Open(db->Path(), ConnRole::kReader));
  MustExec(*reader, "BEGIN");
  EXPECT_EQ(Scalar(*reader, "SELECT count(*) FROM t"), "0");
  Status last = base::Ok();
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    for (int i = 0; last; ++i) last = Insert(*db, Background(), i);
    ended = true;
  });
  ASSERT_TRUE(held.WaitFor(1));
  // Still waiting just before the cap wait is over, failing at its end.
  clock->Advance(options.cap_wait - std::chrono::nanoseconds(1));
  EXPECT_FALSE(ended);
  clock->Advance(std::chrono::nanoseconds(1));
  writer.join();
  ASSERT_FALSE(last);
  const std::string want =
      "begin: write: the write-ahead log has stayed at its cap of 32 frames for 30000 ms: a reader keeps an older "
      "snapshot, so no checkpoint can copy the log back";
  EXPECT_EQ(last.error().message(), want);
  // Later writes fail at once, without waiting again.
  auto later = Insert(*db, Background().WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 1000);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), want);
  MustExec(*reader, "COMMIT");
  ASSERT_TRUE(db->Close());
}

TEST(Checkpointer, ARoundLeftBehindIsTriedAgainAfterTheQuietTimeOnTheClock) {
  LogFixture f;
  auto clock = std::make_shared<base::ManualClock>(std::chrono::system_clock::now());
  testing::Signals rounds;
  auto c = Must(Checkpointer::Start(f.path, f.lock, clock,
                                    {.start_frames = 40,
                                     .limit_frames = 100000,
                                     .retry = std::chrono::seconds(1),
                                     .on_round = [&](bool) { rounds.Add(); }}));
  c->Attach(*f.writer);
  // A reader on the snapshot before the writes: while it lasts, a round can
  // copy none of their frames back.
  auto reader = Must(Conn::Open(f.path, ConnRole::kReader));
  MustExec(*reader, "BEGIN");
  EXPECT_EQ(Scalar(*reader, "SELECT count(*) FROM t"), "0");
  // One commit of 80 frames: one request, one round, which is left behind
  // and arms the retry.
  {
    std::lock_guard hold(f.lock);
    MustExec(*f.writer, "BEGIN IMMEDIATE");
    for (int i = 0; i < 20; ++i) {
      MustExec(*f.writer, "INSERT INTO t (n, data) VALUES (?1, ?2)", {std::int64_t{i}, Blob{std::string(kRow, 'x')}});
    }
    MustExec(*f.writer, "COMMIT");
  }
  ASSERT_TRUE(rounds.WaitFor(1));
  EXPECT_EQ(clock->ArmedTimers(), 1u);
  EXPECT_EQ(c->CompletedRounds(), 0);
  MustExec(*reader, "COMMIT");
  // Nothing asks for a round before the quiet time is over...
  clock->Advance(std::chrono::seconds(1) - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock->ArmedTimers(), 1u);
  EXPECT_EQ(rounds.Count(), 1);
  // ...and then the retry copies everything back, arming nothing more.
  clock->Advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(rounds.WaitFor(2));
  EXPECT_EQ(c->CompletedRounds(), 1);
  EXPECT_EQ(clock->ArmedTimers(), 0u);
  EXPECT_GE(FileSize(f.path), 20 * kRow);
  // Stopping disarms a pending retry too.
  ASSERT_TRUE(c->Stop());
  EXPECT_EQ(clock->ArmedTimers(), 0u);
}

TEST(Checkpointer, TheHandleCheckpointsOffTheWritersPath) {
  TempDir dir;
  testing::Signals complete;
  auto db = OpenHandle(dir, {.on_round = [&](bool whole) {
                          if (whole) complete.Add();
                        }});
  // 1600 frames, past the default start of a round.
  for (int i = 0; i < 400; ++i) Must(Insert(*db, Background(), i));
  // Nothing closes or checkpoints by hand: the rows reach the database file.
  ASSERT_TRUE(complete.WaitFor(1));
  EXPECT_GE(FileSize(db->Path()), 200 * kRow);
  ASSERT_TRUE(db->Close());
  EXPECT_FALSE(std::filesystem::exists(db->Path() + "-wal"));
}

}  // namespace
}  // namespace kestramar::db
