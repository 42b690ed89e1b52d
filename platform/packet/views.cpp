#include "platform/packet/views.h"

#include "platform/packet/checksum.h"

namespace kestramar::packet {
namespace {

void StoreAddr(std::uint8_t* p, const netip::Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    for (std::size_t i = 0; i < 4; ++i) p[i] = b[i];
    return;
  }
  const auto& b = a.As16();
  for (std::size_t i = 0; i < 16; ++i) p[i] = b[i];
}

// Fixes the checksum of the TCP, UDP or ICMPv6 header in `transport` for a
// changed pseudo-header address. A header too short to hold its checksum
// field is left alone.
void UpdateTransport(std::uint8_t protocol, Bytes transport, bool v6, const netip::Addr& from,
                     const netip::Addr& to) {
  if (protocol == kProtoTcp && transport.size() >= 18) {
    Store16(transport.data() + 16, UpdateAddr(Load16(transport.data() + 16), from, to));
  } else if (protocol == kProtoUdp && transport.size() >= 8) {
    const std::uint16_t field = Load16(transport.data() + 6);
    if (field == 0 && !v6) return;  // no checksum over IPv4
    Store16(transport.data() + 6, UdpWireChecksum(UpdateAddr(field, from, to)));
  } else if (protocol == kProtoIcmp6 && v6 && transport.size() >= 4) {
    Store16(transport.data() + 2, UpdateAddr(Load16(transport.data() + 2), from, to));
  }
}

bool IsExtensionHeader(std::uint8_t h) { return h == 0 || h == 43 || h == 44 || h == 60 || h == 51; }

}  // namespace

std::optional<Ipv4View> Ipv4View::Parse(Bytes packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  const std::size_t hl = std::size_t{packet[0] & 0x0Fu} * 4;
  if (hl < 20 || hl > packet.size()) return std::nullopt;
  const std::size_t total = Load16(packet.data() + 2);
  if (total < hl || total > packet.size()) return std::nullopt;
  return Ipv4View(packet, hl);
}

bool Ipv4View::ChecksumValid() const { return Checksum(p_.first(header_len_)) == 0; }

void Ipv4View::FillChecksum() {
  Store16(p_.data() + 10, 0);
  Store16(p_.data() + 10, Checksum(p_.first(header_len_)));
}

void Ipv4View::SetTtl(std::uint8_t ttl) {
  const std::uint16_t from = Load16(p_.data() + 8);
  p_[8] = ttl;
  Store16(p_.data() + 10, Update16(HeaderChecksum(), from, Load16(p_.data() + 8)));
}

bool Ipv4View::SetAddr(std::size_t at, const netip::Addr& a) {
  if (!a.Is4()) return false;
  const netip::Addr from = netip::Addr::V4(p_[at], p_[at + 1], p_[at + 2], p_[at + 3]);
  StoreAddr(p_.data() + at, a);
  Store16(p_.data() + 10, UpdateAddr(HeaderChecksum(), from, a));
  if (FragmentOffset() == 0) UpdateTransport(Protocol(), Payload(), false, from, a);
  return true;
}

std::optional<Ipv6View> Ipv6View::Parse(Bytes packet) {
  if (packet.size() < 40 || (packet[0] >> 4) != 6) return std::nullopt;
  Ipv6View v(packet);
  const std::size_t end = 40 + std::size_t{v.PayloadLength()};
  if (end > packet.size()) return std::nullopt;
  std::uint8_t next = v.NextHeader();
  std::size_t at = 40;
  while (IsExtensionHeader(next)) {
    if (v.extension_headers_ == kMaxExtensionHeaders || at + 8 > end) return std::nullopt;
    const std::uint8_t* h = packet.data() + at;
    std::size_t len = 8;
    if (next == 44) {
      v.fragment_ = Fragment{static_cast<std::uint16_t>(Load16(h + 2) >> 3), (h[3] & 1) != 0, Load32(h + 4)};
    } else if (next == 51) {
      len = (std::size_t{h[1]} + 2) * 4;
    } else {
      len = (std::size_t{h[1]} + 1) * 8;
    }
    if (at + len > end) return std::nullopt;
    next = h[0];
    at += len;
    ++v.extension_headers_;
  }
  v.protocol_ = next;
  v.transport_offset_ = at;
  return v;
}

netip::Addr Ipv6View::Src() const { return netip::Addr::FromBytes({reinterpret_cast<const char*>(p_.data() + 8), 16}); }
netip::Addr Ipv6View::Dst() const { return netip::Addr::FromBytes({reinterpret_cast<const char*>(p_.data() + 24), 16}); }

bool Ipv6View::SetAddr(std::size_t at, const netip::Addr& a) {
  if (!a.Is6()) return false;
  const netip::Addr from = at == 8 ? Src() : Dst();
  StoreAddr(p_.data() + at, a);
  if (FragmentOffset() == 0) UpdateTransport(protocol_, Transport(), true, from, a);
  return true;
}

std::optional<UdpView> UdpView::Parse(Bytes segment, bool v6) {
  if (segment.size() < 8) return std::nullopt;
  const std::size_t len = Load16(segment.data() + 4);
  if (len < 8 || len > segment.size()) return std::nullopt;
  return UdpView(segment, v6);
}

