#include "platform/dns/socket_wait.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

namespace kestramar::dns {

namespace asio = boost::asio;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string ErrText(int err) { return std::error_code(err, std::system_category()).message(); }
}  // namespace

SocketWait::SocketWait(asio::io_context& io, int fd, int epoll_fd, std::uint32_t events)
    : fd_(fd), events_(events), set_(io, epoll_fd) {}

base::Result<std::unique_ptr<SocketWait>> SocketWait::Open(asio::io_context& io, int fd, std::uint32_t events) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return base::Fail("epoll_create1: " + ErrText(errno));
  // Registered disarmed: the first Wait() arms it.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.fd = fd;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    ::close(ep);
    return base::Fail("epoll_ctl: " + ErrText(err));
  }
  return std::unique_ptr<SocketWait>(new SocketWait(io, fd, ep, events));
}

base::Task<boost::system::error_code> SocketWait::Wait() {
  // The wait is queued before the socket is armed: the reactor watches the
  // set edge-triggered, and the edge that arming makes when the socket is
  // ready already would be lost on a reactor with no wait queued yet.
  int arm_error = 0;
  auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
      [this, &arm_error](auto handler) {
        std::lock_guard lock(mu_);
        set_.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
        epoll_event ev{};
        ev.events = events_ | EPOLLONESHOT;
        ev.data.fd = fd_;
        if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_MOD, fd_, &ev) != 0) {
          arm_error = errno;
          boost::system::error_code ignored;
          set_.cancel(ignored);
        }
      },
      kTuple);
  if (arm_error != 0) co_return boost::system::error_code(arm_error, boost::system::system_category());
  if (!ec) {
    // Takes the readiness from the set, which disarms the socket until the
    // next Wait().
    epoll_event got{};
    (void)::epoll_wait(set_.native_handle(), &got, 1, 0);
  }
  co_return ec;
}

void SocketWait::Close() {
  std::lock_guard lock(mu_);
  boost::system::error_code ec;
  set_.close(ec);
}

}  // namespace kestramar::dns
