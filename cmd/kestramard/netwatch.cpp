#include "cmd/kestramard/netwatch.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace kestramar::cmd {

base::Result<std::unique_ptr<NetWatch>> NetWatch::Start(std::function<void()> changed) {
  auto sock = netlink::Socket::Open({RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                                     RTNLGRP_IPV6_ROUTE});
  if (!sock) return std::unexpected(sock.error());
  const int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) return base::Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  return std::unique_ptr<NetWatch>(new NetWatch(std::move(*sock), wfd, std::move(changed)));
}

NetWatch::NetWatch(netlink::Socket sock, int wake_fd, std::function<void()> changed)
    : sock_(std::move(sock)), wake_fd_(wake_fd), changed_(std::move(changed)) {
  thread_ = std::thread([this] { Loop(); });
}

NetWatch::~NetWatch() {
  const std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
}

void NetWatch::Loop() {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> last;  // the last call
  bool pending = false;                   // a change waits for its call
  std::vector<std::uint8_t> buf(64 << 10);
  for (;;) {
    int timeout = -1;
    if (pending) {
      const auto due = *last + kNetChangeGap;
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now()).count() + 1));
    }
    pollfd fds[2] = {{sock_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (n > 0 && fds[0].revents != 0) {
      // Drain: any message (or lost ones, ENOBUFS) is a change.
      for (;;) {
        auto got = sock_.ReadEvents(buf);
        if (got && *got == 0) break;
        pending = true;
        if (!got && netlink::KernelErrorOf(got.error()) != ENOBUFS) break;
      }
    }
    if (pending && (!last || clock::now() - *last >= kNetChangeGap)) {
      pending = false;
      last = clock::now();
      changed_();
    }
  }
}

}  // namespace kestramar::cmd
