#pragma once
// SocketWait: waits for readiness of a socket that Asio's reactor does not
// watch.
//
// The reactor watches every descriptor it knows edge-triggered, for as long
// as it knows it, so each datagram that lands on a busy UDP socket wakes a
// loop thread that sits idle in the reactor, only for it to find nothing to
// do: on a server that reads its socket back to back, a wake-up and a
// thread switch for nearly every burst. Here the socket sits alone in an
// epoll set of its own, registered one-shot: the set is armed by each
// Wait() and disarmed by the readiness it reports, so while the server
// reads without waiting, arrivals wake no one. The reactor watches only the
// set's descriptor.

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
  // Held while a wait is started, cancelled or the set closed: the set's
  // descriptor object is not safe to use from two threads at once.
  std::mutex mu_;
  boost::asio::posix::stream_descriptor set_;
};

}  // namespace kestramar::dns
