/*
 * Rebuilds a database file from a replica by listing its objects, choosing a generation, writing
 * that generation's latest snapshot and laying the following page sets over it in transaction
 * order. The work happens in a ".restoring" file beside the output, which takes the final name
 * only after a sync to disk and an SQLite integrity check. Restore wraps a single attempt,
 * RestoreOnce, and repeats it from a new listing when an object has vanished in between.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "platform/replication/format.h"
#include "platform/replication/replication.h"

namespace kestramar::replication {
namespace {

// pwrite may store fewer bytes than asked, so the loop moves both the view and the offset on by
// what was written. A call interrupted by a signal is repeated unchanged.
base::Status WriteAll(int fd, std::string_view data, off_t off) {
  while (!data.empty()) {
    const ssize_t n = pwrite(fd, data.data(), data.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    off += n;
  }
  return base::Ok();
}

// A sound database yields the single row "ok"; otherwise the first row describes a problem and
// ends up in the error. Messages are copied before the handle closes, since SQLite owns their
// memory.
base::Status Check(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string result;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      result = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      result = sqlite3_errmsg(db);
    }
    // Must precede sqlite3_close, which refuses to close a connection with an unfinalized
    // statement.
    sqlite3_finalize(st);
  } else {
    result = sqlite3_errstr(rc);
  }
  sqlite3_close(db);
  if (result != "ok") return base::Fail("restored database fails its integrity check: " + result);
  return base::Ok();
}

}  // namespace

static base::Result<RestoreInfo> RestoreOnce(const base::Context& ctx, ReplicaClient& client, const std::string& output) {
  std::error_code ec;

  KM_ASSIGN_OR_RETURN(auto objects, client.List(ctx, GenerationsPrefix()));
  struct Gen {
    std::map<std::uint64_t, std::string> snapshots;  // txid -> key
    // min txid -> (max txid -> key): at each step the longest reach wins.
    std::map<std::uint64_t, std::map<std::uint64_t, std::string>> sets;
  };
  // Ordered by generation name, so the reverse walk below treats the greatest name as the newest.
  // A generation that has page sets but no snapshot is passed over for an older one.
  std::map<std::string, Gen> gens;
  for (const auto& o : objects) {
    auto pk = ParseKey(o.key);
    if (!pk) continue;
    if (pk->snapshot) gens[pk->generation].snapshots[pk->min_txid] = o.key;
    else gens[pk->generation].sets[pk->min_txid][pk->max_txid] = o.key;
  }
  // The newest generation whose snapshot is stored.
  auto it = gens.rbegin();
  while (it != gens.rend() && it->second.snapshots.empty()) ++it;
  if (it == gens.rend()) return base::Fail("restore: the replica holds no snapshot");
  const Gen& gen = it->second;

  RestoreInfo info;
  info.generation = it->first;
  const auto& [snap_txid, snap_key] = *gen.snapshots.rbegin();
  KM_ASSIGN_OR_RETURN(std::string data, client.Get(ctx, snap_key));
  auto snap = DecodeSnapshot(data);
  if (!snap) return base::Fail(snap.error().Wrap("restore: " + snap_key));
  info.objects = 1;
  info.txid = snap_txid;
  info.captured_at = base::FromUnixMillis(snap->time_ms);

  const std::string tmp = output + ".restoring";
  // Clears what an interrupted restore left behind; O_EXCL would otherwise make the open fail.
  std::filesystem::remove(tmp, ec);
  const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("restore: create " + tmp + ": " + std::strerror(errno));
  auto fail = [&](base::Failure f) -> base::Result<RestoreInfo> {
    close(fd);
    std::filesystem::remove(tmp, ec);
    return base::Fail(std::move(f));
  };
  if (auto st = WriteAll(fd, snap->db, 0); !st) return fail(st.error());
  const std::uint32_t page_size = snap->page_size;
  snap->db.clear();

  // Follows the chain from the snapshot until no set starts at the next transaction. With a
  // snapshot at 10 and sets 11-11, 11-15 and 16-16, it applies 11-15, then 16-16, and ends at 16.
  for (;;) {
    auto next = gen.sets.find(info.txid + 1);
    if (next == gen.sets.end()) break;
    const auto& [max_txid, key] = *next->second.rbegin();
    auto got = client.Get(ctx, key);
    if (!got) return fail(got.error().Wrap("restore"));
    auto set = DecodePageSet(*got);
    if (!set) return fail(set.error().Wrap("restore: " + key));
    if (set->page_size != page_size || set->min_txid != info.txid + 1 || set->max_txid != max_txid)
      return fail(base::Failure("restore: " + key + " does not continue the database"));
    for (const auto& [pgno, page] : set->pages) {
      // Pages past the database's size at this commit would be cut off by the truncate below
      // anyway.
      if (pgno > set->commit_pages) continue;
      // Page numbers start at 1: with 4096-byte pages, page 3 goes to offset 8192.
      if (auto st = WriteAll(fd, page, static_cast<off_t>(pgno - 1) * page_size); !st) return fail(st.error());
    }
    if (ftruncate(fd, static_cast<off_t>(set->commit_pages) * page_size) != 0)
      return fail(base::Failure(std::string("restore: truncate: ") + std::strerror(errno)));
    info.txid = set->max_txid;
    info.captured_at = base::FromUnixMillis(set->time_ms);
    ++info.objects;
  }
  if (fsync(fd) != 0) return fail(base::Failure(std::string("restore: sync: ") + std::strerror(errno)));
  close(fd);
  if (auto st = Check(tmp); !st) {
    std::filesystem::remove(tmp, ec);
    // Opening the file through SQLite can create these companions when the database is in WAL
    // mode.
    std::filesystem::remove(tmp + "-wal", ec);
    std::filesystem::remove(tmp + "-shm", ec);
    return base::Fail(st.error());
  }
  std::filesystem::rename(tmp, output, ec);
  if (ec) return base::Fail("restore: rename to " + output + ": " + ec.message());
  return info;
}

base::Result<RestoreInfo> Restore(const base::Context& ctx, ReplicaClient& client, const std::string& output) {
  std::error_code ec;
  if (std::filesystem::exists(output, ec)) return base::Fail("restore: " + output + " already exists");
  // While replication runs, compaction replaces listed objects by merged
  // ones: an object gone between listing and reading means listing again.
  for (int attempt = 1;; ++attempt) {
    auto r = RestoreOnce(ctx, client, output);
    // Only kNotFound is retried, so other failures return at once, and the fifth attempt's result
    // is final.
    if (r || !r.error().Is(kNotFound) || attempt == 5) return r;
  }
}

}  // namespace kestramar::replication
