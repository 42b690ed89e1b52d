#include "internal/dataplane/wgnat.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/base/big_endian.h"
#include "platform/packet/checksum.h"

namespace kestramar::dataplane {
namespace {

constexpr std::uint8_t kProtoICMP = 1;
constexpr std::uint8_t kProtoTCP = 6;
constexpr std::uint8_t kProtoUDP = 17;

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kDestUnreachable = 3;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;
constexpr std::uint8_t kParamProblem = 12;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kTcpTransitory = 120 * kSecond;
constexpr std::int64_t kTcpEstablished = 1800 * kSecond;
constexpr std::int64_t kUdpReplied = 180 * kSecond;
constexpr std::int64_t kUdpUnreplied = 30 * kSecond;
constexpr std::int64_t kIcmpEcho = 30 * kSecond;
constexpr std::int64_t kForcedSweepGap = kSecond;

// Destination unreachable, time exceeded and parameter problem: the errors
// that quote the packet they are about.
bool IsIcmpError(std::uint8_t type) {
  return type == kDestUnreachable || type == kTimeExceeded || type == kParamProblem;
}

std::int64_t Nanos(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::uint32_t Value32(const IPv4Bytes& a) { return base::Load32(a.data()); }
IPv4Bytes LoadAddr(std::span<const std::uint8_t> p, std::size_t at) {
  return {p[at], p[at + 1], p[at + 2], p[at + 3]};
}

// The transport ports a translation rewrites: TCP and UDP carry source and
// destination ports in their first four bytes, an ICMP echo its identifier
// at byte 4.
std::size_t PortOffset(std::uint8_t proto, natSide side) {
  if (proto == kProtoICMP) return 4;
  return side == natSide::kSource ? 0 : 2;
}

// The header length of a translatable IPv4 packet (see ipv4Header), or 0.
// Inline: the first check of every packet.
[[gnu::always_inline]] inline std::size_t HeaderLength(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return 0;
  const std::size_t hl = std::size_t{pkt[0] & 0x0Fu} * 4;
  if (hl < 20 || hl > pkt.size()) return 0;
  if ((base::Load16(pkt.data() + 6) & 0x3FFF) != 0) return 0;
  if (base::Load16(pkt.data() + 2) != pkt.size()) return 0;
  return hl;
}

// What rewriting an address and port does to the checksums of the packet
// whose IP header is at `ip` and transport part at `l4` (`l4_len` bytes
// of it present). A quoted packet (`quoted`) keeps a UDP checksum that
// comes out as 0 and updates its TCP checksum only when the quote reaches
// it.
[[gnu::always_inline]] inline void Rewrite(std::span<std::uint8_t> pkt, std::size_t ip, std::size_t l4, std::size_t l4_len,
             std::uint8_t proto, natSide side, std::uint16_t port, const IPv4Bytes& addr, bool quoted) {
  const std::size_t addr_at = ip + (side == natSide::kSource ? 12 : 16);
  const std::uint32_t old_addr = base::Load32(pkt.data() + addr_at);
  const std::uint32_t new_addr = Value32(addr);
  const std::size_t port_at = l4 + PortOffset(proto, side);
  const std::uint16_t old_port = base::Load16(pkt.data() + port_at);
  std::memcpy(pkt.data() + addr_at, addr.data(), 4);
  base::Store16(pkt.data() + port_at, port);
  base::Store16(pkt.data() + ip + 10, csumUpdate(base::Load16(pkt.data() + ip + 10), old_addr, new_addr));
  switch (proto) {
    case kProtoICMP:
      base::Store16(pkt.data() + l4 + 2, csumUpdate(base::Load16(pkt.data() + l4 + 2), old_port, port));
      break;
    case kProtoTCP: {
      if (quoted && l4_len < 18) break;
      std::uint16_t c = csumUpdate(base::Load16(pkt.data() + l4 + 16), old_addr, new_addr);
      base::Store16(pkt.data() + l4 + 16, csumUpdate(c, old_port, port));
      break;
    }
    case kProtoUDP: {
      const std::uint16_t check = base::Load16(pkt.data() + l4 + 6);
      if (check == 0) break;  // the sender sent no checksum
      std::uint16_t c = csumUpdate(csumUpdate(check, old_addr, new_addr), old_port, port);
      base::Store16(pkt.data() + l4 + 6, quoted ? c : packet::UdpWireChecksum(c));
      break;
    }
    default:
      break;
  }
}

}  // namespace

// ---- natKeyHash ----

natKeyHash::natKeyHash() {
  std::uint8_t secret[16];
  randombytes_buf(secret, sizeof secret);
  std::memcpy(&k0_, secret, 8);
  std::memcpy(&k1_, secret + 8, 8);
  sodium_memzero(secret, sizeof secret);
}

// ---- natEntry ----

void natEntry::touch(std::int64_t now) {
  std::int64_t timeout = kIcmpEcho;
  if (proto == kProtoTCP) {
    timeout = (closing || !replied) ? kTcpTransitory : kTcpEstablished;
  } else if (proto == kProtoUDP) {
    timeout = replied ? kUdpReplied : kUdpUnreplied;
  }
  expires = now + timeout;
}

void natEntry::tcpFlags(std::uint8_t flags) {
  if (flags & 0x05) {  // FIN or RST
    closing = true;
  } else if ((flags & 0x02) && !(flags & 0x10) && closing) {  // a new SYN on a closing mapping
    replied = false;
    closing = false;
  }
}

// ---- natIndex ----

natIndex::natIndex(std::size_t capacity) : buckets_(capacity), mask_(capacity - 1) {}

void natIndex::insert(const natKey& key, Slot slot) {
  std::size_t i = home(key);
  while (buckets_[i].slot != kNone) i = (i + 1) & mask_;
  buckets_[i] = {key, slot};
  ++size_;
}

void natIndex::erase(const natKey& key) {
  std::size_t i = home(key);
  for (;; i = (i + 1) & mask_) {
    if (buckets_[i].slot == kNone) return;
    if (buckets_[i].key == key) break;
  }
  // Backward shift: every later member of the run that may sit at the gap
  // (its home is not cyclically inside (gap, its position]) moves into it.
  std::size_t gap = i;
  for (std::size_t j = (gap + 1) & mask_; buckets_[j].slot != kNone; j = (j + 1) & mask_) {
    const std::size_t h = home(buckets_[j].key);
    const bool stays = gap <= j ? (gap < h && h <= j) : (gap < h || h <= j);
    if (stays) continue;
    buckets_[gap] = buckets_[j];
    gap = j;
  }
  buckets_[gap].slot = kNone;
  --size_;
}

// ---- lanNAT ----

lanNAT::lanNAT(IPv4Bytes ext)
    : ext_(ext),
      entries_(kMaxMappings),
      used_(kMaxMappings),
      out_(2 * kMaxMappings),
      in_(2 * kMaxMappings),
      taken_(65536 / 64) {
  free_.reserve(kMaxMappings);
  for (std::size_t i = kMaxMappings; i-- > 0;) free_.push_back(static_cast<Slot>(i));
}

std::unique_ptr<lanNAT> newLANNAT(IPv4Bytes ext) { return std::make_unique<lanNAT>(ext); }

std::size_t lanNAT::size() const {
  std::lock_guard lock(mu_);
  return out_.size();
}

bool lanNAT::consistent() const {
  std::lock_guard lock(mu_);
  if (out_.size() != in_.size() || out_.size() + free_.size() != max_) return false;
  std::size_t used = 0;
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    if (!used_[slot]) continue;
    ++used;
    const natEntry& e = entries_[slot];
    if (out_.find(e.outKey()) != slot || in_.find(e.inKey()) != slot) return false;
  }
  return used == out_.size();
}

void lanNAT::setCursorForTest(std::uint16_t cursor) {
  std::lock_guard lock(mu_);
  cursor_ = cursor;
}

void lanNAT::sweep(base::TimePoint now) {
  std::lock_guard lock(mu_);
  sweepLocked(Nanos(now));
}

void lanNAT::sweepLocked(std::int64_t now) {
  lastSweep_ = now;
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    if (used_[slot] && !entries_[slot].live(now)) drop(static_cast<Slot>(slot));
  }
}

