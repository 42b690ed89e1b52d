#pragma once
// The packet device: what the WireGuard device and the mesh engine read
// packets from and write packets to (a kernel TUN interface, an in-memory
// pipe, a userspace stack's interface).
//
// This system's devices move one packet per call (BatchSize 1) and read it
// to the offset the caller asks for (kHeadroom in a pool buffer), leaving
// kTailroom bytes behind it free. Completion handlers run on the executor
// the device was made with, never inside the call that starts them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/base/result.h"
#include "platform/packet/buffer.h"

namespace kestramar::packet {

inline const base::FailureKind kFileAlreadyClosed{"file already closed"};
// A packet did not fit the read window: that packet is lost, reading goes on.
inline const base::FailureKind kTooManySegments{"too many segments"};

enum class DeviceEvent { kUp, kDown, kMtuUpdate };

// Where one packet sits in the read buffer: the caller sets `offset`, the
// read sets `size`.
struct PacketSlot {
  std::size_t offset = kHeadroom;
  std::size_t size = 0;
};

class PacketDevice {
 public:
  using ReadHandler = std::move_only_function<void(base::Result<std::size_t>)>;
  using EventHandler = std::move_only_function<void(base::Result<DeviceEvent>)>;

  virtual ~PacketDevice() = default;

  virtual std::string Name() const = 0;
  // The operating-system descriptor behind the device, if there is one.
  virtual std::optional<int> File() const = 0;
  virtual int Mtu() const = 0;
  virtual int BatchSize() const { return 1; }

  // Reads one packet into `buffer` at slots[0].offset, leaving kTailroom
  // bytes of the buffer's end free, and completes with the number of
  // packets (1) once one has come; slots[0].size is then its length. One
  // read at a time; `buffer` and `slots` must stay valid until it completes.
  // Fails with kTooManySegments for a packet that does not fit (the next
  // read goes on) and with kFileAlreadyClosed once the device is closed.
  virtual void AsyncRead(std::span<std::uint8_t> buffer, std::span<PacketSlot> slots, ReadHandler done) = 0;
  // Writes the packets packets[i][offset..]; returns how many were written.
  // Any thread.
  virtual base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) = 0;
  // The next device event: kUp is queued when the device is made; after
  // Close the queued events are delivered, then kFileAlreadyClosed.
  virtual void AsyncNextEvent(EventHandler done) = 0;
  // Closes the device once (again does nothing), from any thread; a pending
  // read ends with kFileAlreadyClosed.
  virtual void Close() = 0;
};

}  // namespace kestramar::packet
