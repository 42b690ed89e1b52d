#pragma once
// Posting a device read's completion without a heap allocation (internal
// to the package). A completion posted from a thread outside the engine's
// executor, such as a hosted client's thread pushing a packet, gets no
// recycled memory from Asio: it would allocate for every packet. A device
// has at most one read in flight, so one slot of memory serves it; the
// slot is free again before the completion runs, in time for the next read.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "platform/packet/device.h"

namespace kestramar::dataplane {

class readCompletion {
 public:
  explicit readCompletion(boost::asio::any_io_executor ex);

  // Runs `done(r)` on the executor, later. While the slot is taken (or on
  // an executor other than an io_context's) the completion goes through
  // the heap instead.
  void post(packet::PacketDevice::ReadHandler done, base::Result<std::size_t> r) const;

  // The memory of one posted completion.
  struct slot;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<slot> slot_;  // shared with a posted completion that outlives the device
};

}  // namespace kestramar::dataplane