void lanNAT::drop(Slot slot) {
  const natEntry& e = entries_[slot];
  if (out_.find(e.outKey()) == slot) out_.erase(e.outKey());
  if (in_.find(e.inKey()) == slot) in_.erase(e.inKey());
  if (used_[slot]) {
    used_[slot] = false;
    free_.push_back(slot);
  }
}

bool lanNAT::portFree(std::int64_t now, const natKey& key, std::size_t hash) {
  const Slot holder = in_.find(key, hash);
  if (holder == natIndex::kNone) return true;
  if (entries_[holder].live(now)) return false;
  drop(holder);
  return true;
}

namespace {

std::uint16_t PortAfter(std::uint16_t port) {
  return port == 65535 ? lanNAT::kFirstCursorPort : static_cast<std::uint16_t>(port + 1);
}

// The first port in [from, to) whose bit in `taken` is clear, or 0.
std::uint32_t FirstClear(const std::uint64_t* taken, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t w = from / 64; w * 64 < to; ++w) {
    std::uint64_t free = ~taken[w];
    if (w == from / 64) free &= ~std::uint64_t{0} << (from % 64);
    if (free == 0) continue;
    const std::uint32_t port = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(free));
    return port < to ? port : 0;
  }
  return 0;
}

}  // namespace

// Tries the ports from the cursor on until one is free towards the key's
// remote. The first few candidates are looked up one by one; a search
// that gets past them (a remote most of whose ports are taken) marks the
// taken ports in one pass over the entries and reads the first clear bit
// from the cursor on, so that its cost does not grow with the ports it
// passes.
bool lanNAT::searchPort(std::int64_t now, natKey& in_key, const natKeyHash::Prefix& prefix) {
  constexpr std::size_t kLookedUp = 32;
  const natKeyHash& hasher = in_.hasher();
  for (std::size_t tries = 0; tries < kLookedUp; ++tries) {
    in_key.port1 = cursor_;
    cursor_ = PortAfter(cursor_);
    if (portFree(now, in_key, hasher.finish(prefix, in_key))) return true;
  }
  std::fill(taken_.begin(), taken_.end(), 0);
  const std::uint32_t rem = natKey::Word(in_key.ip2);
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    const natEntry& e = entries_[slot];
    if (!used_[slot] || e.proto != in_key.proto || e.remPort != in_key.port2 || natKey::Word(e.rem) != rem ||
        !e.live(now)) {
      continue;
    }
    taken_[e.extPort / 64] |= std::uint64_t{1} << (e.extPort % 64);
  }
  // The candidates in the cursor's order: from it to the end, then from
  // the first cursor port up to it.
  std::uint32_t port = FirstClear(taken_.data(), cursor_, 65536);
  if (port == 0) port = FirstClear(taken_.data(), kFirstCursorPort, cursor_);
  if (port == 0) return false;
  in_key.port1 = static_cast<std::uint16_t>(port);
  cursor_ = PortAfter(in_key.port1);
  // An expired holder of the port gives it up.
  return portFree(now, in_key, hasher.finish(prefix, in_key));
}

