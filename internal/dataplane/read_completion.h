#pragma once
// Posting a device read's completion without a heap allocation (internal
// to the package). A completion posted from a thread outside the engine's
// executor, such as a hosted client's thread pushing a packet, gets no
// recycled memory from Asio; a device has at most one read in flight, so
// one slot of memory serves it (platform/base/handler_slot.h).

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "platform/base/handler_slot.h"
#include "platform/packet/device.h"

namespace kestramar::dataplane {

class readCompletion {
 public:
  explicit readCompletion(boost::asio::any_io_executor ex);

  // Runs `done(r)` on the executor, later: in the slot on an io_context's
  // executor, through the heap on any other.
  void post(packet::PacketDevice::ReadHandler done, base::Result<std::size_t> r) const;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<base::HandlerSlot> slot_;
};

}  // namespace kestramar::dataplane
