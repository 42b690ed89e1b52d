#pragma once
// The discovery messages nodes exchange to find direct paths: Probe, Reply
// and Reach, sealed with the pair key of the two nodes' discovery keys.
// The byte layout is written down in docs/mesh-wire.md.
//
//   magic E4 4B 44 | version 01 | sender key id (8) | nonce (24) | box
//
// The box is XSalsa20-Poly1305 under crypto_box_beforenm(peer public, own
// private). Parsing never allocates: a Reach holds at most 16 endpoints in
// place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "platform/base/result.h"
#include "platform/mesh/node_record.h"
#include "platform/netip/netip.h"

namespace kestramar::mesh::disco {

inline constexpr std::array<std::uint8_t, 3> kMagic{0xE4, 0x4B, 0x44};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kHeaderSize = kMagic.size() + 1 + kKeyIdSize + kNonceSize;  // 36
inline constexpr std::size_t kMinDatagram = kHeaderSize + kMacSize + 1;                   // 53
inline constexpr std::size_t kMaxDatagram = 1400;
inline constexpr std::size_t kMaxPlaintext = kMaxDatagram - kHeaderSize - kMacSize;
inline constexpr std::size_t kTxIdSize = 16;
inline constexpr std::size_t kMaxReach = 16;

using KeyId = std::array<std::uint8_t, kKeyIdSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using TxId = std::array<std::uint8_t, kTxIdSize>;
struct PairKey {
  std::array<std::uint8_t, 32> bytes{};
};

// The first 8 bytes of the 16-byte BLAKE2b of a discovery public key.
KeyId KeyIdOf(const Key& disco_public);
// The shared key of a pair; fails for a public key of low order.
base::Result<PairKey> DerivePairKey(const Key& peer_public, const Key& own_private);
// The public half of a discovery private key.
Key PublicOf(const Key& disco_private);

// The magic and version: what tells a discovery datagram from WireGuard's
// (first byte 1 to 4) and STUN's (first byte below 0x40).
bool LooksLikeDisco(std::span<const std::uint8_t> datagram);

struct Header {
  KeyId sender{};
  Nonce nonce{};
  std::span<const std::uint8_t> box;
};
// Fails for a datagram that is no discovery datagram or whose length is out
// of range (53 to 1,400 bytes).
base::Result<Header> ParseHeader(std::span<const std::uint8_t> datagram);

// Seals `plaintext` (at most kMaxPlaintext bytes) into a whole datagram.
void Seal(const PairKey& key, const KeyId& sender, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
          std::string& out);
// Opens the header's box into `plain` (at least kMaxPlaintext bytes);
// the plaintext's size, or a failure when the box does not open.
base::Result<std::size_t> Open(const PairKey& key, const Header& header, std::span<std::uint8_t> plain);

Nonce RandomNonce();
TxId RandomTxId();

enum class Type : std::uint8_t { kProbe = 1, kReply = 2, kReach = 3 };

struct Probe {
  TxId tx{};
  Key node_key{};
};
struct Reply {
  TxId tx{};
  netip::AddrPort observed;
};
struct Reach {
  std::array<netip::AddrPort, kMaxReach> endpoints{};
  std::size_t count = 0;
  // Listed but left out: addresses no peer can be reached at, and those
  // beyond the first 16 usable ones.
  std::size_t ignored = 0;
  std::size_t trimmed = 0;
};
using Message = std::variant<Probe, Reply, Reach>;

// Whether an endpoint a Reach names may be probed: not loopback,
// multicast, unspecified, broadcast or link-local, and a port.
bool UsableReachEndpoint(const netip::AddrPort& ep);

// Fails for an unknown type or a malformed body; a Probe's padding is
// ignored.
base::Result<Message> ParsePlaintext(std::span<const std::uint8_t> plain);

// Plaintexts. A Probe is padded with `padding` zero bytes (capped so the
// datagram stays within 1,400 bytes); a Reach lists at most 16 endpoints.
void AppendProbe(std::string& out, const TxId& tx, const Key& node_key, std::size_t padding = 0);
void AppendReply(std::string& out, const TxId& tx, const netip::AddrPort& observed);
void AppendReach(std::string& out, std::span<const netip::AddrPort> endpoints);

}  // namespace kestramar::mesh::disco
