#pragma once
// Blocking waits for threads that are not on an event loop (coroutines use
// Sleep in platform/base/asio_context.h instead).

#include <chrono>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::base {

// Sleeps for `d`, or less when `ctx` is cancelled or its deadline comes
// first; then reports the context's failure, or Ok when the time ran out.
Status SleepFor(const Context& ctx, std::chrono::nanoseconds d);
// The same with `d` counted by `clock`'s timers, so that a manual clock's
// Advance ends the sleep.
Status SleepFor(const Context& ctx, const Clock& clock, std::chrono::nanoseconds d);

}  // namespace kestramar::base
