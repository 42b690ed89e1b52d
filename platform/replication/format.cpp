#include "platform/replication/format.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/zstd/zstd.h"

namespace kestramar::replication {
namespace {

constexpr char kPageSetMagic[4] = {'K', 'M', 'P', 'G'};
constexpr char kSnapshotMagic[4] = {'K', 'M', 'S', 'N'};
constexpr std::uint32_t kVersion = 1;

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Take(std::size_t n, std::string_view& out) {
    if (d_.size() - pos_ < n) return false;
    out = d_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool U32(std::uint32_t& v) {
    std::string_view b;
    if (!Take(4, b)) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return true;
  }
  bool U64(std::uint64_t& v) {
    std::string_view b;
    if (!Take(8, b)) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return true;
  }
  bool Done() const { return pos_ == d_.size(); }

 private:
  std::string_view d_;
  std::size_t pos_ = 0;
};

base::Result<std::string> Compress(std::string_view raw) {
  if (raw.size() > kMaxObjectBytes) {
    return base::Fail(fmt::format("replica object of {} bytes: more than the {} GiB an object may hold", raw.size(),
                                  kMaxObjectBytes >> 30));
  }
  KM_ASSIGN_OR_RETURN(const zstd::Compressor cctx, zstd::NewCompressor());
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, 3}, std::pair{ZSTD_c_checksumFlag, 1}}) {
    if (const std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value); ZSTD_isError(rc))
      return base::Fail(zstd::CodeFailure(rc));
  }
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), raw.data(), raw.size());
  if (ZSTD_isError(n)) return base::Fail(zstd::CodeFailure(n));
  out.resize(n);
  return out;
}

// Decodes one frame, which must declare its size, in pieces of at most
// kPiece bytes: the output grows with what the frame yields, never ahead of
// it to what the frame claims.
base::Result<std::string> Decompress(std::string_view data) {
  const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return base::Fail("not a replica object");
  if (size > kMaxObjectBytes) {
    return base::Fail(fmt::format(
        "corrupt replica object: it declares {} bytes, more than the {} GiB an object may hold", size,
        kMaxObjectBytes >> 30));
  }
  if (const std::size_t frame = ZSTD_findFrameCompressedSize(data.data(), data.size());
      !ZSTD_isError(frame) && frame < data.size())
    return base::Fail("corrupt replica object: trailing bytes");
  // The output grows with what the frame yields, never ahead of it to what
  // the frame claims, and no further than that.
  auto out = zstd::Decompress(data, size);
  if (!out) return base::Fail(out.error().Wrap("corrupt replica object"));
  if (out->size() < size) {
    return base::Fail(fmt::format("corrupt replica object: it holds {} bytes where it declares {}", out->size(), size));
  }
  return out;
}

bool ParseHex(std::string_view s, std::uint64_t& v) {
  if (s.empty() || s.size() > 16) return false;
  v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return true;
}

}  // namespace

void PageSet::MergeLater(PageSet&& later) {
  if (pages.empty() && min_txid == 0) {
    *this = std::move(later);
    return;
  }
  for (auto& [pgno, page] : later.pages) pages[pgno] = std::move(page);
  max_txid = later.max_txid;
  commit_pages = later.commit_pages;
  time_ms = later.time_ms;
  // Pages past the end of a shrunken database are no part of it.
  pages.erase(pages.upper_bound(commit_pages), pages.end());
}

base::Result<std::string> EncodePageSet(const PageSet& set) {
  std::string raw;
  raw.reserve(48 + set.pages.size() * (4 + set.page_size));
  raw.append(kPageSetMagic, 4);
  Put32(raw, kVersion);
  Put32(raw, set.page_size);
  Put64(raw, set.min_txid);
  Put64(raw, set.max_txid);
  Put32(raw, set.commit_pages);
  Put64(raw, static_cast<std::uint64_t>(set.time_ms));
  Put32(raw, static_cast<std::uint32_t>(set.pages.size()));
  for (const auto& [pgno, page] : set.pages) {
    Put32(raw, pgno);
    raw += page;
  }
  return Compress(raw);
}

