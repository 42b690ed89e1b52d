#pragma once
// The in-tunnel ping: IP protocol 253 (set aside for experiments, RFC 3692)
// between two nodes' own addresses, answered by the receiving node's packet
// wrapper before its filter. The payload is "KMP1", a type byte (1 request,
// 2 reply), an 8-byte id and 3 bytes of zero padding.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/netip/netip.h"

namespace kestramar::mesh {

inline constexpr std::uint8_t kProtoPing = 253;
inline constexpr std::size_t kPingPayload = 16;

enum class PingType : std::uint8_t { kRequest = 1, kReply = 2 };

struct PingMessage {
  PingType type;
  std::uint64_t id;
};

// Writes the whole IP packet of a ping from `src` to `dst` into `out`
// (at least 56 bytes); returns its length.
std::size_t WritePing(std::span<std::uint8_t> out, const netip::Addr& src, const netip::Addr& dst, PingMessage m);
// The message of a protocol-253 payload, or nothing when it is not ours.
std::optional<PingMessage> ReadPing(std::span<const std::uint8_t> payload);

// At most 10 answered requests a second per source, over at most 1,024
// sources (the stalest source's count is forgotten to make room).
class PingLimiter {
 public:
  static constexpr int kPerSecond = 10;
  static constexpr std::size_t kSources = 1024;
  bool Allow(const netip::Addr& src, std::int64_t now_ns);

 private:
  struct Source {
    netip::Addr addr;
    std::int64_t window = 0;  // start of its current second
    int count = 0;
  };
  std::vector<Source> sources_;
};

}  // namespace kestramar::mesh
