#pragma once
// Offloaded packets of a TUN device opened with a virtio-net header: the
// 10-byte header in front of each packet (linux/virtio_net.h, in host
// order), the checks that make a hostile header harmless, the completion of
// a checksum the kernel left partial, and the split of a GSO segment into
// the packets the kernel would have made of it.
//
// A GSO segment is one IP packet of up to 64 KiB whose payload stands for
// several packets of `gso_size` payload bytes each, every one with a copy
// of the segment's headers. A partial checksum holds only the pseudo-header
// sum (over the segment's whole transport length); the sum from csum_start
// to the end, placed at csum_start + csum_offset, completes it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/result.h"

namespace kestramar::packet {

inline constexpr std::size_t kVnetHeaderSize = 10;
// The largest IP packet a GSO segment may be.
inline constexpr std::size_t kMaxSegment = 65535;

enum class Gso : std::uint8_t { kNone, kTcp4, kTcp6, kUdp };

struct Offload {
  Gso gso = Gso::kNone;
  std::uint16_t gso_size = 0;    // payload bytes per packet of a GSO segment
  std::uint16_t header_len = 0;  // IP and transport headers; a hint on reads
  bool partial_checksum = false;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
  bool ecn = false;  // the sender set CWR: only the first packet carries it

  bool operator==(const Offload&) const = default;
};

// The header's fields; fails on a type or a flag this system does not take
// (the kernel's UDP fragmentation offload among them).
base::Result<Offload> ReadVnetHeader(std::span<const std::uint8_t, kVnetHeaderSize> header);
void WriteVnetHeader(const Offload& offload, std::span<std::uint8_t, kVnetHeaderSize> header);

// What an offloaded packet's header claims, checked against its bytes.
struct OffloadedPacket {
  bool v6 = false;
  std::uint8_t protocol = 0;
  std::size_t transport_at = 0;  // where the TCP or UDP header starts
  std::size_t headers = 0;       // IP and transport headers
};
// Fails unless: a plain packet carries no partial checksum, or one of TCP
// or UDP starting at csum_start with its checksum field at csum_offset; a
// GSO segment is an unfragmented IPv4 or IPv6 packet of the protocol its
// type names, with its IP length equal to the bytes read, headers inside
// it and a gso_size above 0.
base::Result<OffloadedPacket> CheckOffload(std::span<const std::uint8_t> packet, const Offload& offload);

// Completes a partial checksum in place; the packet passed CheckOffload.
void CompleteChecksum(std::span<std::uint8_t> packet, const Offload& offload);

// The room for one packet of a split and, once split, its length.
struct Piece {
  std::span<std::uint8_t> room;
  std::size_t size = 0;
};
// Splits a GSO segment into pieces[0..n) and returns n: each piece the
// segment's headers with its share of the payload, the IP length (and the
// IPv4 identification, one more per piece) and the TCP sequence number
// moved on, FIN and PSH only on the last piece, CWR only on the first, and
// every checksum whole. Fails (writing nothing of use) when the segment
// does not pass CheckOffload, has no payload, or the pieces are too few or
// too small.
base::Result<std::size_t> SplitSegment(std::span<const std::uint8_t> segment, const Offload& offload,
                                       std::span<Piece> pieces);

// The pieces a split of `segment` makes (its payload over gso_size, rounded
// up), for a caller sizing its rooms; 0 when it is no GSO segment.
std::size_t SegmentPieces(std::size_t segment_size, const OffloadedPacket& shape, const Offload& offload);

}  // namespace kestramar::packet
