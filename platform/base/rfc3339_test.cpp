#include "platform/base/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kestramar::base {
namespace {

TEST(Rfc3339, ReadsAnyOffsetAndWritesUtcWithTheShortestFraction) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: refused as "invalid time"
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.250Z", "2024-05-01T12:00:00.25Z"},
      {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.000000001Z", "2024-05-01T12:00:00.000000001Z"},
      {"2024-05-01T12:00:00.1234567899Z", "2024-05-01T12:00:00.123456789Z"},  // cut, not rounded
      {"2024-05-01T14:30:00+02:30", "2024-05-01T12:00:00Z"},
      {"2024-02-29T23:59:59.5-01:00", "2024-03-01T00:59:59.5Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-13-01T00:00:00Z", ""},
      {"2024-05-01T24:00:00Z", ""},
      {"2024-05-01 12:00:00Z", ""},
      {"2024-05-01T12:00:00", ""},
      {"2024-05-01T12:00:00.Z", ""},
      {"2024-05-01T12:00:00+0200", ""},
      {"2024-05-01T12:00:00+24:00", ""},
      {"2024-05-01T12:00:00Zjunk", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRfc3339(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), "invalid time " + std::string(1, '"') + std::string(c.in) + '"');
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(FormatRfc3339(*t), c.out);
  }
}

TEST(Rfc3339, TimesOutsideTheClockFail) {
  for (std::string_view s : {"0001-01-01T00:00:00Z", "9999-01-01T00:00:00Z"}) {
    auto t = ParseRfc3339(s);
    ASSERT_FALSE(t) << s;
    EXPECT_EQ(t.error().message(), "time \"" + std::string(s) + "\" out of range");
  }
}

TEST(Rfc3339, AppendsToWhatIsThere) {
  std::string out = "at ";
  AppendRfc3339(out, TimePoint(std::chrono::milliseconds(1'714'564'800'120)));
  EXPECT_EQ(out, "at 2024-05-01T12:00:00.12Z");
}

}  // namespace
}  // namespace kestramar::base
