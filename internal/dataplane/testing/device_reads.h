#pragma once
// Tests only: one read of a packet device, awaited on a future.

#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "platform/packet/device.h"

namespace kestramar::dataplane::testing {

struct ReadResult {
  base::Result<std::size_t> r = std::size_t{0};
  packet::PacketSlot slot;
  std::vector<std::uint8_t> buf;
};

// Starts one read of `dev` with a buffer of `size` bytes.
inline std::future<ReadResult> StartRead(packet::PacketDevice& dev, std::size_t size) {
  auto res = std::make_shared<ReadResult>();
  res->buf.resize(size);
  auto done = std::make_shared<std::promise<ReadResult>>();
  auto fut = done->get_future();
  dev.AsyncRead(res->buf, std::span(&res->slot, 1), [res, done](base::Result<std::size_t> r) {
    res->r = std::move(r);
    done->set_value(std::move(*res));
  });
  return fut;
}

// One read that must complete within 10 s.
inline ReadResult ReadNow(packet::PacketDevice& dev, std::size_t size) {
  auto f = StartRead(dev, size);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return f.get();
}

}  // namespace kestramar::dataplane::testing
