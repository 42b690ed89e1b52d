#pragma once
// SocketWait: waits for readiness of a socket that Asio's reactor does not
// watch.
//
// The reactor watches every descriptor it knows edge-triggered, for as long
// as it knows it, so each datagram that lands on a busy UDP socket wakes a
// loop thread that sits idle in the reactor, only for it to find nothing to
// do: on a server that reads its socket back to back, a wake-up and a
// thread switch for nearly every burst. Here the socket sits alone in an
// epoll set of its own, and only while a wait is under way: Wait() adds it
// and the wait's end takes it out again. While it is out of the set, the
// socket's wait queue is empty, so neither an arrival nor a sent datagram
// freed by the kernel (which wakes the writers of a socket that has
// watchers) calls into epoll on its way: on a server that sends back to
// back, that is a locked wake-up call for every reply. The reactor watches
// only the set's descriptor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "platform/base/result.h"
#include "platform/base/task.h"

namespace kestramar::dns {

class SocketWait {
 public:
  // Watches `fd` (which stays the caller's and must outlive this) for
  // `events` (EPOLLIN or EPOLLOUT); fails with the system's reason.
  static base::Result<std::unique_ptr<SocketWait>> Open(boost::asio::io_context& io, int fd, std::uint32_t events);
  SocketWait(const SocketWait&) = delete;
  SocketWait& operator=(const SocketWait&) = delete;

  // Until the socket is ready (or it is already), or the wait's
  // cancellation: an empty code, or the reason the wait ended without it.
  // Several may wait at once, from any threads: one readiness ends every
  // wait under way.
  base::Task<boost::system::error_code> Wait();
  // Ends every wait with operation_aborted and closes the set.
  void Close();

 private:
  SocketWait(boost::asio::io_context& io, int fd, int epoll_fd, std::uint32_t events);
  const int fd_;
  const std::uint32_t events_;
  // Adds the socket to the set (re-arms it when it is there); a failure's
  // errno, else 0. Called with mu_ held.
  int Arm();
  // Held while a wait starts or ends, or the set is closed: the set's
  // descriptor object is not safe to use from two threads at once, and the
  // count and the set's content change together.
  std::mutex mu_;
  boost::asio::posix::stream_descriptor set_;
  std::size_t waits_ = 0;   // waits under way
  bool in_set_ = false;     // the socket is in the set
  bool closed_ = false;
};

}  // namespace kestramar::dns
