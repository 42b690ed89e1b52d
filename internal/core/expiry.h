#pragma once
// The lifetime rule of every bearer credential an organisation issues with
// a chosen expiry: personal access tokens, service-account tokens and
// pre-auth keys.

#include <chrono>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::core {

// How far ahead an expiry may lie: 366 days, so that "one year from today"
// is accepted in a leap year too.
inline constexpr std::chrono::seconds kMaxExpiryAhead{31'622'400};

// Ok when `expiry` lies strictly after `now` and at most kMaxExpiryAhead
// after it; otherwise 400 invalid_expiry on "expiresAt".
base::Status validExpiry(base::TimePoint now, base::TimePoint expiry);

}  // namespace kestramar::core
