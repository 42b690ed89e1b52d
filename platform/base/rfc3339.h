#pragma once
// RFC 3339 times: written in UTC with "Z", read with any offset.
//
// Writing: "2024-05-01T12:00:00Z", with a fraction of a second only when it
// is not zero, as many digits as needed (at most nine, trailing zeros
// dropped). Reading: "Z" or a numeric offset "+hh:mm"/"-hh:mm" (either case
// of "T" and "Z"), an optional fraction of any length (digits beyond
// nanoseconds are cut off), a leap second read as the last second of its
// minute. The clock holds nanoseconds in 64 bits, about 1678 to 2262.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::base {

// The longest text of a time.
inline constexpr std::size_t kMaxRfc3339 = 30;

// Appends the text of `t` to `out`.
void AppendRfc3339(std::string& out, TimePoint t);
// Writes the text of `t` at `p`, which has room for kMaxRfc3339 bytes;
// returns the end.
char* PutRfc3339(char* p, TimePoint t);
std::string FormatRfc3339(TimePoint t);

// Fails with "invalid time %q", or "time %q out of range" for a time the
// clock cannot hold.
Result<TimePoint> ParseRfc3339(std::string_view text);

}  // namespace kestramar::base
