#pragma once
// The run context of "serve": a context that ends on the first SIGINT or
// SIGTERM. Later signals are absorbed, so a second Ctrl-C during shutdown
// does not cut the shutdown short.

#include <memory>
#include <thread>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::cmd {

class SignalWatch {
 public:
  // Blocks SIGINT and SIGTERM for the process and starts watching them.
  // Must run before any other thread is started, so that every thread
  // inherits the blocked mask.
  static base::Result<std::unique_ptr<SignalWatch>> Start(const base::Context& parent);

  // Releases the watch. The two signals stay blocked: one that arrives from
  // here on is absorbed until the process exits.
  ~SignalWatch();

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Cancelled by the first SIGINT or SIGTERM.
  const base::Context& context() const { return ctx_; }

 private:
  SignalWatch(base::Context ctx, int signal_fd, int wake_fd);
  void Loop();

  base::Context ctx_;
  int signal_fd_;
  int wake_fd_;
  std::thread thread_;
};

}  // namespace kestramar::cmd
