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
void WriteRow(Conn& writer, std::timed_mutex& lock, int n, std::size_t bytes) {
  std::lock_guard hold(lock);
  MustExec(writer, "BEGIN IMMEDIATE");
  MustExec(writer, "INSERT INTO t (n, data) VALUES (?1, ?2)", {std::int64_t{n}, Blob{std::string(bytes, 'x')}});
  MustExec(writer, "COMMIT");
}

// Polls `done` for up to ten seconds.
template <class Pred>
bool Eventually(Pred done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct LogFixture {
  TempDir dir;
  std::string path = dir.File("t.db");
  std::timed_mutex lock;
  std::unique_ptr<Conn> writer = Must(Conn::Open(path, ConnRole::kWriter));
  LogFixture() { MustExec(*writer, "CREATE TABLE t (n INTEGER PRIMARY KEY, data BLOB NOT NULL)"); }
};

// Rows of 12 KiB: four frames per commit.
constexpr std::size_t kRow = 12 * 1024;
constexpr std::uintmax_t kFrame = 4096 + 24;

TEST(Checkpointer, CopiesTheLogBackAndTheNextWriteStartsItAgain) {
  LogFixture f;
  auto c = Must(Checkpointer::Start(f.path, f.lock, {.start_frames = 200, .limit_frames = 100000}));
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
  auto c = Must(Checkpointer::Start(f.path, f.lock, {.start_frames = 100, .limit_frames = 400, .step_frames = 50}));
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
  EXPECT_LT(longest, 6000 * kFrame);  // half of what was written
  EXPECT_GE(c->CompletedRounds(), 2);
  EXPECT_EQ(Scalar(*f.writer, "PRAGMA integrity_check"), "ok");
  ASSERT_TRUE(c->Stop());
}

TEST(Checkpointer, TheHandleCheckpointsOffTheWritersPath) {
  TempDir dir;
  auto db = Must(Open(Bg(), dir.path().string()));
  MustExec(db->Writer(), "CREATE TABLE t (n INTEGER PRIMARY KEY, data BLOB NOT NULL)");
  for (int i = 0; i < 400; ++i) {
    auto tx = Must(db->BeginImmediate(Bg()));
    MustExec(tx, "INSERT INTO t (n, data) VALUES (?1, ?2)", {std::int64_t{i}, Blob{std::string(kRow, 'x')}});
    Must(tx.Commit());
  }
  // Nothing closes or checkpoints by hand: the rows reach the database file.
  EXPECT_TRUE(Eventually([&] { return FileSize(db->Path()) >= 400 * kRow; }));
  ASSERT_TRUE(db->Close());
  EXPECT_FALSE(std::filesystem::exists(db->Path() + "-wal"));
}

}  // namespace
}  // namespace kestramar::db
