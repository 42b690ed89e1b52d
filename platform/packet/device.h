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
#include "platform/packet/offload.h"

namespace kestramar::packet {

inline const base::FailureKind kFileAlreadyClosed{"file already closed"};
// A packet did not fit the read window: that packet is lost, reading goes on.
inline const base::FailureKind kTooManySegments{"too many segments"};

enum class DeviceEvent { kUp, kDown, kMtuUpdate };

// Where one packet sits in the read buffer: the caller sets `offset`, the
// read sets `size` and, on a device with offloads, `offload` (whether the
// packet is a GSO segment, its segment size, a partial checksum; checked
// against the packet's bytes).
struct PacketSlot {
  std::size_t offset = kHeadroom;
  std::size_t size = 0;
  Offload offload;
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
  // The longest GSO segment WriteSegment takes; 0 for a device without
  // offloads, which reads and writes plain packets only. A device with
  // offloads also reads GSO segments and packets with partial checksums:
  // its reader gives it read windows of kMaxSegment bytes.
  virtual std::size_t MaxSegment() const { return 0; }

  // Reads one packet into `buffer` at slots[0].offset, leaving kTailroom
  // bytes of the buffer's end free, and completes with the number of
  // packets (1) once one has come; slots[0].size is then its length. One
  // read at a time; `buffer` and `slots` must stay valid until it completes.
  // Fails with kTooManySegments for a packet that does not fit (the next
  // read goes on) and with kFileAlreadyClosed once the device is closed.
  virtual void AsyncRead(std::span<std::uint8_t> buffer, std::span<PacketSlot> slots, ReadHandler done) = 0;
  // Reads one packet as AsyncRead does, but only if one is waiting: true
  // with slot.size (and slot.offload) set, false when none is, while an
  // AsyncRead is pending, or on a device that cannot tell without waiting.
  // Lets a reader drain a burst in one go. Fails as AsyncRead completes.
  virtual base::Result<bool> ReadNow(std::span<std::uint8_t> buffer, PacketSlot& slot) {
    static_cast<void>(buffer);
    static_cast<void>(slot);
    return false;
  }
  // Writes the packets packets[i][offset..]; returns how many were written.
  // Any thread.
  virtual base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) = 0;
  // Writes one GSO segment (or one packet with a partial checksum) that
  // `offload` describes, for the kernel to split; a device without
  // offloads refuses. Any thread.
  virtual base::Status WriteSegment(std::span<const std::uint8_t> segment, const Offload& offload) {
    static_cast<void>(segment);
    static_cast<void>(offload);
    return base::Fail("the device takes no GSO segments");
  }
  // The next device event: kUp is queued when the device is made; after
  // Close the queued events are delivered, then kFileAlreadyClosed.
  virtual void AsyncNextEvent(EventHandler done) = 0;
  // Closes the device once (again does nothing), from any thread; a pending
  // read ends with kFileAlreadyClosed.
  virtual void Close() = 0;
};

}  // namespace kestramar::packet
