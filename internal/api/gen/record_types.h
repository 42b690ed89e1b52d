#pragma once
// What the generated records are made of, beside the standard library:
// times, e-mail addresses, free-form JSON and the string enumerations. The
// record headers include this file and nothing heavier.

#include <chrono>

#include "internal/api/gen/email.h"
#include "internal/api/gen/raw_json.h"
#include "internal/api/gen/string_enum.h"
#include "platform/base/result.h"

namespace kestramar::apigen {

// A point in time; the same type as base::TimePoint, written in RFC 3339.
using Time = std::chrono::system_clock::time_point;

}  // namespace kestramar::apigen
