/*
 * Turns SIGINT and SIGTERM into the cancellation of a context, using a thread that polls two
 * descriptors. Start blocks the signals, opens a signalfd for them and an eventfd for waking, then
 * launches Loop on the finished object. The destructor writes to the eventfd, joins the thread and
 * only then closes both descriptors, so Loop does not poll a closed one.
 */
#include "cmd/common/signal_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace kestramar::cmd {

base::Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(const base::Context& parent) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // pthread_sigmask returns the error number instead of setting errno. Blocking comes before
  // signalfd because an unblocked signal would still take its default action.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &mask, nullptr); rc != 0)
    return base::Fail(fmt::format("block signals: {}", std::strerror(rc)));
  const int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return base::Fail(fmt::format("signalfd: {}", std::strerror(errno)));
  const int wfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(sfd);
    return base::Fail(fmt::format("eventfd: {}", std::strerror(err)));
  }
  std::unique_ptr<SignalWatch> watch(new SignalWatch(parent.WithCancel(), sfd, wfd));
  watch->thread_ = std::thread([w = watch.get()] { w->Loop(); });
  return watch;
}

SignalWatch::SignalWatch(base::Context ctx, int signal_fd, int wake_fd)
    : ctx_(std::move(ctx)), signal_fd_(signal_fd), wake_fd_(wake_fd) {}

SignalWatch::~SignalWatch() {
  const std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
}

void SignalWatch::Loop() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the signals, so the destructor's wake-up wins when both are ready.
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      // Drain every queued signal; the first one ends the run context, the
      // rest only confirm it (Cancel is idempotent).
      signalfd_siginfo info;
      while (::read(signal_fd_, &info, sizeof info) == sizeof info) ctx_.Cancel();
    }
  }
}

}  // namespace kestramar::cmd
