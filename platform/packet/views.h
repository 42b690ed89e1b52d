#pragma once
// Checked views of IPv4, IPv6, UDP, TCP and ICMP headers over a packet's
// bytes. Parse gives a view only when every length the view reads lies
// within the bytes (and within the lengths the headers declare); no
// accessor reads outside them afterwards. Setters change the bytes in place
// and keep the checksums right incrementally.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/base/big_endian.h"
#include "platform/netip/netip.h"

namespace kestramar::packet {

using Bytes = std::span<std::uint8_t>;

inline constexpr std::uint8_t kProtoIcmp4 = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmp6 = 58;

using base::Load16;
using base::Load32;
using base::Store16;
using base::Store32;

class Ipv4View {
 public:
  // At least 20 bytes, version 4, an IHL of 5 or more within the bytes and a
  // total length from the header's length to the bytes' end.
  static std::optional<Ipv4View> Parse(Bytes packet);

  std::size_t HeaderLen() const { return header_len_; }
  std::uint16_t TotalLength() const { return Load16(p_.data() + 2); }
  std::uint16_t Id() const { return Load16(p_.data() + 4); }
  bool MoreFragments() const { return (p_[6] & 0x20) != 0; }
  bool DontFragment() const { return (p_[6] & 0x40) != 0; }
  // In 8-byte units.
  std::uint16_t FragmentOffset() const { return Load16(p_.data() + 6) & 0x1FFF; }
  bool IsFragment() const { return MoreFragments() || FragmentOffset() != 0; }
  std::uint8_t Ttl() const { return p_[8]; }
  std::uint8_t Protocol() const { return p_[9]; }
  std::uint16_t HeaderChecksum() const { return Load16(p_.data() + 10); }
  netip::Addr Src() const { return netip::Addr::V4(p_[12], p_[13], p_[14], p_[15]); }
  netip::Addr Dst() const { return netip::Addr::V4(p_[16], p_[17], p_[18], p_[19]); }
  // The bytes after the header, up to the total length.
  Bytes Payload() const { return p_.subspan(header_len_, TotalLength() - header_len_); }
  // Whether the header checksum is right.
  bool ChecksumValid() const;

  // Address setters also fix the checksum of a TCP or UDP header that
  // follows (not in a later fragment, and a UDP checksum of 0 stays 0).
  // An address of another family is refused (false).
  bool SetSrc(const netip::Addr& a) { return SetAddr(12, a); }
  bool SetDst(const netip::Addr& a) { return SetAddr(16, a); }
  void SetTtl(std::uint8_t ttl);
  // Recomputes the header checksum from scratch.
  void FillChecksum();

 private:
  explicit Ipv4View(Bytes p, std::size_t hl) : p_(p), header_len_(hl) {}
  bool SetAddr(std::size_t at, const netip::Addr& a);
  Bytes p_;
  std::size_t header_len_;
};

class Ipv6View {
 public:
  static constexpr int kMaxExtensionHeaders = 8;

  // At least 40 bytes, version 6, a payload length within the bytes, and a
  // chain of at most 8 extension headers (hop-by-hop, routing, fragment,
  // destination options, authentication) each within the payload.
  static std::optional<Ipv6View> Parse(Bytes packet);

  std::uint16_t PayloadLength() const { return Load16(p_.data() + 4); }
  std::uint8_t NextHeader() const { return p_[6]; }
  std::uint8_t HopLimit() const { return p_[7]; }
  netip::Addr Src() const;
  netip::Addr Dst() const;
  // The upper-layer protocol after the extension headers and its offset
  // from the start of the packet.
  std::uint8_t Protocol() const { return protocol_; }
  std::size_t TransportOffset() const { return transport_offset_; }
  int ExtensionHeaders() const { return extension_headers_; }
  bool HasFragmentHeader() const { return fragment_.has_value(); }
  // From the fragment header, when there is one.
  std::uint16_t FragmentOffset() const { return fragment_ ? fragment_->offset : 0; }
  bool MoreFragments() const { return fragment_ && fragment_->more; }
  std::uint32_t FragmentId() const { return fragment_ ? fragment_->id : 0; }
  bool IsFragment() const { return fragment_ && (fragment_->more || fragment_->offset != 0); }
  // From the transport offset up to the payload's end.
  Bytes Transport() const { return p_.subspan(transport_offset_, 40 + PayloadLength() - transport_offset_); }

  bool SetSrc(const netip::Addr& a) { return SetAddr(8, a); }
  bool SetDst(const netip::Addr& a) { return SetAddr(24, a); }
  void SetHopLimit(std::uint8_t h) { p_[7] = h; }

 private:
  struct Fragment {
    std::uint16_t offset;
    bool more;
    std::uint32_t id;
  };
  explicit Ipv6View(Bytes p) : p_(p) {}
  bool SetAddr(std::size_t at, const netip::Addr& a);
  Bytes p_;
  std::uint8_t protocol_ = 0;
  std::size_t transport_offset_ = 40;
  int extension_headers_ = 0;
  std::optional<Fragment> fragment_;
};

class UdpView {
 public:
  // `segment` runs from the UDP header to the end of the IP payload: at
  // least 8 bytes and a length field from 8 to its size. `v6` chooses the
  // checksum rules.
  static std::optional<UdpView> Parse(Bytes segment, bool v6);

