#include "platform/wireguard/cookie.h"

#include <cstring>

#include "platform/noise/noise.h"
#include "platform/wireguard/messages.h"

namespace kestramar::wireguard {

std::size_t SourceBytes(const netip::AddrPort& src, std::uint8_t* out) {
  std::size_t n = 0;
  if (src.addr().Is4()) {
    const auto b = src.addr().As4();
    std::memcpy(out, b.data(), 4);
    n = 4;
  } else {
    std::memcpy(out, src.addr().As16().data(), 16);
    n = 16;
  }
  out[n++] = static_cast<std::uint8_t>(src.port());
  out[n++] = static_cast<std::uint8_t>(src.port() >> 8);
  return n;
}

CookieChecker::CookieChecker(const Identity& self)
    : mac1_(self.mac1_key_bytes), cookie_key_(self.cookie_key) {}

Mac CookieChecker::CookieFor(const netip::AddrPort& src, base::TimePoint now) {
  if (!has_secret_ || now - secret_born_ >= kCookieSecretLifetime || now < secret_born_) {
    RandomBytes(secret_.data(), secret_.size());
    secret_born_ = now;
    has_secret_ = true;
  }
  std::uint8_t bytes[18];
  const std::size_t n = SourceBytes(src, bytes);
  return KeyedMac(secret_, Bytes(bytes, n));
}

bool CookieChecker::CheckMac2(Bytes msg, const netip::AddrPort& src, base::TimePoint now) {
  if (msg.size() < 32) return false;
  Mac cookie = CookieFor(src, now);
  const Mac mac2 = KeyedMac(cookie, msg.first(msg.size() - 16));
  noise::Wipe(cookie.data(), cookie.size());
  return MacEqual(mac2.data(), msg.data() + msg.size() - 16);
}

void CookieChecker::MakeReply(Bytes msg, const netip::AddrPort& src, base::TimePoint now, std::uint8_t* out) {
  std::memset(out, 0, kCookieReplySize);
  out[0] = static_cast<std::uint8_t>(MessageType::kCookieReply);
  // The sender index sits at the same place in an initiation and a response.
  std::memcpy(out + cookie_reply::kReceiver, msg.data() + 4, 4);
  std::uint8_t* nonce = out + cookie_reply::kNonce;
  RandomBytes(nonce, kXNonceLen);
  Mac cookie = CookieFor(src, now);
  const Bytes mac1 = msg.subspan(msg.size() - 32, 16);
  XAeadSeal(cookie_key_, nonce, mac1, cookie, out + cookie_reply::kCookie);
  noise::Wipe(cookie.data(), cookie.size());
}

CookieSender::CookieSender(const PeerKeys& peer) : mac1_(peer.mac1_key_bytes), cookie_key_(peer.cookie_key) {}

void CookieSender::AddMacs(std::uint8_t* msg, std::size_t len, base::TimePoint now) {
  const std::size_t mac1_at = len - 32, mac2_at = len - 16;
  last_mac1_ = mac1_.Compute(Bytes(msg, mac1_at));
  std::memcpy(msg + mac1_at, last_mac1_.data(), 16);
  has_last_mac1_ = true;
  if (has_cookie_ && now - cookie_at_ < kCookieLifetime) {
    const Mac mac2 = KeyedMac(cookie_, Bytes(msg, mac2_at));
    std::memcpy(msg + mac2_at, mac2.data(), 16);
  } else {
    std::memset(msg + mac2_at, 0, 16);
  }
}

bool CookieSender::ConsumeReply(Bytes reply, base::TimePoint now) {
  if (!has_last_mac1_) return false;
  Mac cookie;
  if (!XAeadOpen(cookie_key_, reply.data() + cookie_reply::kNonce, last_mac1_,
                 reply.subspan(cookie_reply::kCookie, 16 + kTagLen), cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  noise::Wipe(cookie.data(), cookie.size());
  cookie_at_ = now;
  has_cookie_ = true;
  has_last_mac1_ = false;
  return true;
}

std::size_t SourceLimiter::SourceKeyHash::operator()(const SourceKey& k) const {
  std::uint64_t a, b;
  std::memcpy(&a, k.bytes.data(), 8);
  std::memcpy(&b, k.bytes.data() + 8, 8);
  return std::hash<std::uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
}

void SourceLimiter::Sweep(base::TimePoint now) {
  if (now - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last >= std::chrono::seconds(1); });
}

bool SourceLimiter::Allow(const netip::Addr& src, base::TimePoint now) {
  constexpr std::int64_t kCost = 1'000'000'000 / kPerSecond;
  constexpr std::int64_t kMax = kCost * kBurst;
  Sweep(now);
  SourceKey key{};
  const netip::Addr a = src.Unmap();
  if (a.Is4()) {
    const auto b = a.As4();
    std::memcpy(key.bytes.data(), b.data(), 4);
  } else {
    std::memcpy(key.bytes.data(), a.As16().data(), 8);  // the /64
    key.bytes[15] = 6;
  }
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxSources) return false;
    buckets_.emplace(key, Bucket{kMax - kCost, now});
    return true;
  }
  Bucket& b = it->second;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  b.tokens_ns = std::min(kMax, b.tokens_ns + std::max<std::int64_t>(elapsed, 0));
  b.last = now;
  if (b.tokens_ns < kCost) return false;
  b.tokens_ns -= kCost;
  return true;
}

}  // namespace kestramar::wireguard
