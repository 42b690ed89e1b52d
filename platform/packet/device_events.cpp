#include "platform/packet/device_events.h"

#include <boost/asio/post.hpp>

namespace kestramar::packet::internal {

DeviceEvents::DeviceEvents(boost::asio::any_io_executor ex) : ex_(std::move(ex)) { queue_.push_back(DeviceEvent::kUp); }

void DeviceEvents::Deliver(PacketDevice::EventHandler done, base::Result<DeviceEvent> r) {
  boost::asio::post(ex_, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
}

void DeviceEvents::Push(DeviceEvent e) {
  PacketDevice::EventHandler waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!waiting_) {
      queue_.push_back(e);
      return;
    }
    waiting = std::move(waiting_);
    waiting_ = nullptr;
  }
  Deliver(std::move(waiting), e);
}

void DeviceEvents::Next(PacketDevice::EventHandler done) {
  base::Result<DeviceEvent> r = base::Fail(kFileAlreadyClosed);
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      r = queue_.front();
      queue_.pop_front();
    } else if (!closed_) {
      waiting_ = std::move(done);
      return;
    }
  }
  Deliver(std::move(done), std::move(r));
}

void DeviceEvents::Close() {
  PacketDevice::EventHandler waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting = std::move(waiting_);
    waiting_ = nullptr;
  }
  if (waiting) Deliver(std::move(waiting), base::Fail(kFileAlreadyClosed));
}

void PostRead(const boost::asio::any_io_executor& ex, PacketDevice::ReadHandler done, base::Result<std::size_t> r) {
  boost::asio::post(ex, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
}

std::span<std::uint8_t> ReadWindow(std::span<std::uint8_t> buffer, std::span<PacketSlot> slots) {
  if (slots.empty() || slots[0].offset + kTailroom >= buffer.size()) return {};
  return buffer.subspan(slots[0].offset, buffer.size() - kTailroom - slots[0].offset);
}

}  // namespace kestramar::packet::internal
