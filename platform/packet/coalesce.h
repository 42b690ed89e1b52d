#pragma once
// Runs of TCP packets of one flow merged into one GSO segment, for a device
// with offloads to take in one write (the kernel splits it again, or takes
// it whole for a local socket).
//
// A packet joins the run when it is IPv4 (no options, not a fragment) or
// IPv6 (no extension headers) TCP with only ACK and PSH set, some payload
// and a right checksum; has the run's addresses, ports, IP and TCP header
// fields and options byte for byte, except the lengths, the IPv4
// identification, the checksums, the sequence number and PSH; starts where
// the run ends; and carries no more payload than the run's first packet. A
// packet shorter than the first, or one with PSH, ends the run. The
// segment stays within 64 KiB.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/packet/buffer.h"
#include "platform/packet/offload.h"

namespace kestramar::packet {

class TcpCoalescer {
 public:
  enum class Offer {
    kJoined,     // the packet is part of the run now
    kTakeFirst,  // it may start a new run: Take the held one, then offer it again
    kAlone,      // it never joins (not such a TCP packet): write it alone
  };
  struct Segment {
    std::span<std::uint8_t> bytes;
    Offload offload;  // plain for a run of one packet, which is left as it came
  };

  TcpCoalescer();

  Offer Add(std::span<const std::uint8_t> packet);
  // The run held, if any, valid until the next Add; nothing is held after.
  std::optional<Segment> Take();

 private:
  Buffer buffer_;
  std::size_t size_ = 0;  // bytes held from kHeadroom
  std::size_t packets_ = 0;
  std::size_t ip_header_ = 0, headers_ = 0;
  std::uint16_t gso_size_ = 0;
  std::uint32_t next_seq_ = 0;
  bool ended_ = false;
};

}  // namespace kestramar::packet