natEntry* lanNAT::mapping(std::uint8_t proto, const IPv4Bytes& lan, std::uint16_t lanPort,
                          const IPv4Bytes& rem, std::uint16_t remPort, std::int64_t now) {
  const natKey out_key{proto, lan, lanPort, rem, remPort};
  if (const Slot slot = out_.find(out_key); slot != natIndex::kNone) {
    if (entries_[slot].live(now)) return &entries_[slot];
    drop(slot);
  }
  return newMapping(out_key, now);
}

natEntry* lanNAT::newMapping(const natKey& out_key, std::int64_t now) {
  if (out_.size() >= max_) {
    if (now - lastSweep_ < kForcedSweepGap) return nullptr;
    sweepLocked(now);
    if (out_.size() >= max_) return nullptr;
  }
  // The LAN port if it is free towards this remote, else the next free one
  // from the cursor; every candidate differs from the others in its port
  // alone.
  natKey in_key{out_key.proto, {}, out_key.port1, out_key.ip2, out_key.port2};
  const natKeyHash& hasher = in_.hasher();
  const natKeyHash::Prefix prefix = hasher.prefix(in_key);
  const bool found = portFree(now, in_key, hasher.finish(prefix, in_key)) || searchPort(now, in_key, prefix);
  if (!found || free_.empty()) return nullptr;
  const Slot slot = free_.back();
  free_.pop_back();
  used_[slot] = true;
  natEntry& e = entries_[slot];
  e = natEntry{.proto = out_key.proto,
               .lan = out_key.ip1,
               .lanPort = out_key.port1,
               .rem = out_key.ip2,
               .remPort = out_key.port2,
               .extPort = in_key.port1};
  out_.insert(out_key, slot);
  in_.insert(in_key, slot);
  return &e;
}

