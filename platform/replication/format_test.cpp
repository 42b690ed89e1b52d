#include "platform/replication/format.h"

#include <gtest/gtest.h>

namespace kestramar::replication {
namespace {

PageSet Set(std::uint64_t min, std::uint64_t max, std::uint32_t size, std::map<std::uint32_t, std::string> pages) {
  PageSet s;
  s.page_size = 512;
  s.min_txid = min;
  s.max_txid = max;
  s.commit_pages = size;
  s.time_ms = static_cast<std::int64_t>(max) * 1000;
  for (auto& [k, v] : pages) s.pages[k] = v + std::string(512 - v.size(), '.');
  return s;
}

TEST(Format, MergeKeepsLatestPagesAndDropsCutOffOnes) {
  PageSet merged;
  merged.MergeLater(Set(1, 2, 5, {{1, "a1"}, {4, "a4"}, {5, "a5"}}));
  merged.MergeLater(Set(3, 3, 3, {{1, "b1"}}));           // shrinks to 3 pages
  merged.MergeLater(Set(4, 6, 6, {{2, "c2"}, {6, "c6"}}));  // grows again
  EXPECT_EQ(merged.min_txid, 1u);
  EXPECT_EQ(merged.max_txid, 6u);
  EXPECT_EQ(merged.commit_pages, 6u);
  EXPECT_EQ(merged.time_ms, 6000);
  std::vector<std::uint32_t> pgnos;
  for (const auto& [k, v] : merged.pages) pgnos.push_back(k);
  EXPECT_EQ(pgnos, (std::vector<std::uint32_t>{1, 2, 6}));  // 4 and 5 were cut off by txid 3
  EXPECT_TRUE(merged.pages[1].starts_with("b1"));

  auto back = DecodePageSet(EncodePageSet(merged).value());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->pages, merged.pages);
  EXPECT_EQ(back->commit_pages, 6u);
  auto snap = DecodeSnapshot(EncodeSnapshot(Snapshot{4096, 7, 99, std::string(10000, 'x')}).value());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->txid, 7u);
  EXPECT_EQ(snap->db, std::string(10000, 'x'));

  std::string bad = EncodePageSet(merged).value();
  bad[bad.size() / 2] ^= 0x55;
  EXPECT_FALSE(DecodePageSet(bad));
  EXPECT_FALSE(DecodePageSet(EncodeSnapshot(Snapshot{4096, 1, 1, "x"}).value()));
}

// A frame that declares `size` bytes of content and holds `content` as one
// raw block.
std::string FrameDeclaring(std::uint64_t size, std::string_view content) {
  std::string f("\x28\xb5\x2f\xfd", 4);  // magic number
  f += '\xc0';                              // an 8-byte content size, a window descriptor
  f += '\x38';                              // a window of 128 KiB
  for (int i = 0; i < 8; ++i) f += static_cast<char>(size >> (8 * i));
  const std::uint32_t block = 1 | (static_cast<std::uint32_t>(content.size()) << 3);  // the last block, raw
  for (int i = 0; i < 3; ++i) f += static_cast<char>(block >> (8 * i));
  f += content;
  return f;
}

TEST(Format, ObjectsAreReadNoFurtherThanTheyHoldAndNoLargerThanTheFormatAllows) {
  const std::string good = EncodeSnapshot(Snapshot{4096, 1, 1, std::string(5000, 'x')}).value();
  // The frames built here are good zstd: an empty one decodes (to no snapshot).
  ASSERT_TRUE(DecodeSnapshot(FrameDeclaring(0, "")).error().message().starts_with("not a snapshot"));
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"a terabyte declared", FrameDeclaring(std::uint64_t{1} << 40, "hello"),
       "corrupt replica object: it declares 1099511627776 bytes, more than the 16 GiB an object may hold"},
      {"a gigabyte declared, five bytes held", FrameDeclaring(std::uint64_t{1} << 30, "hello"),
       "corrupt replica object"},
      {"fewer declared than held", FrameDeclaring(3, "hello"), "corrupt replica object"},
      {"truncated", good.substr(0, good.size() - 6), "corrupt replica object"},
      {"trailing bytes", good + "x", "corrupt replica object: trailing bytes"},
      {"no frame", "plain text", "not a replica object"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSnapshot(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
  }
}

TEST(Format, Keys) {
  const std::string gen = NewGenerationId(base::FromUnixMillis(0x18f0000000));
  ASSERT_EQ(gen.size(), 24u);
  EXPECT_TRUE(gen.starts_with("00000018f0000000"));
  EXPECT_EQ(GenerationTime(gen), base::FromUnixMillis(0x18f0000000));

  auto pk = ParseKey(PageSetKey(gen, 2, 0x10, 0x2f));
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->generation, gen);
  EXPECT_FALSE(pk->snapshot);
  EXPECT_EQ(pk->level, 2);
  EXPECT_EQ(pk->min_txid, 0x10u);
  EXPECT_EQ(pk->max_txid, 0x2fu);
  pk = ParseKey(SnapshotKey(gen, 5));
  ASSERT_TRUE(pk);
  EXPECT_TRUE(pk->snapshot);
  EXPECT_EQ(pk->min_txid, 5u);
  for (const std::string& bad : std::vector<std::string>{"generations/x/l0/a-b.pages.zst", "other/" + gen + "/l0/x",
                                "generations/" + gen + "/l0/0000000000000002-0000000000000001.pages.zst",
                                "generations/" + gen + "/snapshots/1.snapshot.zst"}) {
    EXPECT_FALSE(ParseKey(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestramar::replication
