#include "internal/db/vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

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

std::atomic<int> g_writes{0};
ssize_t CountingPwrite(int fd, const void* buf, size_t n, off_t offset) {
  ++g_writes;
  return ::pwrite(fd, buf, n, offset);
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
