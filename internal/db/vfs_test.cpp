#include "internal/db/vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/db/conn.h"
#include "internal/db/db.h"
#include "internal/db/test_util.h"

namespace kestramar::db {
namespace {

using testing::Must;
using testing::MustExec;
using testing::Scalar;

// The writer's file with a reader beside it, which maps up to `map_bytes`
// of the file (none: 0).
struct Pair : testing::RowsFile {
  explicit Pair(std::int64_t map_bytes = 0) : reader(Must(Conn::Open(path, ConnRole::kReader, 0, map_bytes))) {}
  std::unique_ptr<Conn> reader;
  std::unique_ptr<Conn> second;  // a further writer, where a test opens one
  // What the other connection reads: rows, bytes and a sum over the bytes.
  std::string Seen() {
    return Scalar(*reader, "SELECT count(*) || '/' || coalesce(sum(length(data)), 0) || '/' || "
                           "coalesce(sum(unicode(substr(data, 1 + n % 100))), 0) FROM t");
  }
  std::string Written() {
    return Scalar(*writer, "SELECT count(*) || '/' || coalesce(sum(length(data)), 0) || '/' || "
                           "coalesce(sum(unicode(substr(data, 1 + n % 100))), 0) FROM t");
  }
};

void Insert(Conn& c, int from, int to, std::size_t bytes) {
  for (int n = from; n < to; ++n) {
    std::string data(bytes, static_cast<char>('a' + n % 26));
    MustExec(c, "INSERT INTO t (n, data) VALUES (?1, ?2)", {std::int64_t{n}, Blob{data}});
  }
}

// Every commit must be in the file before another connection can see it,
// whatever its size and however the log got there, also by a reader that
// takes the pages already copied back from its mapping of the file.
void SeesEveryCommitAtOnce(std::int64_t map_bytes) {
  SCOPED_TRACE(map_bytes ? "mapped reader" : "reader");
  Pair p(map_bytes);
  ASSERT_EQ(Scalar(*p.reader, "PRAGMA mmap_size"), std::to_string(map_bytes));
  struct Step {
    const char* what;
    int rows;
    std::size_t bytes;
  };
  const Step steps[] = {
      {"one small row", 1, 10},
      {"a few pages", 3, 5000},
      {"more than one run", 20, 12 * 1024},  // 240 KiB in one commit
  };
  int n = 0;
  for (int round = 0; round < 8; ++round) {  // past the writer's own checkpoints and log restarts
    for (const Step& s : steps) {
      MustExec(*p.writer, "BEGIN IMMEDIATE");
      Insert(*p.writer, n, n + s.rows, s.bytes);
      MustExec(*p.writer, "COMMIT");
      n += s.rows;
      ASSERT_EQ(p.Seen(), p.Written()) << s.what << " in round " << round;
    }
  }
  // A transaction larger than the page cache writes part of itself to the
  // log before it ends; rolled back, nothing of it shows, and the next
  // commit writes over those frames.
  MustExec(*p.writer, "PRAGMA cache_size = 10");
  const std::string before = p.Seen();
  MustExec(*p.writer, "BEGIN IMMEDIATE");
  Insert(*p.writer, n, n + 100, 12 * 1024);
  MustExec(*p.writer, "ROLLBACK");
  EXPECT_EQ(p.Seen(), before);
  EXPECT_EQ(p.Written(), before);
  MustExec(*p.writer, "BEGIN IMMEDIATE");
  Insert(*p.writer, n, n + 50, 12 * 1024);
  MustExec(*p.writer, "UPDATE t SET data = zeroblob(100) WHERE n % 7 = 0");
  MustExec(*p.writer, "COMMIT");
  EXPECT_EQ(p.Seen(), p.Written());
  EXPECT_EQ(Scalar(*p.reader, "PRAGMA integrity_check"), "ok");
}

TEST(Vfs, AnotherConnectionSeesEveryCommitAtOnce) {
  SeesEveryCommitAtOnce(0);
  SeesEveryCommitAtOnce(kReaderMapBytes);
}

// A commit of a single page whose frame does not follow the handle's last
// write: the first commit of a connection opened on a log that is already
// there (as after a restart), and the first commit after a transaction that
// spilled frames to the log and rolled back. Another connection must read
// the committed page from the file at once, and nothing a writer wrote
// before may reach the file after another writer's commit.
// Commits 40 rows, then writes 100 more in a transaction larger than the
// page cache, which spills frames to the log, and rolls it back.
void SpillAndRollBack(Pair& p, int& rows) {
  Insert(*p.writer, 0, 40, 3000);
  rows = 40;
  MustExec(*p.writer, "PRAGMA cache_size = 10");
  MustExec(*p.writer, "BEGIN IMMEDIATE");
  Insert(*p.writer, 40, 140, 3000);
  MustExec(*p.writer, "ROLLBACK");
}

TEST(Vfs, AOnePageCommitThatDoesNotFollowTheLastWriteIsInTheFile) {
  struct Case {
    const char* what;
    void (*before)(Pair&, int& rows);
  };
  const Case cases[] = {
      {"a second writer on a log already written",
       [](Pair& p, int& rows) {
         Insert(*p.writer, 0, 40, 3000);
         rows = 40;
         // The first writer stays open (and the log with it), idle, as a killed
         // process leaves its log behind.
         p.second = Must(Conn::Open(p.path, ConnRole::kWriter));
       }},
      {"a spilled transaction rolled back", [](Pair& p, int& rows) { SpillAndRollBack(p, rows); }},
      {"a spilled transaction rolled back, then another writer",
       [](Pair& p, int& rows) {
         SpillAndRollBack(p, rows);
         p.second = Must(Conn::Open(p.path, ConnRole::kWriter));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    int rows = 0;
    c.before(p, rows);
    Conn& w = p.second ? *p.second : *p.writer;
    MustExec(w, "UPDATE t SET data = zeroblob(7) WHERE n = 3");
    Scalar(*p.writer, "SELECT count(*) FROM t");  // the first writer uses the log again
    EXPECT_EQ(Scalar(*p.reader, "SELECT length(data) FROM t WHERE n = 3"), "7");
    EXPECT_EQ(Scalar(*p.reader, "SELECT count(*) FROM t"), std::to_string(rows));
    EXPECT_EQ(Scalar(*p.reader, "PRAGMA integrity_check"), "ok");
    // And the next commits, of one page and of many, still line up.
    MustExec(w, "UPDATE t SET data = zeroblob(9) WHERE n = 5");
    MustExec(w, "BEGIN IMMEDIATE");
    Insert(w, rows, rows + 10, 3000);
    MustExec(w, "COMMIT");
    EXPECT_EQ(Scalar(*p.reader, "SELECT length(data) FROM t WHERE n = 5"), "9");
    EXPECT_EQ(Scalar(*p.reader, "PRAGMA integrity_check"), "ok");
  }
}

std::atomic<int> g_writes{0};
ssize_t CountingPwrite(int fd, const void* buf, size_t n, off_t offset) {
  ++g_writes;
  return ::pwrite(fd, buf, n, offset);
}

// The log's writes fail for a while (a full or failing disk): the commits
// meanwhile fail, whatever their size, and leave nothing behind; readers go
// on; the commits before and after are whole.
std::atomic<bool> g_fail_writes{false};
ssize_t FailingPwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (g_fail_writes) {
    errno = ENOSPC;
    return -1;
  }
  return ::pwrite(fd, buf, n, offset);
}

TEST(Vfs, FailedWritesFailTheirCommitsAndLoseNothingCommitted) {
  Pair p;
  Insert(*p.writer, 0, 20, 3000);
  const std::string before = p.Seen();
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  ASSERT_EQ(base->xSetSystemCall(base, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(FailingPwrite)), SQLITE_OK);
  g_fail_writes = true;
  EXPECT_TRUE(testing::ExecError(*p.writer, "UPDATE t SET data = zeroblob(5) WHERE n = 3")) << "one page";
  EXPECT_TRUE(testing::ExecError(*p.writer, "UPDATE t SET data = zeroblob(5000) WHERE n < 10")) << "many pages";
  EXPECT_EQ(p.Seen(), before) << "readers go on and see the last commit";
  g_fail_writes = false;
  base->xSetSystemCall(base, "pwrite", nullptr);
  EXPECT_EQ(p.Written(), before);
  MustExec(*p.writer, "UPDATE t SET data = zeroblob(5) WHERE n = 3");
  Insert(*p.writer, 20, 30, 3000);
  EXPECT_EQ(p.Seen(), p.Written());
  EXPECT_EQ(Scalar(*p.reader, "SELECT length(data) FROM t WHERE n = 3"), "5");
  EXPECT_EQ(Scalar(*p.reader, "PRAGMA integrity_check"), "ok");
}

TEST(Vfs, ACommitIsOneWriteToTheLog) {
  Pair p;
  MustExec(*p.writer, "INSERT INTO t (n, data) VALUES (0, 'x')");  // the log and its header exist
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  ASSERT_EQ(base->xSetSystemCall(base, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(CountingPwrite)), SQLITE_OK);
  g_writes = 0;
  MustExec(*p.writer, "BEGIN IMMEDIATE");
  Insert(*p.writer, 1, 4, 10 * 1024);  // about ten pages
  MustExec(*p.writer, "COMMIT");
  const int writes = g_writes;
  base->xSetSystemCall(base, "pwrite", nullptr);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(p.Seen(), p.Written());
}

}  // namespace
}  // namespace kestramar::db
