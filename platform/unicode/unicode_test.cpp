#include "platform/unicode/unicode.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unicode/tables.h"

namespace kestramar::unicode {
namespace {

// Lines of a data file of the Unicode Character Database, comments removed,
// split at ";" and trimmed.
std::vector<std::vector<std::string>> Records(const std::string& name) {
  std::ifstream in(std::string(KM_UNICODE_DATA_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ';');) {
      const auto b = f.find_first_not_of(' '), e = f.find_last_not_of(' ');
      fields.push_back(b == std::string::npos ? "" : f.substr(b, e - b + 1));
    }
    out.push_back(std::move(fields));
  }
  return out;
}

char32_t Hex(const std::string& s) { return static_cast<char32_t>(std::stoul(s, nullptr, 16)); }

// The generated tables against the files they were made from, for every
// code point.
TEST(UnicodeTables, MatchTheDataFilesForEveryCodePoint) {
  // Indexed by code point; identity where the files say nothing.
  std::vector<char32_t> lower(kMaxCodePoint + 1), fold(kMaxCodePoint + 1);
  for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) lower[cp] = fold[cp] = cp;
  int lower_entries = 0, fold_entries = 0;
  for (const auto& r : Records("UnicodeData.txt")) {
    if (r.size() > 13 && !r[13].empty()) lower[Hex(r[0])] = Hex(r[13]), ++lower_entries;
  }
  for (const auto& r : Records("CaseFolding.txt")) {
    if (r[1] == "C" || r[1] == "S") fold[Hex(r[0])] = Hex(r[2]), ++fold_entries;
  }
  std::vector<bool> space(kMaxCodePoint + 1);
  for (const auto& r : Records("PropList.txt")) {
    if (r[1] != "White_Space") continue;
    const auto dots = r[0].find("..");
    const char32_t first = Hex(r[0].substr(0, dots));
    const char32_t last = dots == std::string::npos ? first : Hex(r[0].substr(dots + 2));
    for (char32_t cp = first; cp <= last; ++cp) space[cp] = true;
  }
  ASSERT_GT(lower_entries, 1000);
  ASSERT_GT(fold_entries, 1000);

  using U = std::uint32_t;
  // Collected rather than asserted per code point, which is slow over a
  // million of them.
  std::vector<std::string> wrong;
  for (char32_t cp = 0; cp <= kMaxCodePoint && wrong.size() < 10; ++cp) {
    if (LowerCodePoint(cp) != lower[cp] || FoldCodePoint(cp) != fold[cp] || IsSpace(cp) != space[cp]) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", U(cp));
      wrong.emplace_back(buf);
    }
  }
  EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
  EXPECT_EQ(U(LowerCodePoint(0x110000)), 0x110000u);
  EXPECT_EQ(Version(), tables::kVersion);
  EXPECT_LT(tables::kLower.size(), 400u) << "the tables should stay runs, not one entry per code point";
}

TEST(Unicode, ToLowerAndCaseFoldMapTexts) {
  struct Case {
    std::string in, lower, folded;
  };
  const Case cases[] = {
      {"Hello World 42", "hello world 42", "hello world 42"},
      {"\xE2\x84\xAA" "elvin", "kelvin", "kelvin"},                       // KELVIN SIGN
      {"\xC3\x9C" "n\xC3\x8F" "code", "\xC3\xBC" "n\xC3\xAF" "code",      // Ünïcode
       "\xC3\xBC" "n\xC3\xAF" "code"},
      {"\xC4\xB0", "i", "\xC4\xB0"},                                      // İ: lower "i", no simple folding
      {"\xC8\xBA", "\xE2\xB1\xA5", "\xE2\xB1\xA5"},                       // Ⱥ (2 bytes) to ⱥ (3 bytes)
      {"\xC2\xB5", "\xC2\xB5", "\xCE\xBC"},                               // MICRO SIGN folds to μ
      {"\xCF\x82", "\xCF\x82", "\xCF\x83"},                               // final sigma folds to σ
      {"\xE1\xBA\x9E", "\xC3\x9F", "\xC3\x9F"},                           // ẞ to ß, never "ss"
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\xA8"},       // Deseret, beyond the BMP
      {"A\xFF" "B\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD",              // invalid units to U+FFFD
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << testing::PrintToString(c.in);
    EXPECT_EQ(CaseFold(c.in), c.folded) << testing::PrintToString(c.in);
  }
}

TEST(Unicode, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Alice@Example.test", "alice@example.TEST", true},
      {"\xE2\x84\xAA", "k", true},
      {"\xCE\xA3\xCF\x82", "\xCF\x83\xCE\xA3", true},  // Σς and σΣ
      {"Stra\xC3\x9F" "e", "STRASSE", false},          // simple folding only
      {"abc", "abcd", false},
      {"", "", true},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},  // both invalid, different bytes
      {"\xFF", "\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << testing::PrintToString(c.a) << " " << testing::PrintToString(c.b);
  }
}

TEST(Unicode, TrimSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8\xE3\x80\x80", "name"},  // NBSP, ideographic space, LINE SEPARATOR
      {" \xE3\x80", "\xE3\x80"},                                     // ends in a cut sequence: kept
      {"\x80 x \x80", "\x80 x \x80"},                                // invalid units are not space
      {" \xC3\xBC ", "\xC3\xBC"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // ZERO WIDTH SPACE is not White_Space
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace kestramar::unicode
