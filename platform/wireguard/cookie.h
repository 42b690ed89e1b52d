#pragma once
// The cookie mechanism. The responder side (CookieChecker) checks MAC1
// and MAC2 and writes cookie replies; the sender side (CookieSender, one
// per peer) writes both MACs on its handshake messages and takes the
// cookies that come back. SourceLimiter is the per-source limit that
// messages with a valid MAC2 pass under load.

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "platform/base/clock.h"
#include "platform/netip/netip.h"
#include "platform/wireguard/handshake.h"
#include "platform/wireguard/mac.h"

namespace kestramar::wireguard {

inline constexpr auto kCookieSecretLifetime = std::chrono::seconds(120);
inline constexpr auto kCookieLifetime = std::chrono::seconds(120);

// The bytes a cookie is computed over: the address (4 or 16 bytes), then
// the port, least significant byte first. `out` holds 18 bytes; returns
// the length.
std::size_t SourceBytes(const netip::AddrPort& src, std::uint8_t* out);

class CookieChecker {
 public:
  explicit CookieChecker(const Identity& self);

  // MAC1 of a handshake message (initiation or response) under our key.
  bool CheckMac1(Bytes msg) const { return mac1_.Check(msg); }
  // MAC2 under the cookie this source would hold now.
  bool CheckMac2(Bytes msg, const netip::AddrPort& src, base::TimePoint now);
  // A cookie reply to `msg` (its sender index, MAC1 as associated data)
  // into `out` (64 bytes).
  void MakeReply(Bytes msg, const netip::AddrPort& src, base::TimePoint now, std::uint8_t* out);

 private:
  Mac CookieFor(const netip::AddrPort& src, base::TimePoint now);

  Mac1Key mac1_;
  Hash cookie_key_;
  Hash secret_{};
  base::TimePoint secret_born_{};
  bool has_secret_ = false;
};

class CookieSender {
 public:
  explicit CookieSender(const PeerKeys& peer);

  // Writes MAC1 and, while a cookie is fresh, MAC2 into the last 32 bytes
  // of `msg`, and remembers the MAC1 for a reply.
  void AddMacs(std::uint8_t* msg, std::size_t len, base::TimePoint now);
  // Takes the cookie of a reply to our last message; false when the reply
  // answers no message in flight or does not open.
  bool ConsumeReply(Bytes reply, base::TimePoint now);
  bool AwaitingReply() const { return has_last_mac1_; }

 private:
  Mac1Key mac1_;
  Hash cookie_key_;
  Mac last_mac1_{};
  bool has_last_mac1_ = false;
  Mac cookie_{};
  base::TimePoint cookie_at_{};
  bool has_cookie_ = false;
};

// A token bucket per source (IPv4 address, or IPv6 /64): 20 a second with
// a burst of 5, for at most 4,096 sources; sources quiet for a second are
// swept once a second (a full bucket needs no entry).
class SourceLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;
  static constexpr std::size_t kMaxSources = 4096;

  bool Allow(const netip::Addr& src, base::TimePoint now);
  std::size_t Tracked() const { return buckets_.size(); }

 private:
  struct SourceKey {
    std::array<std::uint8_t, 16> bytes;
    bool operator==(const SourceKey&) const = default;
  };
  struct SourceKeyHash {
    std::size_t operator()(const SourceKey& k) const;
  };
  struct Bucket {
    std::int64_t tokens_ns;  // one token is a twentieth of a second
    base::TimePoint last;
  };
  void Sweep(base::TimePoint now);

  std::unordered_map<SourceKey, Bucket, SourceKeyHash> buckets_;
  base::TimePoint last_sweep_{};
};

}  // namespace kestramar::wireguard
