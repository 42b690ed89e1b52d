/*
 * Keeps one slot of handler memory and posts each finished read through it, so the read's callback
 * runs later on the executor, not inside post.
 */
#include "internal/dataplane/read_completion.h"

#include "platform/base/slot_post.h"

namespace kestramar::dataplane {

readCompletion::readCompletion(boost::asio::any_io_executor ex)
    : ex_(std::move(ex)), slot_(std::make_shared<base::HandlerSlot>()) {}

void readCompletion::post(packet::PacketDevice::ReadHandler done, base::Result<std::size_t> r) const {
  base::PostInSlot(ex_, slot_, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
}

}  // namespace kestramar::dataplane
