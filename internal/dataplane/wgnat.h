#pragma once
// Address and port translation for the networks behind a hosted WireGuard
// client (a router with IPv4 LANs), and the packet helpers that every
// hosted device's packets go through: the TCP MSS clamp and incremental
// checksum updates.
//
// The mesh knows such a client by one IPv4 address, the external address
// `ext`. Packets that LAN hosts send through the tunnel leave with `ext` as
// their source and a chosen external port (or echo identifier); replies
// are translated back. Only LAN hosts open mappings: an inbound packet
// without a live mapping is dropped. Every refusal is a silent drop (false).
//
// Pure code: every operation takes the current time as an argument and
// nothing reads a clock. One mutex per table guards its state; the packet
// helpers keep no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/clock.h"

namespace kestramar::dataplane {

using IPv4Bytes = std::array<std::uint8_t, 4>;

// A map key of fixed size: protocol, then two address and port pairs.
struct natKey {
  std::uint8_t proto = 0;
  IPv4Bytes ip1{};
  std::uint16_t port1 = 0;
  IPv4Bytes ip2{};
  std::uint16_t port2 = 0;
  // Field by field: the padding between the members is not compared.
  [[gnu::always_inline]] bool operator==(const natKey& o) const {
    return proto == o.proto && port1 == o.port1 && port2 == o.port2 && Word(ip1) == Word(o.ip1) &&
           Word(ip2) == Word(o.ip2);
  }
  // An address as one word in host order, for comparisons and hashing.
  [[gnu::always_inline]] static std::uint32_t Word(const IPv4Bytes& a) {
    std::uint32_t w;
    std::memcpy(&w, a.data(), 4);
    return w;
  }
};

// The hash of a key, keyed with a per-table random secret so that LAN hosts
// choosing addresses and ports cannot build long chains in the maps.
class natKeyHash {
 public:
  // The hash state after every part of a key but `port1`, so that a search
  // trying many ports for one flow hashes the rest of the key once.
  struct Prefix {
    std::uint64_t v[4];
  };

  natKeyHash();
  [[gnu::always_inline]] std::size_t operator()(const natKey& key) const noexcept { return finish(prefix(key), key); }
  // SipHash-1-3 of the key's 13 bytes: a keyed hash short enough for the
  // packet path (one compression round per word, three to finish). The
  // first word holds the protocol, `ip1` and three bytes of `ip2`; the
  // second the rest, `port1` included, so that the first word's state can
  // be kept. Inline: every packet hashes one key.
  [[gnu::always_inline]] Prefix prefix(const natKey& key) const noexcept {
    Prefix p{{k0_ ^ 0x736f6d6570736575ULL, k1_ ^ 0x646f72616e646f6dULL, k0_ ^ 0x6c7967656e657261ULL,
              k1_ ^ 0x7465646279746573ULL}};
    std::uint64_t ip2 = natKey::Word(key.ip2);
    Compress(p.v, std::uint64_t{key.proto} | std::uint64_t{natKey::Word(key.ip1)} << 8 | (ip2 & 0xFFFFFF) << 40);
    return p;
  }
  // The hash of `key`, whose parts but `port1` gave `p`.
  [[gnu::always_inline]] std::size_t finish(Prefix p, const natKey& key) const noexcept {
    Compress(p.v, (natKey::Word(key.ip2) >> 24) | std::uint64_t{key.port2} << 8 | std::uint64_t{key.port1} << 24 |
                      std::uint64_t{13} << 56);
    p.v[2] ^= 0xff;
    Round(p.v);
    Round(p.v);
    Round(p.v);
    return static_cast<std::size_t>(p.v[0] ^ p.v[1] ^ p.v[2] ^ p.v[3]);
  }

