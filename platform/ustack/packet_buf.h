#pragma once
// One packet in a pooled buffer: the buffer, where the packet starts in it
// and how long it is. Moving it hands the buffer over; destroying it gives
// the buffer back to its pool. An outbound TCP segment longer than the MTU
// carries the payload of each packet the link is to cut it into, and only
// its pseudo-header sum in its checksum field.

#include <cstdint>
#include <span>

#include "platform/packet/buffer.h"

namespace kestramar::ustack {

struct PacketBuf {
  packet::Buffer buffer;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint16_t gso_size = 0;

  explicit operator bool() const { return static_cast<bool>(buffer); }
  std::span<std::uint8_t> bytes() const { return {buffer.data() + offset, size}; }
  // A copy of `bytes` at kHeadroom in a buffer from `pool` (a plain one of
  // the exact size when it does not fit a pooled one).
  static PacketBuf Copy(std::span<const std::uint8_t> bytes, packet::BufferPool& pool = packet::SharedPool());
};

}  // namespace kestramar::ustack
