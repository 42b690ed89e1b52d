/*
 * Converts between clock times and RFC 3339 text without the C library's calendar or any time zone
 * data. Writing splits nanoseconds into days, second of day and fraction, gets the date from
 * CivilFromDays and places digits straight into the caller's buffer; the string versions wrap
 * that. Parsing checks shape, then ranges, then fraction and offset, and goes back through
 * DaysFromCivil.
 */
#include "platform/base/rfc3339.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/base/encoding.h"

namespace kestramar::base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, always 146097 days; 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. Day 1460 is the 29 February closing year 3: 1460 /
  // 365 would say 4, but 1459 / 365 gives 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 close a March-based year, so the calendar year is one more.
  return {y + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits, with no sign or space allowed; `out` is set only on success.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "00" to "99", two digits written at once.
constexpr std::array<char, 200> kPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

void Put2(char* p, unsigned v) { std::memcpy(p, kPairs.data() + 2 * v, 2); }

// Writes the fraction `frac` (1 to 999999999 nanoseconds) after its point
// at `p` with its trailing zeros dropped; returns the end. Times of whole
// milliseconds, the usual case, take three digits at most.
char* PutFraction(char* p, std::uint32_t frac) {
  // With 250 ms, '2' and then "50" are written, and the returned end excludes the final zero,
  // which the caller's 'Z' overwrites.
  if (frac % 1'000'000 == 0) {
    const std::uint32_t ms = frac / 1'000'000;
    *p++ = static_cast<char>('0' + ms / 100);
    if (ms % 100 == 0) return p;
    Put2(p, ms % 100);
    return ms % 10 == 0 ? p + 1 : p + 2;
  }
  // Nine digits, then back over the zeros: the fraction is not zero.
  *p = static_cast<char>('0' + frac / 100'000'000);
  // For 1500000 ns the pieces are 0, 01, 50, 00 and 00, that is 001500000, trimmed to 0015.
  std::uint32_t rest = frac % 100'000'000;
  Put2(p + 1, rest / 1'000'000);
  rest %= 1'000'000;
  Put2(p + 3, rest / 10'000);
  rest %= 10'000;
  Put2(p + 5, rest / 100);
  Put2(p + 7, rest % 100);
  char* end = p + 9;
  while (end[-1] == '0') --end;
  return end;
}

}  // namespace

char* PutRfc3339(char* p, TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Both remainders must be non-negative before the digits are written. At -1 ns the fraction
  // becomes 999999999 with second -1, which then becomes day -1 and second 86399:
  // 1969-12-31T23:59:59.999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  const Civil c = CivilFromDays(days);
  const auto s = static_cast<unsigned>(sod);
  // "YYYY-MM-DDThh:mm:ss" + "." + at most 9 digits + "Z"; the clock's
  // range keeps the year at four digits.
  const auto y = static_cast<unsigned>(c.y);
  Put2(p, y / 100);
  Put2(p + 2, y % 100);
  p[4] = '-';
  Put2(p + 5, c.m);
  p[7] = '-';
  Put2(p + 8, c.d);
  p[10] = 'T';
  Put2(p + 11, s / 3600);
  p[13] = ':';
  Put2(p + 14, s / 60 % 60);
  p[16] = ':';
  Put2(p + 17, s % 60);
  p += 19;
  if (frac != 0) {
    *p++ = '.';
    p = PutFraction(p, static_cast<std::uint32_t>(frac));
  }
  *p++ = 'Z';
  return p;
}

void AppendRfc3339(std::string& out, TimePoint t) {
  const std::size_t at = out.size();
  // Grows by the longest possible text, writes behind the existing bytes, then cuts the string to
  // the length really used.
  out.resize_and_overwrite(at + kMaxRfc3339, [&](char* base, std::size_t) {
    return static_cast<std::size_t>(PutRfc3339(base + at, t) - base);
  });
}

std::string FormatRfc3339(TimePoint t) {
  std::string out;
  AppendRfc3339(out, t);
  return out;
}

Result<TimePoint> ParseRfc3339(std::string_view s) {
  auto invalid = [&] { return Fail(fmt::format("invalid time {}", Quote(s))); };
  int year, mon, day, hh, mm, ss;
  // The order guards the indexing: the size check comes before s[4] and later positions are
  // touched. 20 is the shortest valid text, 19 characters and a "Z".
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hh) || s[13] != ':' ||
      !Digits(s, 14, 2, mm) || s[16] != ':' || !Digits(s, 17, 2, ss))
    return invalid();
  if (mon < 1 || mon > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, mon) || hh > 23 ||
      mm > 59 || ss > 60)
    return invalid();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 100'000'000;
    // `scale` reaches 0 after nine digits, so further ones are consumed but add nothing.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * static_cast<std::int64_t>(scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return invalid();
  }
  if (pos >= s.size()) return invalid();
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // Each test proves the next position exists: the hour's digits first, then the colon, then the
    // minutes. "+0200" fails at the colon.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return invalid();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return invalid();
  }
  if (pos != s.size()) return invalid();
  // Done after validation, so second 60 is accepted in any minute and keeps its fraction.
  if (ss == 60) ss = 59;
  // The offset is how far local time is ahead of UTC, hence subtracted: 14:30 at +02:30 is 12:00.
  const std::int64_t secs = DaysFromCivil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss - offset;
  // One second short of the limit, leaving room to add `nanos` without overflowing 64 bits.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return Fail(fmt::format("time {} out of range", Quote(s)));
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(nanos)));
}

}  // namespace kestramar::base
