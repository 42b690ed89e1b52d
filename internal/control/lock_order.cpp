/*
 * Wraps a mutex so that, in debug builds, a thread taking a server lock while it holds a worker
 * lock, or the reverse, aborts before it can block; release builds just lock and unlock.
 */
#include "internal/control/lock_order.h"

#include <cstdio>
#include <cstdlib>

namespace kestramar::control {

namespace {
#ifndef NDEBUG
// Counted per thread and indexed by lockKind, so locks held by other threads never trigger the
// abort.
thread_local int held[2] = {0, 0};
#endif
}  // namespace

void orderedMutex::lock() {
#ifndef NDEBUG
  const int other = kind_ == lockKind::server ? 1 : 0;
  if (held[other] > 0) {
    std::fprintf(stderr, "control: the server lock and a worker lock were held together\n");
    std::abort();
  }
#endif
  mu_.lock();
#ifndef NDEBUG
  ++held[static_cast<int>(kind_)];
#endif
}

void orderedMutex::unlock() {
#ifndef NDEBUG
  --held[static_cast<int>(kind_)];
#endif
  mu_.unlock();
}

int orderedMutex::Held(lockKind kind) {
#ifndef NDEBUG
  return held[static_cast<int>(kind)];
#else
  (void)kind;
  return 0;
#endif
}

}  // namespace kestramar::control
