/*
 * Tests both directions of the RFC 3339 code. Parsing is checked by formatting the result again
 * and comparing it with the expected UTC text, or by the exact failure message. Writing is checked
 * against fixed texts and against Reference, a separate formatter built on the standard calendar,
 * which then serves as the measure for thousands of generated times.
 */
#include "platform/base/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace kestramar::base {
namespace {

TEST(Rfc3339, ReadsAnyOffsetAndWritesUtcWithTheShortestFraction) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: refused as "invalid time"
  };
  // Accepted rows come first, then the refused ones. The -01:00 row pushes 29 February 23:59:59.5
  // an hour later, into March, so offset, leap day and fraction are tested together.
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
      // The refused text must come back whole between quotes; no input here holds a character that
      // would need escaping.
      EXPECT_EQ(t.error().message(), "invalid time " + std::string(1, '"') + std::string(c.in) + '"');
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(FormatRfc3339(*t), c.out);
  }
}

// The text of a time worked out another way: the calendar of the standard
// library, the fraction's nine digits less their trailing zeros.
std::string Reference(TimePoint t) {
  using namespace std::chrono;
  const std::int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t frac = ns % 1'000'000'000;
  std::int64_t secs = ns / 1'000'000'000;
  // The same borrow as in PutRfc3339, needed because the remainder of a negative count is
  // negative.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const sys_seconds at{seconds(secs)};
  // floor rounds toward the past, unlike a duration_cast, so `at - day` is never negative even
  // before 1970.
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{at - day};
  // Padding to nine digits keeps the leading zeros: 1500000 gives 001500000, then 0015 once
  // trimmed. A zero fraction trims to nothing, and the point is left out as well.
  std::string digits = fmt::format("{:09}", frac);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     digits.empty() ? "" : ".", digits);
}

// Each fraction rule (none, whole milliseconds of one to three digits, finer
// ones to nine), days around leap years and the epoch, times before it, and
// the ends of the clock; then times spread over the clock's whole range and
// within a day of now, at every resolution.
TEST(Rfc3339, WritesEveryTimeOfTheClock) {
  using std::chrono::nanoseconds;
  // Builds a time from raw nanoseconds, which reaches fractions finer than the milliseconds that
  // `ms` can give.
  const auto at = [](std::int64_t ns) { return TimePoint(nanoseconds(ns)); };
  const auto ms = [](std::int64_t v) { return FromUnixMillis(v); };
  struct Case {
    TimePoint t;
    std::string_view out;
  };
  // The last two rows are the largest and smallest 64-bit counts, the first and last moments the
  // clock can hold. The rows at -1 borrow through fraction, second and day at once.
  const Case cases[] = {
      {ms(0), "1970-01-01T00:00:00Z"},
      {ms(1), "1970-01-01T00:00:00.001Z"},
      {ms(10), "1970-01-01T00:00:00.01Z"},
      {ms(100), "1970-01-01T00:00:00.1Z"},
      {ms(120), "1970-01-01T00:00:00.12Z"},
      {ms(999), "1970-01-01T00:00:00.999Z"},
      {ms(-1), "1969-12-31T23:59:59.999Z"},
      {ms(-1000), "1969-12-31T23:59:59Z"},
      {ms(-86'400'000), "1969-12-31T00:00:00Z"},
      {at(1), "1970-01-01T00:00:00.000000001Z"},
      {at(-1), "1969-12-31T23:59:59.999999999Z"},
      {at(1'500'000), "1970-01-01T00:00:00.0015Z"},
      {at(120'000'010), "1970-01-01T00:00:00.12000001Z"},
      {at(999'999'999), "1970-01-01T00:00:00.999999999Z"},
      {ms(951'782'400'000), "2000-02-29T00:00:00Z"},
      {ms(951'868'799'999), "2000-02-29T23:59:59.999Z"},
      {ms(4'107'542'400'000), "2100-03-01T00:00:00Z"},  // 2100 has no 29 February
      {ms(1'735'689'599'000), "2024-12-31T23:59:59Z"},
      {ms(1'735'689'600'000), "2025-01-01T00:00:00Z"},
      {ms(1'714'564'800'120), "2024-05-01T12:00:00.12Z"},
      {at(std::numeric_limits<std::int64_t>::max()), "2262-04-11T23:47:16.854775807Z"},
      {at(std::numeric_limits<std::int64_t>::min()), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRfc3339(c.t), c.out);
    // Reference is held to the same fixed texts, so that agreeing with it below means something.
    EXPECT_EQ(Reference(c.t), c.out);
  }
  // A fixed sequence of pseudo-random times, each cut to seconds, to
  // milliseconds and to microseconds as well as kept whole.
  std::uint64_t x = 0x9e3779b97f4a7c15;
  const std::int64_t now = 1'765'000'000'000'000'000;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on every run and a
    // failure can be repeated.
    x = x * 6364136223846793005 + 1442695040888963407;
    // Reading all 64 bits as signed gives times on both sides of 1970.
    const auto anywhere = static_cast<std::int64_t>(x);
    // The remainder is below one day in nanoseconds, so these times fall within the 24 hours after
    // `now`.
    const std::int64_t near_now = now + static_cast<std::int64_t>(x % 86'400'000'000'000);
    for (std::int64_t ns : {anywhere, near_now}) {
      for (std::int64_t unit : {1, 1'000, 1'000'000, 1'000'000'000}) {
        // Dividing and multiplying back drops the finer digits. It rounds toward zero, so the
        // result never leaves the clock's range, even near its ends. The units lead to an empty
        // fraction, the millisecond path and the nine-digit path of PutFraction.
        const TimePoint t = at(ns / unit * unit);
        // Stops at the first mismatch and prints its nanosecond count, which is enough to replay
        // it.
        ASSERT_EQ(FormatRfc3339(t), Reference(t)) << ns / unit * unit;
      }
    }
  }
}

TEST(Rfc3339, TimesOutsideTheClockFail) {
  // Both are well-formed dates, so they pass the calendar checks and fail only at the range check,
  // with its own message.
  for (std::string_view s : {"0001-01-01T00:00:00Z", "9999-01-01T00:00:00Z"}) {
    auto t = ParseRfc3339(s);
    ASSERT_FALSE(t) << s;
    EXPECT_EQ(t.error().message(), "time \"" + std::string(s) + "\" out of range");
  }
}

TEST(Rfc3339, AppendsToWhatIsThere) {
  std::string out = "at ";
  // The three characters already there must survive, which checks that writing starts at the old
  // end of the string and not at its beginning.
  AppendRfc3339(out, TimePoint(std::chrono::milliseconds(1'714'564'800'120)));
  EXPECT_EQ(out, "at 2024-05-01T12:00:00.12Z");
}

}  // namespace
}  // namespace kestramar::base
