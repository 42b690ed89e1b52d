#pragma once
// Running an outside program to its end from a coroutine, under a time
// limit: the blocking run happens on a worker of the pool, so the caller's
// event loop goes on meanwhile.

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/task.h"
#include "platform/base/worker_pool.h"
#include "platform/process/process.h"

namespace kestramar::process {

// How much of a program's joined output is kept (its last bytes).
inline constexpr std::size_t kProgramOutputBytes = 64 << 10;

struct ProgramResult {
  // As Ended::how: "" for a clean exit, "exit status N", "signal: NAME",
  // or why the program could not start.
  std::string how;
  bool started = false;
  // The limit ran out and the program's process group was killed.
  bool timedOut = false;
  // Standard output and standard error as they came, interleaved.
  std::string output;
};

// Runs `cmd` until it ends, `limit` on `clock` passes or `ctx` ends. At the
// limit the program's process group is killed (SIGKILL) from the clock's
// timer; at the context's end it is terminated and then killed at once.
// Never fails itself: every outcome is in the result.
base::Task<ProgramResult> RunProgram(base::Context ctx, base::WorkerPool& pool, const base::Clock& clock,
                                     Command cmd, std::chrono::nanoseconds limit);

}  // namespace kestramar::process
