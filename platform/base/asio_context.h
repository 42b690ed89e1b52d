#pragma once
// Contexts meet Asio: coroutines wait and run operations that end when a
// Context ends. Include this only where Asio coroutines are written.
//
// WithContext(ctx, op) runs `op` on a strand of the calling coroutine's
// executor with a cancellation slot of its own; when `ctx` is cancelled (or
// its clock-armed deadline passes) a terminal cancellation is emitted on that
// slot, from the strand, so sockets and timers awaited by `op` end at once.
// Only `ctx` cancels `op`: a cancellation emitted on the caller's own slot is
// not passed on (a TaskGroup's Close cancels its context too).

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/flatten.h"
#include "platform/base/result.h"
#include "platform/base/task.h"

namespace kestramar::base {

// Sleeps for `d` on a steady timer, or less when `ctx` ends first; then
// reports the context's failure, or Ok when the time ran out.
Task<Status> Sleep(Context ctx, std::chrono::nanoseconds d);
// The same with `d` counted by `clock`'s timers (a manual clock's Advance
// wakes it).
Task<Status> Sleep(Context ctx, const Clock& clock, std::chrono::nanoseconds d);

namespace internal {
// Runs `op` with a cancellation slot that `ctx`'s cancellation emits.
// Exceptions of `op` propagate.
Task<void> RunWithContext(Context ctx, Task<void> op);

template <class T>
Task<void> StoreInto(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace internal

// The value of `op`, or the context's failure when the context ended before
// `op` did (an operation aborted by the cancellation reports the context's
// failure, not the abort). A Result returned by `op` is passed on as it is;
// other exceptions propagate.
template <class T>
Task<ResultOfT<T>> WithContext(Context ctx, Task<T> op) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  std::exception_ptr thrown;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await internal::RunWithContext(ctx, std::move(op));
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) {
      if (auto err = ctx.Err()) co_return Fail(*err);
      std::rethrow_exception(thrown);
    }
    co_return Ok();
  } else {
    std::optional<T> out;
    try {
      co_await internal::RunWithContext(ctx, internal::StoreInto(std::move(op), out));
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) {
      if (auto err = ctx.Err()) co_return Fail(*err);
      std::rethrow_exception(thrown);
    }
    co_return ResultOfT<T>(std::move(*out));
  }
}

}  // namespace kestramar::base