  std::uint16_t SrcPort() const { return Load16(p_.data()); }
  std::uint16_t DstPort() const { return Load16(p_.data() + 2); }
  std::uint16_t Length() const { return Load16(p_.data() + 4); }
  std::uint16_t ChecksumField() const { return Load16(p_.data() + 6); }
  Bytes Payload() const { return p_.subspan(8, Length() - 8u); }
  bool ChecksumValid(std::uint16_t pseudo_sum) const;

  void SetSrcPort(std::uint16_t port) { SetPort(0, port); }
  void SetDstPort(std::uint16_t port) { SetPort(2, port); }
  // Recomputes the checksum from scratch.
  void FillChecksum(std::uint16_t pseudo_sum);
  // Applies a change of the pseudo header (an address) to the checksum.
  void UpdateForAddr(const netip::Addr& from, const netip::Addr& to);

 private:
  UdpView(Bytes p, bool v6) : p_(p), v6_(v6) {}
  void SetPort(std::size_t at, std::uint16_t port);
  void StoreUpdated(std::uint16_t check);
  Bytes p_;
  bool v6_;
};

class TcpView {
 public:
  static constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;

  // `segment` runs from the TCP header to the end of the IP payload: at
  // least 20 bytes, a data offset of 5 or more within it, and options that
  // each lie within the data offset.
  static std::optional<TcpView> Parse(Bytes segment);

  std::uint16_t SrcPort() const { return Load16(p_.data()); }
  std::uint16_t DstPort() const { return Load16(p_.data() + 2); }
  std::uint32_t Seq() const { return Load32(p_.data() + 4); }
  std::uint32_t Ack() const { return Load32(p_.data() + 8); }
  std::size_t HeaderLen() const { return static_cast<std::size_t>(p_[12] >> 4) * 4; }
  std::uint8_t Flags() const { return p_[13]; }
  std::uint16_t Window() const { return Load16(p_.data() + 14); }
  std::uint16_t ChecksumField() const { return Load16(p_.data() + 16); }
  Bytes Options() const { return p_.subspan(20, HeaderLen() - 20); }
  Bytes Payload() const { return p_.subspan(HeaderLen()); }
  // The maximum segment size option, when present.
  std::optional<std::uint16_t> Mss() const;
  bool ChecksumValid(std::uint16_t pseudo_sum) const;

  void SetSrcPort(std::uint16_t port) { SetWord(0, port); }
  void SetDstPort(std::uint16_t port) { SetWord(2, port); }
  // Lowers the MSS option to `mss` when it is larger; false without one.
  bool ClampMss(std::uint16_t mss);
  void FillChecksum(std::uint16_t pseudo_sum);
  void UpdateForAddr(const netip::Addr& from, const netip::Addr& to);

 private:
  explicit TcpView(Bytes p) : p_(p) {}
  void SetWord(std::size_t at, std::uint16_t v);
  std::optional<std::size_t> MssAt() const;
  Bytes p_;
};

// ICMPv4 and ICMPv6 share their first eight bytes: type, code, checksum,
// and the identifier and sequence of echo messages (for errors, the unused
// or pointer field); the rest is the message body (for errors, the start
// of the offending packet).
class IcmpView {
 public:
  std::uint8_t Type() const { return p_[0]; }
  std::uint8_t Code() const { return p_[1]; }
  std::uint16_t ChecksumField() const { return Load16(p_.data() + 2); }
  std::uint16_t Id() const { return Load16(p_.data() + 4); }
  std::uint16_t Sequence() const { return Load16(p_.data() + 6); }
  Bytes Body() const { return p_.subspan(8); }
  void SetType(std::uint8_t type);

 protected:
  explicit IcmpView(Bytes p) : p_(p) {}
  Bytes p_;
};

class Icmp4View : public IcmpView {
 public:
  static constexpr std::uint8_t kEchoReply = 0, kDestUnreachable = 3, kEchoRequest = 8, kTimeExceeded = 11;
  static std::optional<Icmp4View> Parse(Bytes message);
  bool IsEcho() const { return Type() == kEchoRequest || Type() == kEchoReply; }
  bool IsError() const { return Type() == kDestUnreachable || Type() == kTimeExceeded || Type() == 12; }
  bool ChecksumValid() const;
  void FillChecksum();

 private:
  using IcmpView::IcmpView;
};

class Icmp6View : public IcmpView {
 public:
  static constexpr std::uint8_t kDestUnreachable = 1, kPacketTooBig = 2, kTimeExceeded = 3, kEchoRequest = 128,
                                kEchoReply = 129;
  static std::optional<Icmp6View> Parse(Bytes message);
  bool IsEcho() const { return Type() == kEchoRequest || Type() == kEchoReply; }
  bool IsError() const { return Type() < 128; }
  bool ChecksumValid(std::uint16_t pseudo_sum) const;
  void FillChecksum(std::uint16_t pseudo_sum);
  void UpdateForAddr(const netip::Addr& from, const netip::Addr& to);

 private:
  using IcmpView::IcmpView;
};

}  // namespace kestramar::packet
