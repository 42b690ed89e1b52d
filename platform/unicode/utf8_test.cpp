#include "platform/unicode/utf8.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestramar::unicode {
namespace {

// The units of a text as "U+XXXX" for code points and "!n" for an invalid
// unit of n bytes.
std::vector<std::string> Units(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const Decoded d = DecodeFirst(text);
    char buf[16];
    if (d.valid) {
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(d.code_point));
    } else {
      EXPECT_EQ(d.code_point, kReplacementChar);
      std::snprintf(buf, sizeof buf, "!%zu", d.size);
    }
    out.emplace_back(buf);
    text.remove_prefix(d.size);
  }
  return out;
}

TEST(UTF8, DecodesWellFormedAndSplitsIllFormedIntoMaximalSubparts) {
  struct Case {
    std::string in;
    std::vector<std::string> units;
  };
  const std::vector<Case> cases = {
      {"A", {"U+0041"}},
      {"\xC3\xBC", {"U+00FC"}},
      {"\xE2\x84\xAA", {"U+212A"}},
      {"\xF0\x9F\x98\x80", {"U+1F600"}},
      {"\xF4\x8F\xBF\xBF", {"U+10FFFF"}},
      {"\xEF\xBF\xBD", {"U+FFFD"}},                           // a real U+FFFD is valid
      {"\x80", {"!1"}},                                       // stray continuation byte
      {"\xC0\xAF", {"!1", "!1"}},                             // overlong: C0 never leads
      {"\xE0\x80\xAF", {"!1", "!1", "!1"}},                   // overlong three-byte form
      {"\xED\xA0\x80", {"!1", "!1", "!1"}},                   // surrogate U+D800
      {"\xF4\x90\x80\x80", {"!1", "!1", "!1", "!1"}},         // above U+10FFFF
      {"\xF5\x80", {"!1", "!1"}},                             // F5..FF never lead
      {"\xE2\x82" "A", {"!2", "U+0041"}},                     // cut three-byte sequence
      {"\xF0\x9F\x98", {"!3"}},                               // cut at the end
      {"\xC3", {"!1"}},
      {"a\xFF" "b", {"U+0061", "!1", "U+0062"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Units(c.in), c.units) << testing::PrintToString(c.in);
}

TEST(UTF8, EncodesEveryScalarValueSoThatItDecodesBack) {
  std::string out;
  for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    out.clear();
    AppendUTF8(out, cp);
    const Decoded d = DecodeFirst(out);
    ASSERT_TRUE(d.valid && d.code_point == cp && d.size == out.size()) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    out.clear();
    AppendUTF8(out, bad);
    EXPECT_EQ(out, "\xEF\xBF\xBD");
  }
}

TEST(UTF8, IsValidUTF8) {
  EXPECT_TRUE(IsValidUTF8(""));
  EXPECT_TRUE(IsValidUTF8("plain \xC3\xBC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("plain \xC3"));
  EXPECT_FALSE(IsValidUTF8("\xED\xBF\xBF"));
}

}  // namespace
}  // namespace kestramar::unicode
