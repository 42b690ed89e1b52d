/*
 * Holds Pattern against std::regex: each listed pattern is compiled both ways and run over each
 * listed text, and the verdicts must agree. A second test covers sources that must be refused.
 */
#include "platform/openapi/pattern.h"

#include <regex>

#include <gtest/gtest.h>

namespace kestramar::openapi {
namespace {

// The fast form must give std::regex's verdict on every text; the patterns
// are the document's own and the shapes around them.
TEST(Pattern, SameVerdictsAsRegex) {
  struct Case {
    std::string_view pattern;
    bool simple;
  };
  const Case kPatterns[] = {
      {"^[a-zA-Z0-9._-]{3,64}$", true},
      {"^[a-z0-9][a-z0-9-]{1,39}$", true},
      {"^#[0-9a-fA-F]{6}$", true},
      {"^[a-z0-9-]{2,40}$", true},
      {"^[a-z0-9_]{1,64}$", true},
      {"^[0-9]{6}$", true},
      {"^\\d{2,}x?\\.[\\w-]+$", true},
      {"^a*b+c?$", true},
      // Not the fast form: they go to std::regex.
      {"^[a-z0-9-]{1,64}(\\.(dark|light))?\\.(svg|webp)$", false},
      {"^[a-z]*[a-z0-9]$", false},  // would need backtracking
      {"[a-z]{2}", false},          // unanchored
      {"^[^a]{2}$", false},
      {"^a.b$", false},
      {"^\\s$", false},
  };
  // The last two texts are 65 and 64 letters long, either side of the upper limit in "{3,64}" and
  // "{1,64}". The text with a NUL gives its length, as the view would otherwise end there.
  const std::string_view kTexts[] = {
      "", "a", "ab", "abc", "abc-def", "a.b_c-d", "-abc", "ABC", "ab c", "#00ffAA", "#00ffA", "#00ffAAA", "00ffAA",
      "123456", "12345", "1234567", "12a456", "x\n", "abc\n", "caf\xc3\xa9", "12x.w-_", "12.w", "1x.", "aaabbc",
      "bc", "b", "aac", "icon.dark.svg", "icon.webp", "icon.png", std::string_view("ab\0c", 4),
      "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklm",
      "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl"};
  for (const Case& c : kPatterns) {
    auto p = Pattern::Compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    // Without this check, a pattern that fell back unnoticed would only compare std::regex with
    // itself.
    EXPECT_EQ(p->Simple(), c.simple) << c.pattern;
    const std::regex re(std::string(c.pattern), std::regex::ECMAScript);
    for (std::string_view t : kTexts)
      EXPECT_EQ(p->Matches(t), std::regex_search(t.begin(), t.end(), re)) << c.pattern << " on \"" << t << "\"";
  }
}

TEST(Pattern, RefusesWhatDoesNotCompile) {
  // Parse turns all three down, which alone is no error; the failure comes from std::regex
  // throwing on the same source.
  for (std::string_view bad : {"([", "^a{3,2}$", "^[z-a]$"}) EXPECT_FALSE(Pattern::Compile(bad)) << bad;
}

}  // namespace
}  // namespace kestramar::openapi