bool UdpView::ChecksumValid(std::uint16_t pseudo_sum) const {
  return UdpChecksumValid(v6_, p_.first(Length()), pseudo_sum);
}

void UdpView::FillChecksum(std::uint16_t pseudo_sum) {
  Store16(p_.data() + 6, 0);
  Store16(p_.data() + 6, UdpWireChecksum(Checksum(p_.first(Length()), pseudo_sum)));
}

void UdpView::StoreUpdated(std::uint16_t check) {
  if (ChecksumField() == 0 && !v6_) return;
  Store16(p_.data() + 6, UdpWireChecksum(check));
}

void UdpView::SetPort(std::size_t at, std::uint16_t port) {
  const std::uint16_t from = Load16(p_.data() + at);
  Store16(p_.data() + at, port);
  StoreUpdated(Update16(ChecksumField(), from, port));
}

void UdpView::UpdateForAddr(const netip::Addr& from, const netip::Addr& to) {
  StoreUpdated(UpdateAddr(ChecksumField(), from, to));
}

std::optional<TcpView> TcpView::Parse(Bytes segment) {
  if (segment.size() < 20) return std::nullopt;
  const std::size_t hl = static_cast<std::size_t>(segment[12] >> 4) * 4;
  if (hl < 20 || hl > segment.size()) return std::nullopt;
  std::size_t at = 20;
  while (at < hl) {
    const std::uint8_t kind = segment[at];
    if (kind == 0) break;  // end of the option list
    if (kind == 1) {
      ++at;
      continue;
    }
    if (at + 2 > hl) return std::nullopt;
    const std::size_t len = segment[at + 1];
    if (len < 2 || at + len > hl) return std::nullopt;
    at += len;
  }
  return TcpView(segment);
}

std::optional<std::size_t> TcpView::MssAt() const {
  const std::size_t hl = HeaderLen();
  std::size_t at = 20;
  while (at < hl && p_[at] != 0) {
    if (p_[at] == 1) {
      ++at;
      continue;
    }
    if (p_[at] == 2 && p_[at + 1] == 4) return at + 2;
    at += p_[at + 1];
  }
  return std::nullopt;
}

std::optional<std::uint16_t> TcpView::Mss() const {
  if (auto at = MssAt()) return Load16(p_.data() + *at);
  return std::nullopt;
}

bool TcpView::ClampMss(std::uint16_t mss) {
  const auto at = MssAt();
  if (!at) return false;
  if (Load16(p_.data() + *at) > mss) SetWord(*at, mss);
  return true;
}

void TcpView::SetWord(std::size_t at, std::uint16_t v) {
  const std::uint16_t from = Load16(p_.data() + at);
  Store16(p_.data() + at, v);
  // The word's position within the summed 16-bit words: options start at
  // an even offset, and an MSS value at an odd one sums byte-swapped.
  if (at % 2 == 0) {
    Store16(p_.data() + 16, Update16(ChecksumField(), from, v));
  } else {
    const auto swap = [](std::uint16_t x) { return static_cast<std::uint16_t>(x << 8 | x >> 8); };
    Store16(p_.data() + 16, Update16(ChecksumField(), swap(from), swap(v)));
  }
}

bool TcpView::ChecksumValid(std::uint16_t pseudo_sum) const { return Checksum(p_, pseudo_sum) == 0; }

void TcpView::FillChecksum(std::uint16_t pseudo_sum) {
  Store16(p_.data() + 16, 0);
  Store16(p_.data() + 16, Checksum(p_, pseudo_sum));
}

void TcpView::UpdateForAddr(const netip::Addr& from, const netip::Addr& to) {
  Store16(p_.data() + 16, UpdateAddr(ChecksumField(), from, to));
}

void IcmpView::SetType(std::uint8_t type) {
  const std::uint16_t from = Load16(p_.data());
  p_[0] = type;
  Store16(p_.data() + 2, Update16(ChecksumField(), from, Load16(p_.data())));
}

std::optional<Icmp4View> Icmp4View::Parse(Bytes message) {
  if (message.size() < 8) return std::nullopt;
  return Icmp4View(message);
}
bool Icmp4View::ChecksumValid() const { return Checksum(p_) == 0; }
void Icmp4View::FillChecksum() {
  Store16(p_.data() + 2, 0);
  Store16(p_.data() + 2, Checksum(p_));
}

std::optional<Icmp6View> Icmp6View::Parse(Bytes message) {
  if (message.size() < 8) return std::nullopt;
  return Icmp6View(message);
}
bool Icmp6View::ChecksumValid(std::uint16_t pseudo_sum) const { return Checksum(p_, pseudo_sum) == 0; }
void Icmp6View::FillChecksum(std::uint16_t pseudo_sum) {
  Store16(p_.data() + 2, 0);
  Store16(p_.data() + 2, Checksum(p_, pseudo_sum));
}
void Icmp6View::UpdateForAddr(const netip::Addr& from, const netip::Addr& to) {
  Store16(p_.data() + 2, UpdateAddr(ChecksumField(), from, to));
}

}  // namespace kestramar::packet
