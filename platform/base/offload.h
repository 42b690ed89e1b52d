#pragma once
// Offload: the door from a coroutine to the worker pool.
//
//   auto rows = co_await base::Offload(pool, [&] { return db.Query(...); });
//
// `fn` runs on a worker while the coroutine is suspended; the coroutine then
// resumes on its own executor with fn's value as a Result (void gives Status,
// a Result is passed on as it is). When the pool's queue is full the
// coroutine waits for room, without blocking its thread and without failing.
// When no other caller waits on the pool, a worker is awake to take the job
// and the pool's recent work was short, the calling thread watches for the
// result for a few microseconds (see WorkerPool::QueueAwaited) instead of
// sleeping and being woken, which costs far more; the coroutine still goes
// on through its executor, after the other work queued there. A cancelled
// coroutine goes on only once `fn` is over.
// On a pool that is stopping, `fn` does not run and the Result is a failure.
// An exception thrown by `fn` (an Abort) is rethrown in the coroutine.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/base/flatten.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/worker_pool.h"

namespace kestramar::base {

namespace internal {
// Runs `work` on `pool`; fails only when the pool is stopping.
Task<Status> RunOnPool(WorkerPool& pool, std::move_only_function<void()> work);
}  // namespace internal

template <class Fn>
auto Offload(WorkerPool& pool, Fn fn) -> Task<ResultOfT<std::invoke_result_t<Fn&>>> {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    co_return co_await internal::RunOnPool(pool, [&fn] { fn(); });
  } else {
    std::optional<R> out;
    Status ran = co_await internal::RunOnPool(pool, [&fn, &out] { out.emplace(fn()); });
    if (!ran) co_return Fail(std::move(ran).error());
    co_return ResultOfT<R>(std::move(*out));
  }
}

}  // namespace kestramar::base
