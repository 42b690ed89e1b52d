#pragma once
// Times as the control protocol writes them: RFC 3339 text in UTC.
//
// Time is the system clock's time point. Its default value (the Unix epoch)
// stands for the protocol's zero time, which travels as
// "0001-01-01T00:00:00Z"; that text reads back as the default value.

#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::controlproto {

using Time = base::TimePoint;

inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

constexpr bool IsZeroTime(Time t) { return t == Time{}; }

// base::FormatRfc3339 ("2024-05-01T12:00:00Z", a fraction only when it is
// not zero), except the zero time, written as kZeroTimeText.
std::string FormatTime(Time t);

// base::ParseRfc3339 (any offset; "invalid time %q", "time %q out of
// range"), except kZeroTimeText, read as the zero time.
base::Result<Time> ParseTime(std::string_view text);

}  // namespace kestramar::controlproto