natEntry* lanNAT::liveIn(const natKey& key, std::int64_t now) {
  const Slot slot = in_.find(key);
  if (slot == natIndex::kNone || !entries_[slot].live(now)) return nullptr;
  return &entries_[slot];
}

bool lanNAT::outbound(std::span<std::uint8_t> pkt, base::TimePoint when) {
  const std::size_t l4 = HeaderLength(pkt);
  if (l4 == 0) return false;
  const std::int64_t now = Nanos(when);
  const IPv4Bytes src = LoadAddr(pkt, 12);
  const IPv4Bytes dst = LoadAddr(pkt, 16);
  const std::uint8_t proto = pkt[9];
  const std::size_t l4_len = pkt.size() - l4;
  std::lock_guard lock(mu_);
  switch (proto) {
    case kProtoICMP: {
      if (l4_len < 8) return false;
      const std::uint8_t type = pkt[l4];
      if (IsIcmpError(type)) {
        return icmpError(pkt, l4, natDirection::kOutward, now);
      }
      if (type != kEchoRequest) return false;
      natEntry* e = mapping(kProtoICMP, src, base::Load16(pkt.data() + l4 + 4), dst, 0, now);
      if (!e) return false;
      e->touch(now);
      Rewrite(pkt, 0, l4, l4_len, proto, natSide::kSource, e->extPort, ext_, false);
      return true;
    }
    case kProtoTCP:
    case kProtoUDP: {
      if (l4_len < (proto == kProtoTCP ? 20u : 8u)) return false;
      natEntry* e =
          mapping(proto, src, base::Load16(pkt.data() + l4), dst, base::Load16(pkt.data() + l4 + 2), now);
      if (!e) return false;
      if (proto == kProtoTCP) e->tcpFlags(pkt[l4 + 13]);
      e->touch(now);
      Rewrite(pkt, 0, l4, l4_len, proto, natSide::kSource, e->extPort, ext_, false);
      return true;
    }
    default:
      return false;
  }
}

