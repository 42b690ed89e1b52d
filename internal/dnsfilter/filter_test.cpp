#include "internal/dnsfilter/filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

namespace kestramar::dnsfilter {
namespace {

// The stored lines, decompressed by the library (the CLI check is below).
std::string Text(const Parsed& p) {
  if (p.content.empty()) return "";
  std::string out(ZSTD_getFrameContentSize(p.content.data(), p.content.size()), '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), p.content.data(), p.content.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

Parsed MustParse(std::string_view format, std::string_view source) {
  auto p = Parse(format, source);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : Parsed{};
}

struct FormatCase {
  std::string name;
  std::string format;
  std::string source;
  std::string want;  // the stored text
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, StoresSortedDistinctEntries) {
  const FormatCase& c = GetParam();
  const Parsed p = MustParse(c.format, c.source);
  EXPECT_EQ(Text(p), c.want);
  EXPECT_EQ(p.entries, static_cast<std::int64_t>(std::count(c.want.begin(), c.want.end(), '\n')));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    ::testing::Values(
        FormatCase{"hosts_two_names_and_comment", "hosts", "0.0.0.0 b.example.com A.Example.com # ads\n",
                   "e a.example.com\ne b.example.com\n"},
        FormatCase{"hosts_ignored_names", "hosts",
                   "127.0.0.1 localhost\n::1 ip6-localhost ip6-loopback\n0.0.0.0 0.0.0.0 x.example.com\n",
                   "e x.example.com\n"},
        FormatCase{"hosts_single_field", "hosts", "only.example.com\n", ""},
        FormatCase{"hosts_crlf_comments_sections", "hosts",
                   "# title\r\n[section]\r\n! note\r\n  0.0.0.0\tt.example.com  \r\n", "e t.example.com\n"},
        FormatCase{"domains_star_prefix_merges", "domains", "*.ads.example.com\nads.example.com\n",
                   "s ads.example.com\n"},
        FormatCase{"domains_upper_case_trailing_dot", "domains", "ADS.Example.COM. # why\n",
                   "s ads.example.com\n"},
        FormatCase{"adblock_block_and_allow", "adblock",
                   "||ads.example.com^\n@@||ok.example.com^$important\n||pipe.example.com^|\n",
                   "a ok.example.com\ns ads.example.com\ns pipe.example.com\n"},
        FormatCase{"adblock_ignored_rules", "adblock",
                   "||x.example.com^$third-party\n||y.example.com\n||*.example.com^\n"
                   "||a.example.com/path^\n|http://b.example.com^\nexample.com\n",
                   ""},
        FormatCase{"invalid_names_skipped", "domains",
                   std::string(64, 'a') + ".example.com\n-bad.example.com\nnodot\nbad-.example.com\n"
                   "a..example.com\nwith space.example.com\nok_1.example.com\n",
                   "s ok_1.example.com\n"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseTest, Failures) {
  auto unknown = Parse("csv", "a.example.com\n");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown format \"csv\"");

  // 64 MiB + 1 bytes of short lines fail with the size message; 64 MiB pass.
  const std::string line = "# padding to fill the list up to its limit....\n";
  std::string big;
  big.reserve(kMaxSourceBytes + line.size());
  while (big.size() + line.size() <= kMaxSourceBytes) big += line;
  big.append(kMaxSourceBytes - big.size() - 1, '#');
  big.push_back('\n');
  ASSERT_EQ(big.size(), kMaxSourceBytes);
  EXPECT_TRUE(Parse("domains", big));
  big.push_back('#');
  auto too_big = Parse("domains", big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "the list is larger than 64 MiB");

  // A line of 1,048,576 bytes is a read error; one byte shorter is read.
  std::string long_line(kMaxLineBytes, '#');
  EXPECT_TRUE(Parse("hosts", long_line + "\n"));
  auto too_long = Parse("hosts", long_line + "#\n");
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().message().find("longer than 1048575 bytes"), std::string::npos);
}

TEST(ParseTest, EntryLimitCountsDistinctEntries) {
  std::string src;
  src.reserve(kMaxEntries * 16);
  for (std::size_t i = 0; i < kMaxEntries; ++i) fmt::format_to(std::back_inserter(src), "n{}.ex.com\n", i);
  // Repeats, also in another letter case or with a trailing dot, do not count.
  const std::string full = src + "n0.ex.com\nN1.EX.COM.\n";
  auto at_limit = Parse("domains", full);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->entries, static_cast<std::int64_t>(kMaxEntries));
  auto over = Parse("domains", full + "one-more.ex.com\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the list has more than 2000000 entries");
}

TEST(ParseTest, NoValidNameIsEmptyContent) {
  const Parsed p = MustParse("hosts", "# nothing\n127.0.0.1 localhost\n0.0.0.0 -x.com\n");
  EXPECT_TRUE(p.content.empty());
  EXPECT_EQ(p.entries, 0);
  auto set = Decode(p.content);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Len(), 0u);
  EXPECT_FALSE(set->Verdict("x.com").blocked);
}

// The stored content is a plain Zstandard frame: the system's decompressor
// reads back exactly the sorted lines.
TEST(ParseTest, ContentIsOneZstandardFrame) {
  const Parsed p = MustParse("adblock", "||z.example.com^\n@@||a.example.com^\n||m.example.com^\n");
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("dnsfilter-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto file = dir / "list.zst";
  std::ofstream(file, std::ios::binary) << p.content;
  std::string got;
  if (FILE* f = ::popen(fmt::format("zstd -q -d -c '{}'", file.string()).c_str(), "r")) {
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
    EXPECT_EQ(::pclose(f), 0);
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(got, "a a.example.com\ns m.example.com\ns z.example.com\n");
  EXPECT_EQ(ZSTD_findFrameCompressedSize(p.content.data(), p.content.size()), p.content.size());
}

TEST(SetTest, Verdicts) {
  auto set = Decode(MustParse("adblock", "||ads.example^\n@@||ok.ads.example^\n").content);
  ASSERT_TRUE(set);
  auto exact = Decode(MustParse("hosts", "0.0.0.0 host.example\n").content);
  ASSERT_TRUE(exact);
  struct Case {
    const Set* set;
    std::string name;
    bool blocked, allowed;
  } cases[] = {
      {&*set, "ads.example", true, false},          // the subtree's own name
      {&*set, "x.y.ads.example", true, false},      // below it
      {&*set, "badads.example", false, false},      // merely ends in the same letters
      {&*set, "example", false, false},             // a parent
      {&*set, "ok.ads.example", true, true},        // allowed beneath the subtree
      {&*set, "deep.ok.ads.example", true, true},
      {&*exact, "host.example", true, false},       // exact blocks the name only
      {&*exact, "sub.host.example", false, false},
      {nullptr, "ads.example", false, false},       // no set loaded
  };
  for (const Case& c : cases) {
    const Set::Flags f = Verdict(c.set, c.name);
    EXPECT_EQ(f.blocked, c.blocked) << c.name;
    EXPECT_EQ(f.allowed, c.allowed) << c.name;
  }
  EXPECT_EQ(set->Len(), 2u);
}

TEST(DecodeTest, Content) {
  auto frame = [](std::string_view text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1));
    return out;
  };
  // Short lines and lines without a space second are skipped; the last
  // piece needs no line feed.
  auto ok = Decode(frame("e\nab\nxyz.com\ne a.example\ns b.example"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Len(), 2u);
  EXPECT_TRUE(ok->Verdict("x.b.example").blocked);

  auto bad_kind = Decode(frame("e a.example\nx b.example\n"));
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().message(), "dnsfilter: invalid content");

  EXPECT_FALSE(Decode("not a frame"));
  const std::string cut = frame("e a.example\n");
  EXPECT_FALSE(Decode(std::string_view(cut).substr(0, cut.size() - 3)));
}

TEST(ValidNameTest, Rules) {
  EXPECT_TRUE(ValidName("a.b"));
  EXPECT_TRUE(ValidName(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(ValidName(std::string(64, 'a') + ".com"));
  std::string long_name;
  while (long_name.size() < 260) long_name += "abcdefghi.";
  long_name += "com";
  EXPECT_FALSE(ValidName(long_name));  // more than 253
  EXPECT_TRUE(ValidName(long_name.substr(long_name.size() - 253)));
  EXPECT_FALSE(ValidName("Upper.com"));
  EXPECT_FALSE(ValidName(".lead.com"));
  EXPECT_FALSE(ValidName("trail.com."));
}

}  // namespace
}  // namespace kestramar::dnsfilter
