#pragma once
// Waiting that ends early when a context ends.

#include <chrono>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::acme {

// Sleeps for `d`, or less when `ctx` is cancelled or its deadline comes
// first; then reports the context's failure.
base::Status SleepFor(const base::Context& ctx, std::chrono::milliseconds d);

}  // namespace kestramar::acme
