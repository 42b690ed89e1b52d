#pragma once
// Dividing one batch's work among the server's pool without waiting on it:
// the worker's batches run on that pool, so a batch that queued its slices
// and waited for them could wait for threads that are all waiting too.
// Here the calling thread takes slices like every helper job does and
// waits only for slices that some thread has begun.

#include <cstddef>
#include <functional>

#include "platform/base/worker_pool.h"

namespace kestramar::control {

// Calls fn(k) once for every k < n, on the calling thread and on up to
// `helpers` jobs queued on `pool`, and returns once every call returned.
// A helper that starts after the last slice was taken returns at once, so
// it needs nothing of the caller's; fn must not throw.
void runSlices(base::WorkerPool& pool, std::size_t helpers, std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace kestramar::control
