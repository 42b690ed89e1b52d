#include "internal/db/checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/db/db.h"
#include "internal/db/test_util.h"

namespace kestramar::db {
namespace {

using testing::Must;
using testing::MustExec;
using testing::Scalar;
using testing::TempDir;

base::Context Bg() { return base::Context::Background(); }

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

// Polls `done`; the deadline only stops a broken run.
template <class Pred>
bool Eventually(Pred done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct LogFixture {
  TempDir dir;
  std::string path = dir.File("t.db");
  WriterLock lock;
  std::unique_ptr<Conn> writer = Must(Conn::Open(path, ConnRole::kWriter));
  LogFixture() { MustExec(*writer, "CREATE TABLE t (n INTEGER PRIMARY KEY, data BLOB NOT NULL)"); }
};

// Rows of 12 KiB: four frames per commit.
constexpr std::size_t kRow = 12 * 1024;
constexpr std::uintmax_t kFrame = 4096 + 24;

TEST(Checkpointer, CopiesTheLogBackAndTheNextWriteStartsItAgain) {
  LogFixture f;
  auto c = Must(Checkpointer::Start(f.path, f.lock, std::make_shared<base::SystemClock>(), {.start_frames = 200, .limit_frames = 100000}));
  c->Attach(*f.writer);
  for (int i = 0; i < 100; ++i) WriteRow(*f.writer, f.lock, i, kRow);
  // Once the burst is copied back (without the writer lock: the log never
  // reaches the limit), a write starts the log again, under a new
  // checkpoint sequence number.
  const std::string before = LogHeader(f.path);
  int n = 100;
  EXPECT_TRUE(Eventually([&] {
    WriteRow(*f.writer, f.lock, n++, 10);
    return LogHeader(f.path) != before;
  }));
  EXPECT_GE(FileSize(f.path), 100 * kRow);  // the rows are in the database file
  EXPECT_GE(c->CompletedRounds(), 1);
  EXPECT_EQ(Scalar(*f.writer, "SELECT count(*) FROM t"), std::to_string(n));
  ASSERT_TRUE(c->Stop());
  EXPECT_TRUE(c->Stop());  // idempotent
}

TEST(Checkpointer, SteadyWritesKeepTheLogBounded) {
  LogFixture f;
  // Once the log is limit_frames long the thread copies the rest holding the
  // writer lock, and waits up to reader_wait for readers on older snapshots;
  // only a reader that outlasts that wait lets the log grow by another limit.
  // The wait is made long here, so that a reader preempted on a loaded
  // machine cannot: the log must then restart every time the thread gets
  // the writer lock.
  auto c = Must(Checkpointer::Start(f.path, f.lock, std::make_shared<base::SystemClock>(),
                                    {.start_frames = 100, .limit_frames = 400, .step_frames = 50,
                                     .reader_wait = std::chrono::seconds(10)}));
  c->Attach(*f.writer);
  // A reader taking short snapshots throughout, as the pool does.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto conn = Must(Conn::Open(f.path, ConnRole::kReader));
    while (!stop) Scalar(*conn, "SELECT count(*) FROM t");
  });
  // 12000 frames without a pause; unchecked, the log would hold them all.
  std::uintmax_t longest = 0;
  for (int i = 0; i < 3000; ++i) {
    WriteRow(*f.writer, f.lock, i, kRow);
    longest = std::max(longest, FileSize(f.path + "-wal"));
  }
  stop = true;
  reader.join();
  // Bounded: far below the 12000 frames written. What the log gains beyond
  // limit_frames is what commits while the thread waits for the writer lock.
  EXPECT_LT(longest, 6000 * kFrame);
  EXPECT_GE(c->CompletedRounds(), 2);
  EXPECT_EQ(Scalar(*f.writer, "PRAGMA integrity_check"), "ok");
  ASSERT_TRUE(c->Stop());
}

TEST(Checkpointer, ARoundLeftBehindIsTriedAgainAfterTheQuietTimeOnTheClock) {
  LogFixture f;
  auto clock = std::make_shared<base::ManualClock>(std::chrono::system_clock::now());
  auto c = Must(Checkpointer::Start(f.path, f.lock, clock,
                                    {.start_frames = 40, .limit_frames = 100000, .retry = std::chrono::seconds(1)}));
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
  ASSERT_TRUE(Eventually([&] { return clock->ArmedTimers() == 1; }));
  EXPECT_EQ(c->CompletedRounds(), 0);
  MustExec(*reader, "COMMIT");
  // Nothing asks for a round before the quiet time is over...
  clock->Advance(std::chrono::seconds(1) - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock->ArmedTimers(), 1u);
  EXPECT_EQ(c->CompletedRounds(), 0);
  // ...and then the retry copies everything back, arming nothing more.
  clock->Advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(Eventually([&] { return c->CompletedRounds() == 1; }));
  EXPECT_EQ(clock->ArmedTimers(), 0u);
  EXPECT_GE(FileSize(f.path), 20 * kRow);
  // Stopping disarms a pending retry too.
  ASSERT_TRUE(c->Stop());
  EXPECT_EQ(clock->ArmedTimers(), 0u);
}

TEST(Checkpointer, TheHandleCheckpointsOffTheWritersPath) {
  TempDir dir;
  auto db = Must(Open(Bg(), dir.path().string()));
  MustExec(db->Writer(), "CREATE TABLE t (n INTEGER PRIMARY KEY, data BLOB NOT NULL)");
  for (int i = 0; i < 400; ++i) {
    Must(db->Write(Bg(), [&](Tx& tx) -> Status {
      MustExec(tx, "INSERT INTO t (n, data) VALUES (?1, ?2)", {std::int64_t{i}, Blob{std::string(kRow, 'x')}});
      return base::Ok();
    }));
  }
  // Nothing closes or checkpoints by hand: the rows reach the database file.
  EXPECT_TRUE(Eventually([&] { return FileSize(db->Path()) >= 400 * kRow; }));
  ASSERT_TRUE(db->Close());
  EXPECT_FALSE(std::filesystem::exists(db->Path() + "-wal"));
}

}  // namespace
}  // namespace kestramar::db
