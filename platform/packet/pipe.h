#pragma once
// Two connected in-memory packet devices: what one writes, the other reads.
// Each direction has a bounded queue (a full queue drops the newest packet
// and counts it) and may impair its traffic, for tests: seeded drop,
// duplicate and reorder rates, a delay counted on a given clock, or a
// function that decides each packet's fate.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/base/clock.h"
#include "platform/packet/device.h"

namespace kestramar::packet {

enum class PacketFate { kDeliver, kDrop, kDuplicate, kReorder };

struct Impairment {
  // Rates from 0 to 1, drawn from a generator seeded with `seed`: the same
  // seed gives the same fates in the same order of packets.
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;  // held back and delivered after the next packet
  std::uint64_t seed = 1;
  // Every delivery waits this long on `clock` (none without a clock).
  std::chrono::nanoseconds delay{0};
  const base::Clock* clock = nullptr;
  // When set, decides each packet's fate instead of the rates.
  std::function<PacketFate(std::span<const std::uint8_t>)> decide;
};

struct PacketPipeOptions {
  std::size_t queue = 256;  // packets waiting to be read, per direction
  int mtu = 1280;
  std::string name_a = "pipe-a";
  std::string name_b = "pipe-b";
  Impairment a_to_b;
  Impairment b_to_a;
};

class PipeDevice : public PacketDevice {
 public:
  struct Stats {
    std::uint64_t queue_drops = 0;     // arrived at a full queue
    std::uint64_t impaired_drops = 0;  // dropped by the impairment on the way here
    std::uint64_t too_large = 0;       // did not fit a read window
  };
  // What happened to the packets on their way into this device.
  virtual Stats Inbound() const = 0;
};

std::pair<std::unique_ptr<PipeDevice>, std::unique_ptr<PipeDevice>> MakePacketPipe(
    const boost::asio::any_io_executor& ex, PacketPipeOptions options = {});

}  // namespace kestramar::packet
