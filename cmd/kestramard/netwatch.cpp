/*
 * One thread polls a netlink socket and an eventfd. Socket events that OwnLink does not claim mark
 * a ChangeGate, which decides when the callback runs and how long the next poll may sleep. The
 * eventfd exists only to end the thread from the destructor.
 */
#include "cmd/kestramard/netwatch.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace kestramar::cmd {

namespace {
std::uint32_t IndexOf(const char* name) { return ::if_nametoindex(name); }
}  // namespace

base::Result<std::unique_ptr<NetWatch>> NetWatch::Start(std::function<void()> changed, std::string own_link) {
  auto sock = netlink::Socket::Open({RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                                     RTNLGRP_IPV6_ROUTE});
  if (!sock) return std::unexpected(sock.error());
  const int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) return base::Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  return std::unique_ptr<NetWatch>(new NetWatch(std::move(*sock), wfd, std::move(changed), std::move(own_link)));
}

// The thread starts in the body, once the members that Loop uses are initialised.
NetWatch::NetWatch(netlink::Socket sock, int wake_fd, std::function<void()> changed, std::string own_link)
    : sock_(std::move(sock)), wake_fd_(wake_fd), changed_(std::move(changed)), own_(std::move(own_link), &IndexOf) {
  thread_ = std::thread([this] { Loop(); });
}

NetWatch::~NetWatch() {
  // A nonzero count makes the eventfd readable, which wakes poll even when it sleeps without a
  // timeout. The descriptor is closed only after the join, as Loop still polls it until then.
  const std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
}

void NetWatch::Loop() {
  ChangeGate gate(kNetChangeGap);
  std::vector<std::uint8_t> buf(64 << 10);
  for (;;) {
    int timeout = -1;
    if (const auto wait = gate.Wait(ChangeGate::Clock::now())) {
      // Rounded up, so the call is due when poll returns.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count());
    }
    pollfd fds[2] = {{sock_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    // Checked before the socket, so a stop is not held up by reading more events.
    if (fds[1].revents != 0) return;
    if (n > 0 && fds[0].revents != 0) {
      // Drain: a message about anything but the own interface is a
      // change, and so are lost ones (ENOBUFS) and unreadable ones.
      for (;;) {
        auto got = sock_.ReadEvents(buf);
        if (got && *got == 0) break;
        if (!got) {
          gate.Changed();
          // After ENOBUFS the socket can still be read, so draining goes on; another error ends
          // this round.
          if (netlink::KernelErrorOf(got.error()) != ENOBUFS) break;
          continue;
        }
        auto msgs = netlink::SplitMessages(netlink::Bytes(buf.data(), *got));
        if (!msgs) {
          gate.Changed();
          continue;
        }
        for (const auto& m : *msgs) {
          if (!own_.IsOwn(m)) gate.Changed();
        }
      }
    }
    // Runs on the watch's own thread, so the callback must not destroy the NetWatch: the thread
    // would join itself.
    if (gate.Take(ChangeGate::Clock::now())) changed_();
  }
}

}  // namespace kestramar::cmd