 private:
  [[gnu::always_inline]] static std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  [[gnu::always_inline]] static void Round(std::uint64_t (&v)[4]) {
    v[0] += v[1];
    v[1] = Rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = Rotl(v[0], 32);
    v[2] += v[3];
    v[3] = Rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = Rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = Rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = Rotl(v[2], 32);
  }
  [[gnu::always_inline]] static void Compress(std::uint64_t (&v)[4], std::uint64_t m) {
    v[3] ^= m;
    Round(v);
    v[0] ^= m;
  }

  // The secret, as SipHash's two key words.
  std::uint64_t k0_ = 0, k1_ = 0;
};

// One mapping.
struct natEntry {
  std::uint8_t proto = 0;  // 1 (ICMP echo), 6 (TCP) or 17 (UDP)
  IPv4Bytes lan{};
  std::uint16_t lanPort = 0;  // or the LAN host's echo identifier
  IPv4Bytes rem{};
  std::uint16_t remPort = 0;  // 0 for ICMP
  std::uint16_t extPort = 0;  // or the external echo identifier
  bool replied = false;
  bool closing = false;
  std::int64_t expires = 0;  // ns since the Unix epoch; live while now is before it

  natKey outKey() const { return {proto, lan, lanPort, rem, remPort}; }
  natKey inKey() const { return {proto, {}, extPort, rem, remPort}; }
  // Sets the expiry from the time-out of the entry's current state.
  void touch(std::int64_t now);
  // Applies a TCP flag byte: FIN or RST closes; a SYN without ACK on a
  // closing mapping makes it fresh again.
  void tcpFlags(std::uint8_t flags);
  [[gnu::always_inline]] bool live(std::int64_t now) const { return now < expires; }
};

// Which way an ICMP error travels.
enum class natDirection { kOutward, kInward };

// A fixed-capacity open-addressing map from keys to entry slots: room for
// every mapping a table may hold is made once, so a lookup touches one
// contiguous array and nothing is allocated afterwards. Linear probing,
// with deletion by backward shift (no tombstones).
class natIndex {
 public:
  using Slot = std::uint16_t;
  static constexpr Slot kNone = 0xFFFF;

  explicit natIndex(std::size_t capacity);  // a power of two, above the most entries held
  [[gnu::always_inline]] Slot find(const natKey& key) const { return find(key, hash_(key)); }
  // The same with the key's hash already made by hasher().
  [[gnu::always_inline]] Slot find(const natKey& key, std::size_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Bucket& b = buckets_[i];
      if (b.slot == kNone) return kNone;
      if (b.key == key) return b.slot;
    }
  }
  const natKeyHash& hasher() const { return hash_; }
  void insert(const natKey& key, Slot slot);  // the key must not be present
  void erase(const natKey& key);
  std::size_t size() const { return size_; }

 private:
  struct Bucket {
    natKey key;
    Slot slot = kNone;
  };
  std::size_t home(const natKey& key) const { return hash_(key) & mask_; }

  natKeyHash hash_;
  std::vector<Bucket> buckets_;
  std::size_t mask_;
  std::size_t size_ = 0;
};

class lanNAT {
 public:
  static constexpr std::size_t kMaxMappings = 8192;
  static constexpr std::uint16_t kFirstCursorPort = 1024;
  static constexpr std::size_t kPortCandidates = 65536 - kFirstCursorPort;  // 64,512

  explicit lanNAT(IPv4Bytes ext);
  lanNAT(const lanNAT&) = delete;
  lanNAT& operator=(const lanNAT&) = delete;

  // Translates a packet from the client in place; false: drop it.
  // (Both flattened: a packet of an existing mapping makes no call but the
  // lock's.)
  [[gnu::flatten]] bool outbound(std::span<std::uint8_t> pkt, base::TimePoint now);
  // Translates a packet for the client in place; false: drop it.
  [[gnu::flatten]] bool inbound(std::span<std::uint8_t> pkt, base::TimePoint now);
  // Removes the expired mappings.
  void sweep(base::TimePoint now);

