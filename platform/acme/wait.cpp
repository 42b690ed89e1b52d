#include "platform/acme/wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kestramar::acme {

base::Status SleepFor(const base::Context& ctx, std::chrono::milliseconds d) {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Waker>();
  auto reg = ctx.OnCancel([w] {
    std::lock_guard lock(w->mu);
    w->woken = true;
    w->cv.notify_all();
  });
  auto until = std::chrono::steady_clock::now() + d;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  {
    std::unique_lock lock(w->mu);
    w->cv.wait_until(lock, until, [&] { return w->woken; });
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

}  // namespace kestramar::acme
