#pragma once
// The protocol's keyed BLAKE2s-128 MACs: MAC1 (keyed by a hash of the
// receiver's public key), MAC2 (keyed by a cookie) and the cookie itself.
//
// A MAC1 key keeps the state its keyed first block leaves, so checking a
// message costs only the blocks of the message. Mac1Scanner keeps those
// states for many keys in one array and checks one initiation against all
// of them at once: a scalar path, and AVX2 (eight keys a pass) or AVX-512
// (sixteen) where the processor has them, chosen at run time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/wireguard/blake2s.h"

namespace kestramar::wireguard {

using Mac = std::array<std::uint8_t, 16>;

// BLAKE2s-128 keyed with `key` (at most 32 bytes) over `data`.
Mac KeyedMac(Bytes key, Bytes data);
// Constant-time equality of two 16-byte values.
bool MacEqual(const std::uint8_t* a, const std::uint8_t* b);

class Mac1Key {
 public:
  // HASH("mac1----" || public key), prepared.
  static Mac1Key ForPublicKey(const std::array<std::uint8_t, 32>& public_key);
  // A MAC key of 32 bytes, prepared.
  explicit Mac1Key(const Hash& key);
  Mac1Key(const Mac1Key&) = default;
  Mac1Key& operator=(const Mac1Key&) = default;
  ~Mac1Key();

  Mac Compute(Bytes data) const;
  // Whether the MAC1 field of a handshake message (the 16 bytes before the
  // last 16) is the MAC of every byte before it; constant time in the MAC.
  bool Check(Bytes message) const;

  // The chaining value after the key block.
  const std::uint32_t* State() const { return state_; }

 private:
  // The chaining value after `data` (not empty), its last block marked.
  void Chain(Bytes data, std::uint32_t h[8]) const;

  Hash key_;
  std::uint32_t state_[8];
};

class Mac1Scanner {
 public:
  enum class Path { kScalar, kAvx2, kAvx512 };
  // The fastest path this processor runs.
  static Path Best();

  Mac1Scanner() = default;
  explicit Mac1Scanner(std::span<const Mac1Key> keys);

  // Appends a key; its slot is the number of keys before it.
  void Add(const Mac1Key& key);
  std::size_t size() const { return count_; }

  // Appends to `slots` (in increasing order) the slot of every key whose
  // MAC1 an initiation (148 bytes; anything else matches none) carries.
  void Scan(Bytes initiation, std::vector<std::uint32_t>& slots) const { Scan(initiation, slots, best_); }
  void Scan(Bytes initiation, std::vector<std::uint32_t>& slots, Path path) const;

  // Lanes of one group of states: every path reads the same layout, word
  // w of lane l of group g at (g * 8 + w) * kLanes + l.
  static constexpr std::size_t kLanes = 16;

 private:
  std::vector<std::uint32_t> states_;
  std::size_t count_ = 0;
  Path best_ = Best();
};

namespace detail {
// One group of kLanes states against the initiation's two blocks (message
// words m1, m2) and MAC (four words); bit l of the result is lane l's match.
std::uint32_t ScanGroupScalar(const std::uint32_t* group, const std::uint32_t m1[16], const std::uint32_t m2[16],
                              const std::uint32_t mac[4]);
std::uint32_t ScanGroupAvx2(const std::uint32_t* group, const std::uint32_t m1[16], const std::uint32_t m2[16],
                            const std::uint32_t mac[4]);
std::uint32_t ScanGroupAvx512(const std::uint32_t* group, const std::uint32_t m1[16], const std::uint32_t m2[16],
                              const std::uint32_t mac[4]);
}  // namespace detail

}  // namespace kestramar::wireguard
