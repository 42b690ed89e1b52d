#include "platform/process/run_program.h"

#include <signal.h>

#include <mutex>

#include "platform/base/offload.h"

namespace kestramar::process {

base::Task<ProgramResult> RunProgram(base::Context ctx, base::WorkerPool& pool, const base::Clock& clock,
                                     Command cmd, std::chrono::nanoseconds limit) {
  // The limit kills the group from the clock's timer itself, so that once
  // the clock has reached it the kill has been sent.
  struct watch {
    std::mutex mu;
    pid_t pid = -1;  // while the program runs and is not reaped
    bool expired = false;
  };
  auto w = std::make_shared<watch>();
  base::Timer limitTimer = clock.After(limit, [w] {
    std::lock_guard lock(w->mu);
    w->expired = true;
    if (w->pid > 0) ::kill(-w->pid, SIGKILL);
  });
  auto ran = co_await base::Offload(pool, [&] {
    Tail out(kProgramOutputBytes);
    const auto started = [&w](pid_t pid) {
      std::lock_guard lock(w->mu);
      w->pid = pid;
      if (w->expired) ::kill(-pid, SIGKILL);
    };
    Ended e = Run(ctx, clock, cmd, out, started, std::chrono::nanoseconds(0));
    std::lock_guard lock(w->mu);
    w->pid = -1;
    return ProgramResult{.how = std::move(e.how), .started = e.started, .timedOut = w->expired, .output = out.Text()};
  });
  static_cast<void>(limitTimer.Cancel());
  if (!ran) co_return ProgramResult{.how = ran.error().message()};
  co_return std::move(*ran);
}

}  // namespace kestramar::process
