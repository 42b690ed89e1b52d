#pragma once
// What the replica holds, and how it is named.
//
// A generation is one unbroken history of the database: a snapshot (the
// whole database file at transaction `txid`) followed by page sets, each
// holding the pages that the transactions min..max changed, in their state
// after max, and the database size then. Page sets are written at level 0 as
// changes are shipped; each higher level merges the level below it over a
// longer period, so a restore reads few objects. Keys, under the replica's
// root:
//
//   generations/<gen>/snapshots/<txid>.snapshot.zst
//   generations/<gen>/l<level>/<min>-<max>.pages.zst
//
// with <gen> 24 lower-case hex digits (creation time in milliseconds, then
// random bits: names sort by age) and transaction ids 16 hex digits. Objects
// are zstd frames with content checksums over a small binary format.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::replication {

struct PageSet {
  std::uint32_t page_size = 0;
  std::uint64_t min_txid = 0;
  std::uint64_t max_txid = 0;
  std::uint32_t commit_pages = 0;  // database size in pages after max_txid
  std::int64_t time_ms = 0;        // when max_txid was captured
  std::map<std::uint32_t, std::string> pages;

  // Adds a later page set (its min must follow this one's max).
  void MergeLater(PageSet&& later);
};

struct Snapshot {
  std::uint32_t page_size = 0;
  std::uint64_t txid = 0;
  std::int64_t time_ms = 0;
  std::string db;  // the database file
};

// The most bytes an object decodes to. Objects declare their decoded size
// up front; a larger one is refused when encoded (a database of more than
// this cannot be replicated) and when decoded, before anything is
// allocated. Below it, decoding allocates as the content arrives, so a
// declaration that the content does not bear out costs nothing.
inline constexpr std::uint64_t kMaxObjectBytes = std::uint64_t{16} << 30;

// Compression failures are failures, not exceptions.
base::Result<std::string> EncodePageSet(const PageSet& set);
base::Result<PageSet> DecodePageSet(std::string_view data);
base::Result<std::string> EncodeSnapshot(const Snapshot& snap);
base::Result<Snapshot> DecodeSnapshot(std::string_view data);

// Object names.
std::string GenerationsPrefix();                            // "generations/"
std::string NewGenerationId(base::TimePoint now);
std::string SnapshotKey(std::string_view gen, std::uint64_t txid);
std::string PageSetKey(std::string_view gen, int level, std::uint64_t min_txid, std::uint64_t max_txid);

struct ParsedKey {
  std::string generation;
  bool snapshot = false;
  int level = 0;
  std::uint64_t min_txid = 0;  // snapshots: their txid
  std::uint64_t max_txid = 0;
};
// Keys that are not replica objects give nothing.
std::optional<ParsedKey> ParseKey(std::string_view key);
// The creation time in a generation id.
std::optional<base::TimePoint> GenerationTime(std::string_view gen);

}  // namespace kestramar::replication
