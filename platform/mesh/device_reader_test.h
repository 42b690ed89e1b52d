#pragma once
// Tests only: reads a packet device the way the WireGuard device reads the
// wrapper, keeping what it reads, and writes single packets to one.

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "platform/packet/buffer.h"
#include "platform/packet/device.h"
#include "platform/packet/packets_test.h"

namespace kestramar::mesh::testutil {

struct Reader {
  packet::PacketDevice& dev;
  std::deque<packet::testutil::Packet> got;
  packet::Buffer buf = packet::SharedPool().Get();
  packet::PacketSlot slot;
  std::function<void(const packet::testutil::Packet&)> on_packet;
  void Next() {
    slot = packet::PacketSlot{};
    dev.AsyncRead(buf.bytes(), std::span(&slot, 1), [this](base::Result<std::size_t> r) {
      if (!r.has_value()) {
        if (r.error().Is(packet::kFileAlreadyClosed)) return;
      } else {
        packet::testutil::Packet p(buf.data() + slot.offset, buf.data() + slot.offset + slot.size);
        got.push_back(p);
        if (on_packet) on_packet(p);
      }
      Next();
    });
  }
};

inline void Write(packet::PacketDevice& dev, packet::testutil::Packet p) {
  std::span<std::uint8_t> one[] = {p};
  ASSERT_TRUE(dev.Write(one, 0).has_value());
}

}  // namespace kestramar::mesh::testutil
