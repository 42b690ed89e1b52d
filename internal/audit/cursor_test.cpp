/*
 * Checks that a cursor survives encoding and decoding, that malformed texts decode to none, and
 * when a page has a successor.
 */
#include "internal/audit/cursor.h"

#include <gtest/gtest.h>

#include "platform/base/encoding.h"

namespace kestramar::audit {
namespace {

TEST(Cursor, RoundTripAndMalformedTextsMeanFirstPage) {
  Cursor c{1765770926123, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"};
  EXPECT_EQ(DecodeCursor(EncodeCursor(c)), c);
  auto enc = [](std::string_view s) { return base::Base64Encode(s, base::Base64::kUrlRaw); };
  EXPECT_EQ(DecodeCursor(enc("42:")), (Cursor{42, ""}));
  // Twenty nines overflow a 64-bit time, and the added "=" is padding, which the unpadded form
  // does not accept.
  for (std::string bad : {std::string(""), std::string("!!"), enc("42"), enc("x:1"), enc(":id"),
                          enc("99999999999999999999:id"), enc("42:id") + "="}) {
    EXPECT_EQ(DecodeCursor(bad), std::nullopt) << bad;
  }
}

TEST(Cursor, NextOnlyForFullNonEmptyPages) {
  EXPECT_TRUE(PageHasNext(100, 100));
  EXPECT_FALSE(PageHasNext(50, 100));
  EXPECT_FALSE(PageHasNext(0, 0));
}

}  // namespace
}  // namespace kestramar::audit