  const IPv4Bytes& ext() const { return ext_; }
  // The number of mappings, and whether both maps hold exactly the same
  // entries (for tests and the fuzzer).
  std::size_t size() const;
  bool consistent() const;
  // Places the port cursor (tests reach the wrap-around with it).
  void setCursorForTest(std::uint16_t cursor);

 private:
  using Slot = natIndex::Slot;  // index into entries_

  void sweepLocked(std::int64_t now);
  natEntry* mapping(std::uint8_t proto, const IPv4Bytes& lan, std::uint16_t lanPort, const IPv4Bytes& rem,
                    std::uint16_t remPort, std::int64_t now);
  // The part of mapping() that makes a new one (out of line: the packets
  // of existing mappings only look up).
  [[gnu::noinline]] natEntry* newMapping(const natKey& out_key, std::int64_t now);
  bool portFree(std::int64_t now, const natKey& key, std::size_t hash);
  bool searchPort(std::int64_t now, natKey& in_key, const natKeyHash::Prefix& prefix);
  void drop(Slot slot);
  [[gnu::noinline]] bool icmpError(std::span<std::uint8_t> pkt, std::size_t hl, natDirection dir, std::int64_t now);
  natEntry* liveIn(const natKey& key, std::int64_t now);

  const IPv4Bytes ext_;
  const std::size_t max_ = kMaxMappings;
  mutable std::mutex mu_;
  // The entries live in a fixed pool; both maps index into it.
  std::vector<natEntry> entries_;
  std::vector<bool> used_;
  std::vector<Slot> free_;
  natIndex out_;  // by the LAN-side key
  natIndex in_;   // by the outside key
  std::uint16_t cursor_ = kFirstCursorPort;
  std::int64_t lastSweep_ = 0;
  // A port search's scratch: bit p is set when external port p is taken
  // towards the remote searched for.
  std::vector<std::uint64_t> taken_;
};

// A table for the client with external address `ext`.
std::unique_ptr<lanNAT> newLANNAT(IPv4Bytes ext);

// ---- Packet helpers (no table, no state) ----

// The header length of a translatable IPv4 packet: at least 20 bytes,
// version 4, a header that fits, no fragment, and a total length equal to
// the packet's length. None: not translated.
std::optional<std::size_t> ipv4Header(std::span<const std::uint8_t> pkt);

enum class natSide { kSource, kDestination };

// Replaces the source or destination address and port (the echo identifier
// for ICMP) of a packet whose transport part starts at `hl`, updating the
// IP and transport checksums incrementally.
void rewriteL4(std::span<std::uint8_t> pkt, std::size_t hl, std::uint8_t proto, natSide side, std::uint16_t port,
               const IPv4Bytes& addr);
// The same inside the packet quoted by an ICMP error, starting at `inner`.
void rewriteInner(std::span<std::uint8_t> pkt, std::size_t inner, std::uint8_t proto, natSide side,
                  std::uint16_t port, const IPv4Bytes& addr);
// Writes an IPv4 address at `offset` and updates the IP header checksum.
void setAddr(std::span<std::uint8_t> pkt, std::size_t offset, const IPv4Bytes& addr);
// Lowers the MSS option of a TCP SYN or SYN-ACK to 1240 (IPv4) or 1220
// (IPv6). Never drops: what it cannot parse, it leaves unchanged.
void clampMSS(std::span<std::uint8_t> pkt);

inline constexpr std::uint16_t kClampMSS4 = 1240;
inline constexpr std::uint16_t kClampMSS6 = 1220;

// A 16-bit one's-complement checksum after a 16-bit or 32-bit word of the
// summed data changed (RFC 1624).
std::uint16_t csumUpdate(std::uint16_t check, std::uint16_t from, std::uint16_t to);
std::uint16_t csumUpdate(std::uint16_t check, std::uint32_t from, std::uint32_t to);
// The folded one's-complement sum of a byte range (RFC 1071).
std::uint16_t onesSum(std::span<const std::uint8_t> data);

}  // namespace kestramar::dataplane
