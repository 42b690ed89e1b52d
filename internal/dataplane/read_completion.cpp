#include "internal/dataplane/read_completion.h"

#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

#include "platform/packet/device_events.h"

namespace kestramar::dataplane {

readCompletion::readCompletion(boost::asio::any_io_executor ex)
    : ex_(std::move(ex)), slot_(std::make_shared<base::HandlerSlot>()) {}

void readCompletion::post(packet::PacketDevice::ReadHandler done, base::Result<std::size_t> r) const {
  namespace asio = boost::asio;
  const auto* io = ex_.target<asio::io_context::executor_type>();
  if (!io) return packet::internal::PostRead(ex_, std::move(done), std::move(r));
  const auto ex = asio::prefer(asio::require(*io, asio::execution::blocking.never),
                               asio::execution::allocator(base::HandlerSlotAllocator<void>(slot_)));
  ex.execute([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
}

}  // namespace kestramar::dataplane
