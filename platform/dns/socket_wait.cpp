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
  // The socket joins the set with the first Wait().
  return std::unique_ptr<SocketWait>(new SocketWait(io, fd, ep, events));
}

int SocketWait::Arm() {
  epoll_event ev{};
  ev.events = events_;
  ev.data.fd = fd_;
  // A socket already in the set is modified all the same: that checks its
  // readiness again and reports it when it is not reported yet.
  if (::epoll_ctl(set_.native_handle(), in_set_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_, &ev) != 0) return errno;
  in_set_ = true;
  return 0;
}

base::Task<boost::system::error_code> SocketWait::Wait() {
  // The wait is queued before the socket joins the set: the reactor
  // watches the set edge-triggered, and the edge that joining makes when
  // the socket is ready already would be lost on a reactor with no wait
  // queued yet.
  int arm_error = 0;
  auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
      [this, &arm_error](auto handler) {
        std::lock_guard lock(mu_);
        set_.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
        ++waits_;
        if (closed_) return;  // the wait ends with the closed descriptor's error
        arm_error = Arm();
        if (arm_error != 0) {
          boost::system::error_code ignored;
          set_.cancel(ignored);
        }
      },
      kTuple);
  {
    std::lock_guard lock(mu_);
    --waits_;
    if (in_set_ && !closed_) {
      // Out of the set until the next wait: the readiness was seen.
      (void)::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd_, nullptr);
      in_set_ = false;
      // A wait queued after the edge that ended this one needs an edge of
      // its own; joining again makes one if the socket is still ready.
      if (waits_ > 0) (void)Arm();
    }
  }
  if (arm_error != 0) co_return boost::system::error_code(arm_error, boost::system::system_category());
  co_return ec;
}

void SocketWait::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  boost::system::error_code ec;
  set_.close(ec);
}

}  // namespace kestramar::dns
