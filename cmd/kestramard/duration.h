#pragma once
// Durations on the command line: one or more numbers, each with a unit of
// "ms", "s", "m" or "h" ("900s", "1h30m", "1.5s", "200ms").

#include <chrono>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::cmd {

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kestramar::cmd