bool lanNAT::inbound(std::span<std::uint8_t> pkt, base::TimePoint when) {
  const std::size_t l4 = HeaderLength(pkt);
  if (l4 == 0) return false;
  if (LoadAddr(pkt, 16) != ext_) return false;
  const std::int64_t now = Nanos(when);
  const IPv4Bytes src = LoadAddr(pkt, 12);
  const std::uint8_t proto = pkt[9];
  const std::size_t l4_len = pkt.size() - l4;
  std::lock_guard lock(mu_);
  switch (proto) {
    case kProtoICMP: {
      if (l4_len < 8) return false;
      const std::uint8_t type = pkt[l4];
      if (IsIcmpError(type)) {
        return icmpError(pkt, l4, natDirection::kInward, now);
      }
      if (type != kEchoReply) return false;
      natEntry* e = liveIn({kProtoICMP, {}, base::Load16(pkt.data() + l4 + 4), src, 0}, now);
      if (!e) return false;
      e->replied = true;
      e->touch(now);
      Rewrite(pkt, 0, l4, l4_len, proto, natSide::kDestination, e->lanPort, e->lan, false);
      return true;
    }
    case kProtoTCP:
    case kProtoUDP: {
      if (l4_len < (proto == kProtoTCP ? 20u : 8u)) return false;
      natEntry* e =
          liveIn({proto, {}, base::Load16(pkt.data() + l4 + 2), src, base::Load16(pkt.data() + l4)}, now);
      if (!e) return false;
      e->replied = true;
      if (proto == kProtoTCP) e->tcpFlags(pkt[l4 + 13]);
      e->touch(now);
      Rewrite(pkt, 0, l4, l4_len, proto, natSide::kDestination, e->lanPort, e->lan, false);
      return true;
    }
    default:
      return false;
  }
}

bool lanNAT::icmpError(std::span<std::uint8_t> pkt, std::size_t icmp, natDirection dir, std::int64_t now) {
  // The quoted packet: IPv4, a whole header, not a fragment, and at least
  // 8 bytes of its transport part.
  const std::size_t inner = icmp + 8;
  if (pkt.size() < inner + 20 || (pkt[inner] >> 4) != 4) return false;
  const std::size_t inner_hl = std::size_t{pkt[inner] & 0x0Fu} * 4;
  if (inner_hl < 20 || pkt.size() < inner + inner_hl + 8) return false;
  if ((base::Load16(pkt.data() + inner + 6) & 0x3FFF) != 0) return false;
  const std::uint8_t proto = pkt[inner + 9];
  const std::size_t l4 = inner + inner_hl;
  if (proto != kProtoICMP && proto != kProtoTCP && proto != kProtoUDP) return false;
  if (proto == kProtoICMP && pkt[l4] != kEchoRequest) return false;
  const IPv4Bytes qsrc = LoadAddr(pkt, inner + 12);
  const IPv4Bytes qdst = LoadAddr(pkt, inner + 16);
  const std::uint16_t first = base::Load16(pkt.data() + l4 + (proto == kProtoICMP ? 4 : 0));
  const std::uint16_t second = proto == kProtoICMP ? 0 : base::Load16(pkt.data() + l4 + 2);

  const natEntry* e = nullptr;
  if (dir == natDirection::kOutward) {
    if (proto == kProtoICMP) return false;
    const Slot slot = out_.find({proto, qdst, second, qsrc, first});
    if (slot != natIndex::kNone) e = &entries_[slot];
  } else {
    if (qsrc != ext_) return false;
    const Slot slot = in_.find({proto, {}, first, qdst, second});
    if (slot != natIndex::kNone) e = &entries_[slot];
  }
  if (!e || !e->live(now)) return false;

  if (dir == natDirection::kOutward) {
    rewriteInner(pkt, inner, proto, natSide::kDestination, e->extPort, ext_);
    setAddr(pkt, 12, ext_);
  } else {
    rewriteInner(pkt, inner, proto, natSide::kSource, e->lanPort, e->lan);
    setAddr(pkt, 16, e->lan);
  }
  base::Store16(pkt.data() + icmp + 2, 0);
  base::Store16(pkt.data() + icmp + 2, static_cast<std::uint16_t>(~onesSum(pkt.subspan(icmp))));
  return true;
}

// ---- Packet helpers ----

std::optional<std::size_t> ipv4Header(std::span<const std::uint8_t> pkt) {
  const std::size_t hl = HeaderLength(pkt);
  if (hl == 0) return std::nullopt;
  return hl;
}

