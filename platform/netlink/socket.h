#pragma once
// A NETLINK_ROUTE socket: requests answered by an acknowledgement, dumps,
// and multicast groups for events. Requests and dumps block the calling
// thread until the kernel answers (it answers at once; a receive timeout
// guards against one that does not). An event socket is read by its owner
// from its descriptor, which is non-blocking.

#include <cstdint>
#include <vector>

#include "platform/base/result.h"
#include "platform/netlink/message.h"

namespace kestramar::netlink {

// The errno the kernel answered a request with, carried by its failure.
struct KernelError {
  int code = 0;
};
// The errno of `f` or of its causes, 0 when it is no kernel answer.
int KernelErrorOf(const base::Failure& f);

class Socket {
 public:
  // `groups`: the RTNLGRP_* groups to join (empty: none); such a socket is
  // non-blocking.
  static base::Result<Socket> Open(const std::vector<unsigned>& groups = {});

  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();

  int fd() const { return fd_; }

  // Sends one request and waits for its acknowledgement. A refusal fails
  // as "netlink: RTM_NEWROUTE: File exists", carrying KernelError.
  base::Status Request(std::uint16_t type, std::uint16_t flags, Bytes payload);

  // A dump of `type` (RTM_GETROUTE...) for `request` (its header); gives
  // every message of type `reply_type` of the answer. A dump that the
  // kernel marks interrupted by a change is taken again, up to three times.
  base::Result<std::vector<std::vector<std::uint8_t>>> Dump(std::uint16_t type, Bytes request,
                                                           std::uint16_t reply_type);

  // Reads what is waiting without blocking into `buffer`; 0 bytes when
  // nothing is. Fails with ENOBUFS (KernelError) when the kernel dropped
  // events for lack of room, and when a message did not fit.
  base::Result<std::size_t> ReadEvents(std::vector<std::uint8_t>& buffer);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  base::Status Send(const std::vector<std::uint8_t>& message);
  base::Result<std::size_t> Receive(std::vector<std::uint8_t>& buffer, bool wait);

  int fd_ = -1;
  std::uint32_t seq_ = 0;
  std::uint32_t port_ = 0;  // our port id, given by the kernel
};

}  // namespace kestramar::netlink