base::Result<PageSet> DecodePageSet(std::string_view data) {
  KM_ASSIGN_OR_RETURN(std::string raw, Decompress(data));
  Reader r(raw);
  std::string_view magic;
  std::uint32_t version = 0, count = 0;
  std::uint64_t t = 0;
  PageSet set;
  if (!r.Take(4, magic) || std::memcmp(magic.data(), kPageSetMagic, 4) != 0 || !r.U32(version) ||
      version != kVersion || !r.U32(set.page_size) || !r.U64(set.min_txid) || !r.U64(set.max_txid) ||
      !r.U32(set.commit_pages) || !r.U64(t) || !r.U32(count)) {
    return base::Fail("not a page set");
  }
  set.time_ms = static_cast<std::int64_t>(t);
  if (set.page_size < 512 || set.page_size > 65536 || set.min_txid > set.max_txid) return base::Fail("corrupt page set header");
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t pgno = 0;
    std::string_view page;
    if (!r.U32(pgno) || pgno == 0 || !r.Take(set.page_size, page)) return base::Fail("truncated page set");
    set.pages.emplace(pgno, std::string(page));
  }
  if (!r.Done()) return base::Fail("trailing bytes in page set");
  return set;
}

base::Result<std::string> EncodeSnapshot(const Snapshot& snap) {
  std::string raw;
  raw.reserve(32 + snap.db.size());
  raw.append(kSnapshotMagic, 4);
  Put32(raw, kVersion);
  Put32(raw, snap.page_size);
  Put64(raw, snap.txid);
  Put64(raw, static_cast<std::uint64_t>(snap.time_ms));
  Put64(raw, snap.db.size());
  raw += snap.db;
  return Compress(raw);
}

base::Result<Snapshot> DecodeSnapshot(std::string_view data) {
  KM_ASSIGN_OR_RETURN(std::string raw, Decompress(data));
  Reader r(raw);
  std::string_view magic, db;
  std::uint32_t version = 0;
  std::uint64_t t = 0, size = 0;
  Snapshot s;
  if (!r.Take(4, magic) || std::memcmp(magic.data(), kSnapshotMagic, 4) != 0 || !r.U32(version) ||
      version != kVersion || !r.U32(s.page_size) || !r.U64(s.txid) || !r.U64(t) || !r.U64(size) ||
      !r.Take(size, db) || !r.Done()) {
    return base::Fail("not a snapshot");
  }
  s.time_ms = static_cast<std::int64_t>(t);
  s.db = std::string(db);
  return s;
}

std::string GenerationsPrefix() { return "generations/"; }

std::string NewGenerationId(base::TimePoint now) {
  std::uint32_t rnd = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&rnd), sizeof rnd) != 1) std::abort();
  return fmt::format("{:016x}{:08x}", static_cast<std::uint64_t>(base::UnixMillis(now)), rnd);
}

std::string SnapshotKey(std::string_view gen, std::uint64_t txid) {
  return fmt::format("generations/{}/snapshots/{:016x}.snapshot.zst", gen, txid);
}

std::string PageSetKey(std::string_view gen, int level, std::uint64_t min_txid, std::uint64_t max_txid) {
  return fmt::format("generations/{}/l{}/{:016x}-{:016x}.pages.zst", gen, level, min_txid, max_txid);
}

std::optional<ParsedKey> ParseKey(std::string_view key) {
  if (!key.starts_with("generations/")) return std::nullopt;
  key.remove_prefix(12);
  const auto slash = key.find('/');
  if (slash != 24) return std::nullopt;
  ParsedKey pk;
  pk.generation = std::string(key.substr(0, 24));
  std::uint64_t unused;
  if (!ParseHex(pk.generation.substr(0, 16), unused) || !ParseHex(pk.generation.substr(16), unused)) return std::nullopt;
  std::string_view rest = key.substr(25);
  if (rest.starts_with("snapshots/") && rest.ends_with(".snapshot.zst")) {
    rest = rest.substr(10, rest.size() - 10 - 13);
    if (rest.size() != 16 || !ParseHex(rest, pk.min_txid)) return std::nullopt;
    pk.snapshot = true;
    pk.max_txid = pk.min_txid;
    return pk;
  }
  if (rest.size() >= 3 && rest[0] == 'l' && rest[2] == '/' && rest[1] >= '0' && rest[1] <= '9' &&
      rest.ends_with(".pages.zst")) {
    pk.level = rest[1] - '0';
    rest = rest.substr(3, rest.size() - 3 - 10);
    if (rest.size() != 33 || rest[16] != '-' || !ParseHex(rest.substr(0, 16), pk.min_txid) ||
        !ParseHex(rest.substr(17), pk.max_txid) || pk.min_txid > pk.max_txid) {
      return std::nullopt;
    }
    return pk;
  }
  return std::nullopt;
}

std::optional<base::TimePoint> GenerationTime(std::string_view gen) {
  std::uint64_t ms = 0;
  if (gen.size() != 24 || !ParseHex(gen.substr(0, 16), ms)) return std::nullopt;
  return base::FromUnixMillis(static_cast<std::int64_t>(ms));
}

}  // namespace kestramar::replication
