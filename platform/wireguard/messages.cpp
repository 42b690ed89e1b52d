#include "platform/wireguard/messages.h"

namespace kestramar::wireguard {

const char* DropName(Drop d) {
  switch (d) {
    case Drop::kBadType: return "bad_type";
    case Drop::kBadLength: return "bad_length";
    case Drop::kReservedBytes: return "reserved_bytes";
    case Drop::kBadMac1: return "bad_mac1";
    case Drop::kCookieNeeded: return "cookie_needed";
    case Drop::kRateLimited: return "rate_limited";
    case Drop::kUnknownKey: return "unknown_key";
    case Drop::kBadHandshake: return "bad_handshake";
    case Drop::kOldTimestamp: return "old_timestamp";
    case Drop::kFlood: return "flood";
    case Drop::kUnknownIndex: return "unknown_index";
    case Drop::kUnexpected: return "unexpected";
    case Drop::kBadCookie: return "bad_cookie";
    case Drop::kOpenFailed: return "open_failed";
    case Drop::kReplay: return "replay";
    case Drop::kExpiredKeypair: return "expired_keypair";
    case Drop::kQueueFull: return "queue_full";
    case Drop::kHandshakeGaveUp: return "handshake_gave_up";
    case Drop::kNoEndpoint: return "no_endpoint";
    case Drop::kCount: break;
  }
  return "unknown";
}

std::optional<MessageType> Classify(Bytes d, Drop& why) {
  if (d.size() < 4) {
    why = Drop::kBadLength;
    return std::nullopt;
  }
  if (d[0] < 1 || d[0] > 4) {
    why = Drop::kBadType;
    return std::nullopt;
  }
  const auto type = static_cast<MessageType>(d[0]);
  const bool length_ok = type == MessageType::kInitiation    ? d.size() == kInitiationSize
                         : type == MessageType::kResponse    ? d.size() == kResponseSize
                         : type == MessageType::kCookieReply ? d.size() == kCookieReplySize
                                                             : d.size() >= kTransportMinSize;
  if (!length_ok) {
    why = Drop::kBadLength;
    return std::nullopt;
  }
  if ((d[1] | d[2] | d[3]) != 0) {
    why = Drop::kReservedBytes;
    return std::nullopt;
  }
  return type;
}

}  // namespace kestramar::wireguard
