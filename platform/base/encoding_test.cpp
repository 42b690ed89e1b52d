#include "platform/base/encoding.h"

#include <gtest/gtest.h>

#include "platform/base/uuid.h"

namespace kestramar::base {
namespace {

TEST(Base64, RoundTripsEveryVariantAndLength) {
  for (auto v : {Base64::kStd, Base64::kStdRaw, Base64::kUrl, Base64::kUrlRaw}) {
    std::string data;
    for (int n = 0; n < 40; ++n) {
      auto back = Base64Decode(Base64Encode(data, v), v);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, data);
      data += static_cast<char>(n * 37 + 250);
    }
  }
}

TEST(Base64, KnownTextsAndStrictPadding) {
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64::kStd), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64::kUrlRaw), "-_8");
  EXPECT_EQ(Base64Encode("f", Base64::kStd), "Zg==");
  EXPECT_EQ(Base64Encode("f", Base64::kUrlRaw), "Zg");
  EXPECT_EQ(Base64Encode("foobar", Base64::kStd), "Zm9vYmFy");
  EXPECT_FALSE(Base64Decode("+/8", Base64::kStd));     // padding required
  EXPECT_FALSE(Base64Decode("+/8=", Base64::kStdRaw));  // padding refused
  EXPECT_FALSE(Base64Decode("-_8=", Base64::kStd));     // wrong alphabet
  EXPECT_FALSE(Base64Decode("A", Base64::kStdRaw));
  EXPECT_EQ(*Base64Decode("Zm9v\nYmFy\r\n", Base64::kStd), "foobar");
}

TEST(Base32, LowerCaseWithoutPadding) {
  EXPECT_EQ(Base32Lower(""), "");
  EXPECT_EQ(Base32Lower("f"), "my");
  EXPECT_EQ(Base32Lower("foobar"), "mzxw6ytboi");
  EXPECT_EQ(Base32Lower(std::string(32, '\xff')).size(), 52u);
}

TEST(Hex, RoundTripAndFailures) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Hex, DigitValueAtTheEdgesOfEachRange) {
  struct Case {
    char c;
    int want;
  };
  for (Case k : {Case{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1}, {':', -1},
                 {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}, {'\xff', -1}}) {
    EXPECT_EQ(HexDigitValue(k.c), k.want) << int(static_cast<unsigned char>(k.c));
  }
}

TEST(Quote, EscapesLikeAPercentQ) {
  EXPECT_EQ(Quote("verbose"), "\"verbose\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

// A log value is written bare only when nothing in it could split or disguise
// the line; whatever makes it quoted, Quote writes escaped.
TEST(NeedsQuoting, ControlCharactersOfEveryRangeAreQuotedAndEscaped) {
  struct Case {
    std::string_view in;
    bool quoted;
    std::string_view written;  // Quote(in), when quoted
  };
  const Case cases[] = {
      {"plain", false, ""},
      {"caf\xc3\xa9/\xe2\x82\xac", false, ""},        // é and €: printable UTF-8 stays bare
      {"\xc2\xa0nbsp", false, ""},                     // U+00A0, just past the C1 range
      {"", true, "\"\""},
      {"a b", true, "\"a b\""},
      {"k=v", true, "\"k=v\""},
      {"line\nnext", true, "\"line\\nnext\""},
      {"\x1f", true, "\"\\x1f\""},
      {"del\x7f", true, "\"del\\x7f\""},
      {"/data/\xc2\x85x", true, "\"/data/\\u0085x\""},  // U+0085, next line
      {"\xc2\x80", true, "\"\\u0080\""},                // first of C1
      {"\xc2\x9f", true, "\"\\u009f\""},                // last of C1
      {"bad\xff", true, "\"bad\\xff\""},                 // not UTF-8
      {"cut\xc2", true, "\"cut\\xc2\""},                 // a sequence cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsQuoting(c.in), c.quoted) << Quote(c.in);
    if (c.quoted) {
      EXPECT_EQ(Quote(c.in), c.written);
    }
  }
}

TEST(Uuid, ParsesAndFormatsCanonically) {
  auto u = Uuid::Parse("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ToString(), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_FALSE(Uuid::Parse("0190a1b2c3d47e5f8a9b0c1d2e3f4a5b"));
  EXPECT_EQ(Uuid::ParseHex32("0190a1b2c3d47e5f8a9b0c1d2e3f4a5b")->ToString(), u->ToString());
}

}  // namespace
}  // namespace kestramar::base