void rewriteL4(std::span<std::uint8_t> pkt, std::size_t hl, std::uint8_t proto, natSide side,
               std::uint16_t port, const IPv4Bytes& addr) {
  Rewrite(pkt, 0, hl, pkt.size() - hl, proto, side, port, addr, false);
}

void rewriteInner(std::span<std::uint8_t> pkt, std::size_t inner, std::uint8_t proto, natSide side,
                  std::uint16_t port, const IPv4Bytes& addr) {
  const std::size_t inner_hl = std::size_t{pkt[inner] & 0x0Fu} * 4;
  const std::size_t l4 = inner + inner_hl;
  Rewrite(pkt, inner, l4, pkt.size() - l4, proto, side, port, addr, true);
}

void setAddr(std::span<std::uint8_t> pkt, std::size_t offset, const IPv4Bytes& addr) {
  const std::uint32_t old_addr = base::Load32(pkt.data() + offset);
  std::memcpy(pkt.data() + offset, addr.data(), 4);
  base::Store16(pkt.data() + 10, csumUpdate(base::Load16(pkt.data() + 10), old_addr, Value32(addr)));
}

void clampMSS(std::span<std::uint8_t> pkt) {
  if (pkt.size() < 40) return;
  std::size_t tcp_at = 0;
  std::uint16_t limit = 0;
  const int version = pkt[0] >> 4;
  if (version == 4 && pkt[9] == kProtoTCP) {
    const std::size_t hl = std::size_t{pkt[0] & 0x0Fu} * 4;
    if (hl < 20 || hl > pkt.size() || (base::Load16(pkt.data() + 6) & 0x1FFF) != 0) return;
    tcp_at = hl;
    limit = kClampMSS4;
  } else if (version == 6 && pkt.size() >= 60 && pkt[6] == kProtoTCP) {
    tcp_at = 40;
    limit = kClampMSS6;
  } else {
    return;
  }
  const auto tcp = pkt.subspan(tcp_at);
  if (tcp.size() < 20 || !(tcp[13] & 0x02)) return;
  const std::size_t doff = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (doff <= 20 || doff > tcp.size()) return;

  std::size_t mss_at = 0;  // offset of the MSS value in the TCP header
  for (std::size_t i = 20; i < doff;) {
    const std::uint8_t kind = tcp[i];
    if (kind == 0) return;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff) return;
    const std::size_t len = tcp[i + 1];
    if (len < 2 || i + len > doff) return;
    if (kind == 2 && len == 4) {
      mss_at = i + 2;
      break;
    }
    i += len;
  }
  if (mss_at == 0 || base::Load16(tcp.data() + mss_at) <= limit) return;

  // The checksum covers 16-bit words at even offsets of the TCP header: the
  // value lies in one of them, or across two when it starts at an odd
  // offset (an option never ends at the data offset then, as that is even).
  const std::size_t first_word = mss_at & ~std::size_t{1};
  const std::size_t words = (mss_at & 1) ? 2 : 1;
  std::uint16_t before[2] = {base::Load16(tcp.data() + first_word),
                             words == 2 ? base::Load16(tcp.data() + first_word + 2) : std::uint16_t{0}};
  base::Store16(tcp.data() + mss_at, limit);
  std::uint16_t check = base::Load16(tcp.data() + 16);
  for (std::size_t w = 0; w < words; ++w)
    check = csumUpdate(check, before[w], base::Load16(tcp.data() + first_word + 2 * w));
  base::Store16(tcp.data() + 16, check);
}

std::uint16_t csumUpdate(std::uint16_t check, std::uint16_t from, std::uint16_t to) {
  return packet::Update16(check, from, to);
}

std::uint16_t csumUpdate(std::uint16_t check, std::uint32_t from, std::uint32_t to) {
  return packet::Update32(check, from, to);
}

std::uint16_t onesSum(std::span<const std::uint8_t> data) { return packet::Sum(data); }

}  // namespace kestramar::dataplane
