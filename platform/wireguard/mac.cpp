#include "platform/wireguard/mac.h"

#include <cstring>
#include <string_view>

#include "platform/noise/noise.h"

namespace kestramar::wireguard {

namespace {

constexpr std::string_view kMac1Label = "mac1----";
constexpr std::size_t kMac1Covered = 116;  // the initiation's bytes under MAC1

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

Mac KeyedMac(Bytes key, Bytes data) {
  Blake2s b(16, key);
  b.Update(data);
  Mac out;
  b.Final(out.data());
  return out;
}

bool MacEqual(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint8_t acc = 0;
  for (int i = 0; i < 16; ++i) acc |= a[i] ^ b[i];
  return acc == 0;
}

Mac1Key Mac1Key::ForPublicKey(const std::array<std::uint8_t, 32>& public_key) {
  Hash k = Blake2s256({Bytes(reinterpret_cast<const std::uint8_t*>(kMac1Label.data()), kMac1Label.size()), public_key});
  return Mac1Key(k);
}

Mac1Key::Mac1Key(const Hash& key) : key_(key) {
  for (int i = 0; i < 8; ++i) state_[i] = kBlake2sIv[i];
  state_[0] ^= 0x01010000u ^ (32u << 8) ^ 16u;
  std::uint8_t block[kBlake2sBlock] = {};
  std::memcpy(block, key.data(), key.size());
  Blake2sCompress(state_, block, kBlake2sBlock, false);
  noise::Wipe(block, sizeof block);
}

Mac1Key::~Mac1Key() {
  noise::Wipe(key_.data(), key_.size());
  noise::Wipe(state_, sizeof state_);
}

void Mac1Key::Chain(Bytes data, std::uint32_t h[8]) const {
  std::memcpy(h, state_, sizeof state_);
  // The data is a handshake message, sent or received in the clear.
  Blake2sFinishPublic(h, kBlake2sBlock, data);
}

Mac Mac1Key::Compute(Bytes data) const {
  // With no data the key block is the last one, which the kept state has
  // not marked as such.
  if (data.empty()) return KeyedMac(key_, data);
  std::uint32_t h[8];
  Chain(data, h);
  Mac out;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (8 * j));
  }
  return out;
}

bool Mac1Key::Check(Bytes message) const {
  if (message.size() < 32) return false;
  const std::size_t covered = message.size() - 32;
  if (covered == 0) return MacEqual(Compute({}).data(), message.data());
  std::uint32_t h[8];
  Chain(message.first(covered), h);
  // The MAC's words against the field's, without an early exit.
  std::uint32_t diff = 0;
  for (int i = 0; i < 4; ++i) diff |= h[i] ^ Load32(message.data() + covered + 4 * i);
  return diff == 0;
}

// ---- Mac1Scanner ----

Mac1Scanner::Path Mac1Scanner::Best() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Path::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Path::kAvx2;
  return Path::kScalar;
}

Mac1Scanner::Mac1Scanner(std::span<const Mac1Key> keys) {
  states_.reserve((keys.size() + kLanes - 1) / kLanes * kLanes * 8);
  for (const auto& k : keys) Add(k);
}

void Mac1Scanner::Add(const Mac1Key& key) {
  const std::size_t group = count_ / kLanes, lane = count_ % kLanes;
  if (lane == 0) states_.resize(states_.size() + 8 * kLanes, 0);
  for (std::size_t w = 0; w < 8; ++w) states_[(group * 8 + w) * kLanes + lane] = key.State()[w];
  ++count_;
}

namespace detail {

std::uint32_t ScanGroupScalar(const std::uint32_t* group, const std::uint32_t m1[16], const std::uint32_t m2[16],
                              const std::uint32_t mac[4]) {
  std::uint8_t b1[kBlake2sBlock], b2[kBlake2sBlock];
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 4; ++j) {
      b1[4 * i + j] = static_cast<std::uint8_t>(m1[i] >> (8 * j));
      b2[4 * i + j] = static_cast<std::uint8_t>(m2[i] >> (8 * j));
    }
  }
  std::uint32_t matches = 0;
  for (std::size_t l = 0; l < Mac1Scanner::kLanes; ++l) {
    std::uint32_t h[8];
    for (std::size_t w = 0; w < 8; ++w) h[w] = group[w * Mac1Scanner::kLanes + l];
    Blake2sCompress(h, b1, 2 * kBlake2sBlock, false);
    Blake2sCompress(h, b2, kBlake2sBlock + kMac1Covered, true);
    const std::uint32_t diff = (h[0] ^ mac[0]) | (h[1] ^ mac[1]) | (h[2] ^ mac[2]) | (h[3] ^ mac[3]);
    matches |= static_cast<std::uint32_t>(diff == 0) << l;
  }
  return matches;
}

}  // namespace detail

void Mac1Scanner::Scan(Bytes initiation, std::vector<std::uint32_t>& slots, Path path) const {
  if (initiation.size() != 148 || count_ == 0) return;
  std::uint32_t m1[16], m2[16] = {}, mac[4];
  for (int i = 0; i < 16; ++i) m1[i] = Load32(initiation.data() + 4 * i);
  for (int i = 0; i < 13; ++i) m2[i] = Load32(initiation.data() + 64 + 4 * i);
  for (int i = 0; i < 4; ++i) mac[i] = Load32(initiation.data() + kMac1Covered + 4 * i);
  auto* scan = path == Path::kAvx512 ? &detail::ScanGroupAvx512
               : path == Path::kAvx2 ? &detail::ScanGroupAvx2
                                     : &detail::ScanGroupScalar;
  const std::size_t groups = (count_ + kLanes - 1) / kLanes;
  for (std::size_t g = 0; g < groups; ++g) {
    std::uint32_t bits = scan(states_.data() + g * 8 * kLanes, m1, m2, mac);
    // Lanes past the last key hold zero states; drop whatever they gave.
    if (g == groups - 1 && count_ % kLanes) bits &= (1u << (count_ % kLanes)) - 1;
    while (bits) {
      const int l = __builtin_ctz(bits);
      slots.push_back(static_cast<std::uint32_t>(g * kLanes + l));
      bits &= bits - 1;
    }
  }
}

}  // namespace kestramar::wireguard
