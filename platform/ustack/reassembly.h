#pragma once
// Reassembly of fragmented IP datagrams, with bounds: at most 64 datagrams
// and 1 MiB of fragment buffers in flight, and 30 s for each datagram from
// its first fragment on. A fragment that overlaps another discards its
// whole datagram (an exact duplicate is ignored); the oldest datagram
// makes room for a new one when a bound is reached.
//
// Not thread-safe: the stack calls it on its strand, under its lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/clock.h"
#include "platform/netip/netip.h"
#include "platform/ustack/counters.h"
#include "platform/ustack/packet_buf.h"

namespace kestramar::ustack {

struct FragmentKey {
  netip::Addr src, dst;
  std::uint32_t id = 0;
  std::uint8_t protocol = 0;  // IPv4's protocol field; 0 over IPv6
  friend bool operator==(const FragmentKey&, const FragmentKey&) = default;
};

struct Fragment {
  FragmentKey key;
  PacketBuf packet;               // the whole packet, held while the datagram waits
  std::uint32_t data_at = 0;      // where the fragment's data start in packet.bytes()
  std::uint32_t data_len = 0;
  std::uint32_t offset = 0;       // of the data in the datagram, in bytes
  bool more = false;
  // The bytes that go in front of the reassembled data (kept from the
  // first fragment): the IP header, its lengths fixed by the caller.
  std::span<const std::uint8_t> header;
};

class Reassembler {
 public:
  struct Limits {
    std::size_t max_datagrams = 64;
    std::size_t max_bytes = 1 << 20;
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  };

  Reassembler() = default;
  explicit Reassembler(Limits limits) : limits_(limits) {}

  // Takes one fragment. The datagram when it is complete now (its header
  // followed by its data, at kHeadroom); a drop reason when the fragment
  // or its datagram was discarded; otherwise nothing yet.
  struct Outcome {
    std::optional<PacketBuf> datagram;
    std::optional<Drop> drop;
  };
  Outcome Add(Fragment f, base::TimePoint now, Counters& counters);

  // When the oldest datagram times out; nothing when none is held.
  std::optional<base::TimePoint> NextExpiry() const;
  // Discards the datagrams whose time is up, counting each.
  void Expire(base::TimePoint now, Counters& counters);
  void Clear();

  std::size_t datagrams() const { return datagrams_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Piece {
    std::uint32_t start, end;
    PacketBuf packet;
    std::uint32_t data_at;
  };
  struct Datagram {
    FragmentKey key;
    base::TimePoint expiry;
    std::vector<Piece> pieces;
    std::uint32_t total = 0;  // known from the last fragment
    bool have_last = false;
    std::uint32_t held = 0;   // data bytes held
    std::size_t bytes = 0;    // buffer bytes held
    std::array<std::uint8_t, 60> header{};
    std::uint8_t header_len = 0;
    bool have_first = false;
  };
  void Discard(std::size_t i);
  std::size_t Oldest(std::size_t except) const;
  PacketBuf Assemble(Datagram& d) const;

  Limits limits_;
  std::vector<Datagram> datagrams_;
  std::size_t bytes_ = 0;
};

}  // namespace kestramar::ustack
