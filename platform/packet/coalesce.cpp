#include "platform/packet/coalesce.h"

#include <cstring>

#include "platform/packet/checksum.h"
#include "platform/packet/views.h"

namespace kestramar::packet {
namespace {

constexpr std::uint8_t kAck = TcpView::kAck, kPsh = TcpView::kPsh;

struct Shape {
  bool v6 = false;
  std::size_t ip_header = 0;
  std::size_t headers = 0;
  std::size_t payload = 0;
};

// A TCP packet that may join a run, its checksum checked.
std::optional<Shape> Parse(std::span<const std::uint8_t> p) {
  Shape s;
  if (p.size() >= 20 && p[0] == 0x45) {
    if (Load16(p.data() + 2) != p.size() || (Load16(p.data() + 6) & 0x3FFF) != 0 || p[9] != kProtoTcp) {
      return std::nullopt;
    }
    s.ip_header = 20;
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    if (std::size_t{Load16(p.data() + 4)} + 40 != p.size() || p[6] != kProtoTcp) return std::nullopt;
    s.v6 = true;
    s.ip_header = 40;
  } else {
    return std::nullopt;
  }
  if (p.size() < s.ip_header + 20) return std::nullopt;
  const std::uint8_t* tcp = p.data() + s.ip_header;
  const std::size_t tcp_header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (tcp_header < 20 || s.ip_header + tcp_header >= p.size()) return std::nullopt;
  if ((tcp[13] & ~(kAck | kPsh)) != 0 || !(tcp[13] & kAck)) return std::nullopt;
  s.headers = s.ip_header + tcp_header;
  s.payload = p.size() - s.headers;
  const auto tcp_len = static_cast<std::uint32_t>(p.size() - s.ip_header);
  if (Checksum(p.subspan(s.ip_header), PseudoHeaderSumOf(p, kProtoTcp, tcp_len)) != 0) return std::nullopt;
  return s;
}

bool Same(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to) {
  return std::memcmp(a + from, b + from, to - from) == 0;
}

}  // namespace

TcpCoalescer::TcpCoalescer() : buffer_(SegmentPool().Get(kSegmentBufferSize)) {}

TcpCoalescer::Offer TcpCoalescer::Add(std::span<const std::uint8_t> p) {
  auto s = Parse(p);
  if (!s) return Offer::kAlone;
  std::uint8_t* held = buffer_.data() + kHeadroom;
  const std::uint8_t* tcp = p.data() + s->ip_header;
  const std::uint32_t seq = Load32(tcp + 4);
  if (packets_ == 0) {
    std::memcpy(held, p.data(), p.size());
    size_ = p.size();
    packets_ = 1;
    ip_header_ = s->ip_header;
    headers_ = s->headers;
    gso_size_ = static_cast<std::uint16_t>(s->payload);
    next_seq_ = seq + static_cast<std::uint32_t>(s->payload);
    ended_ = (tcp[13] & kPsh) != 0;
    return Offer::kJoined;
  }
  if (ended_ || s->headers != headers_ || s->ip_header != ip_header_ || seq != next_seq_ ||
      s->payload > gso_size_ || size_ + s->payload > kMaxSegment) {
    return Offer::kTakeFirst;
  }
  // Every header field but the lengths, the identification, the checksums,
  // the sequence number and PSH.
  const bool ip_same =
      s->v6 ? Same(held, p.data(), 0, 4) && Same(held, p.data(), 6, 40)
            : Same(held, p.data(), 0, 2) && Same(held, p.data(), 6, 10) && Same(held, p.data(), 12, 20);
  const std::uint8_t* held_tcp = held + ip_header_;
  const std::size_t tcp_header = headers_ - ip_header_;
  const bool tcp_same = Same(held_tcp, tcp, 0, 4) && Same(held_tcp, tcp, 8, 13) &&
                        ((held_tcp[13] ^ tcp[13]) & ~kPsh) == 0 && Same(held_tcp, tcp, 14, 16) &&
                        Same(held_tcp, tcp, 18, tcp_header);
  if (!ip_same || !tcp_same) return Offer::kTakeFirst;
  std::memcpy(held + size_, p.data() + s->headers, s->payload);
  size_ += s->payload;
  ++packets_;
  next_seq_ += static_cast<std::uint32_t>(s->payload);
  if (tcp[13] & kPsh) held[ip_header_ + 13] |= kPsh;
  ended_ = (tcp[13] & kPsh) != 0 || s->payload < gso_size_;
  return Offer::kJoined;
}

std::optional<TcpCoalescer::Segment> TcpCoalescer::Take() {
  if (packets_ == 0) return std::nullopt;
  std::uint8_t* p = buffer_.data() + kHeadroom;
  Segment out{{p, size_}, {}};
  if (packets_ > 1) {
    const bool v6 = ip_header_ == 40;
    if (v6) {
      Store16(p + 4, static_cast<std::uint16_t>(size_ - 40));
    } else {
      Store16(p + 2, static_cast<std::uint16_t>(size_));
      Store16(p + 10, 0);
      Store16(p + 10, Checksum({p, 20}));
    }
    const auto tcp_len = static_cast<std::uint32_t>(size_ - ip_header_);
    Store16(p + ip_header_ + 16, PseudoHeaderSumOf({p, ip_header_}, kProtoTcp, tcp_len));
    out.offload = Offload{.gso = v6 ? Gso::kTcp6 : Gso::kTcp4,
                          .gso_size = gso_size_,
                          .header_len = static_cast<std::uint16_t>(headers_),
                          .partial_checksum = true,
                          .csum_start = static_cast<std::uint16_t>(ip_header_),
                          .csum_offset = 16};
  }
  packets_ = 0;
  size_ = 0;
  ended_ = false;
  return out;
}

}  // namespace kestramar::packet
