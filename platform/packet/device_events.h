#pragma once
// The event queue of a packet device (internal to the devices here): kUp
// queued at creation, events delivered one per AsyncNextEvent, and after
// Close the rest, then kFileAlreadyClosed. Thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <mutex>

#include "platform/packet/device.h"

namespace kestramar::packet::internal {

class DeviceEvents {
 public:
  explicit DeviceEvents(boost::asio::any_io_executor ex);
  void Push(DeviceEvent e);
  void Next(PacketDevice::EventHandler done);
  void Close();

 private:
  void Deliver(PacketDevice::EventHandler done, base::Result<DeviceEvent> r);

  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  std::deque<DeviceEvent> queue_;
  PacketDevice::EventHandler waiting_;
  bool closed_ = false;
};

// Runs `done(r)` on `ex`, later.
void PostRead(const boost::asio::any_io_executor& ex, PacketDevice::ReadHandler done, base::Result<std::size_t> r);

// The read window of a buffer for slots[0]: from its offset to kTailroom
// before the end (empty when there is no room).
std::span<std::uint8_t> ReadWindow(std::span<std::uint8_t> buffer, std::span<PacketSlot> slots);

}  // namespace kestramar::packet::internal
