#pragma once
// The four message types, their exact sizes and field offsets, and the
// first check every datagram passes: type, length and reserved bytes,
// before anything else is read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/wireguard/blake2s.h"

namespace kestramar::wireguard {

enum class MessageType : std::uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = 32;  // header and an empty packet's tag

// Field offsets.
namespace initiation {
inline constexpr std::size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
}
namespace response {
inline constexpr std::size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}
namespace cookie_reply {
inline constexpr std::size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace transport {
inline constexpr std::size_t kReceiver = 4, kCounter = 8, kData = 16;
}

// Why a datagram or packet was dropped; each is counted.
enum class Drop : std::uint8_t {
  kBadType,
  kBadLength,
  kReservedBytes,
  kBadMac1,
  kCookieNeeded,     // under load without a valid MAC2: answered with a cookie reply
  kRateLimited,      // under load, a source over its limit
  kUnknownKey,       // an initiation whose static key names no peer
  kBadHandshake,     // a handshake field that does not open
  kOldTimestamp,     // not above the peer's last initiation
  kFlood,            // the peer's previous initiation is under 20 ms old
  kUnknownIndex,
  kUnexpected,       // a response or cookie reply that answers nothing in flight
  kBadCookie,        // a cookie reply that does not open
  kOpenFailed,
  kReplay,           // a counter seen before, older than the window, or past the limit
  kExpiredKeypair,
  kQueueFull,        // the oldest packet waiting for a handshake, dropped for a new one
  kHandshakeGaveUp,  // waiting packets dropped when a handshake was given up
  kNoEndpoint,
  kCount,
};
const char* DropName(Drop d);

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t LoadLe64(const std::uint8_t* p) {
  return std::uint64_t(LoadLe32(p)) | std::uint64_t(LoadLe32(p + 4)) << 32;
}
inline void StoreLe64(std::uint8_t* p, std::uint64_t v) {
  StoreLe32(p, static_cast<std::uint32_t>(v));
  StoreLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// The message's type when its type byte, length and reserved bytes are
// right; otherwise none, with the reason in `why`.
std::optional<MessageType> Classify(Bytes datagram, Drop& why);

}  // namespace kestramar::wireguard
