#pragma once
// IP addresses, prefixes and address-and-port pairs as small value types.
//
// Text forms are the standard ones: dotted decimal for IPv4, the RFC 5952
// canonical form for IPv6 (lower case, longest run of zero groups as "::",
// IPv4-mapped addresses as "::ffff:1.2.3.4"). Zones are not supported: a
// text with "%zone" does not parse.
//
// An IPv4 address and its IPv4-mapped IPv6 form are different values; use
// Unmap() to reduce the latter to the former.

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::netip {

class Addr {
 public:
  // The zero value: not a valid address (neither IPv4 nor IPv6).
  constexpr Addr() = default;

  static constexpr Addr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    Addr r;
    r.family_ = kFamily4;
    r.bytes_[10] = r.bytes_[11] = 0xff;
    r.bytes_[12] = a;
    r.bytes_[13] = b;
    r.bytes_[14] = c;
    r.bytes_[15] = d;
    return r;
  }
  static constexpr Addr V4(const std::array<std::uint8_t, 4>& b) { return V4(b[0], b[1], b[2], b[3]); }
  // From a host-order 32-bit value (0x7f000001 is 127.0.0.1).
  static constexpr Addr V4(std::uint32_t v) {
    return V4(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
  }
  static constexpr Addr V6(const std::array<std::uint8_t, 16>& b) {
    Addr r;
    r.family_ = kFamily6;
    r.bytes_ = b;
    return r;
  }
  // From 4 or 16 raw network-order bytes; any other length gives the zero value.
  static Addr FromBytes(std::string_view raw);

  // Dotted decimal (no leading zeros, exactly four parts) or IPv6 text with an
  // optional trailing dotted IPv4 part. Fails with "invalid IP address %q".
  static base::Result<Addr> Parse(std::string_view text);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == kFamily4; }
  bool Is6() const { return family_ == kFamily6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 form of an IPv4-mapped IPv6 address; any other address unchanged.
  Addr Unmap() const;
  // 32, 128, or 0 for the zero value.
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  const std::array<std::uint8_t, 16>& As16() const { return bytes_; }
  // The four bytes of an IPv4 address (the last four bytes for any other).
  std::array<std::uint8_t, 4> As4() const {
    return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  }
  // 4 bytes for IPv4, 16 for IPv6, empty for the zero value.
  std::string Bytes() const;

  // Standard text form; "invalid IP" for the zero value.
  std::string ToString() const;

  bool IsUnspecified() const;           // 0.0.0.0, ::
  bool IsLoopback() const;              // 127.0.0.0/8, ::1
  bool IsMulticast() const;             // 224.0.0.0/4, ff00::/8
  bool IsLinkLocalUnicast() const;      // 169.254.0.0/16, fe80::/10
  bool IsLinkLocalMulticast() const;    // 224.0.0.0/24, ff02::/16
  bool IsInterfaceLocalMulticast() const;  // ff01::/16
  bool IsPrivate() const;               // 10/8, 172.16/12, 192.168/16, fc00::/7
  // Valid, not unspecified, loopback, multicast, link-local or the IPv4
  // limited broadcast address.
  bool IsGlobalUnicast() const;

  // The next and previous address of the same family; the zero value when
  // that steps past the end of the family's space.
  Addr Next() const;
  Addr Prev() const;

  friend constexpr bool operator==(const Addr&, const Addr&) = default;
  // Orders the zero value first, then IPv4, then IPv6, each by value.
  friend constexpr std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    if (auto c = a.family_ <=> b.family_; c != 0) return c;
    if (std::is_constant_evaluated()) return a.bytes_ <=> b.bytes_;
    // The bytes as two big-endian words: the order of the bytes, in two
    // comparisons instead of a call to memcmp (tables of ten thousand
    // prefixes are sorted by this).
    if (auto c = a.Word(0) <=> b.Word(0); c != 0) return c;
    return a.Word(8) <=> b.Word(8);
  }

  std::size_t Hash() const;

 private:
  std::uint64_t Word(std::size_t at) const {
    std::uint64_t w;
    __builtin_memcpy(&w, bytes_.data() + at, sizeof w);
    return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
  }

  static constexpr std::uint8_t kFamily4 = 1;
  static constexpr std::uint8_t kFamily6 = 2;

  std::array<std::uint8_t, 16> bytes_{};
  std::uint8_t family_ = 0;
};

// An address and a prefix length. The address is kept as given: a prefix
// parsed from "10.1.2.3/24" keeps 10.1.2.3; Masked() gives the network form.
class Prefix {
 public:
  constexpr Prefix() = default;

  // Fails with "invalid prefix length %d for %s" when bits is outside
  // 0..BitLen(), or "invalid IP address" for the zero address.
  static base::Result<Prefix> Make(const Addr& addr, int bits);
  // "addr/bits" with a decimal length without leading zeros. Fails with
  // "invalid prefix %q".
  static base::Result<Prefix> Parse(std::string_view text);

  bool IsValid() const { return bits_ >= 0; }
  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool Is4() const { return addr_.Is4(); }
  bool Is6() const { return addr_.Is6(); }

  // Host bits cleared.
  Prefix Masked() const;
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // Whether `a` has the same family and lies within the prefix.
  bool Contains(const Addr& a) const;
  // Whether the two prefixes share at least one address (same family only).
  bool Overlaps(const Prefix& o) const;
  // The first and last address of the prefix.
  Addr First() const { return Masked().addr_; }
  Addr Last() const;

  // "addr/bits"; "invalid Prefix" for the zero value.
  std::string ToString() const;

  friend constexpr bool operator==(const Prefix&, const Prefix&) = default;
  friend constexpr std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
    return a.bits_ <=> b.bits_;
  }

  std::size_t Hash() const;

 private:
  Addr addr_;
  int bits_ = -1;
};

class AddrPort {
 public:
  constexpr AddrPort() = default;
  constexpr AddrPort(const Addr& addr, std::uint16_t port) : addr_(addr), port_(port) {}

  // "1.2.3.4:80" or "[2001:db8::1]:80". Fails with "invalid address and port %q".
  static base::Result<AddrPort> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid(); }
  const Addr& addr() const { return addr_; }
  std::uint16_t port() const { return port_; }

  // "1.2.3.4:80", "[::1]:80"; "invalid AddrPort" for the zero value.
  std::string ToString() const;

  friend constexpr bool operator==(const AddrPort&, const AddrPort&) = default;
  friend constexpr std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
    return a.port_ <=> b.port_;
  }

  std::size_t Hash() const;

 private:
  Addr addr_;
  std::uint16_t port_ = 0;
};

std::ostream& operator<<(std::ostream& os, const Addr& a);
std::ostream& operator<<(std::ostream& os, const Prefix& p);
std::ostream& operator<<(std::ostream& os, const AddrPort& ap);

}  // namespace kestramar::netip

template <>
struct std::hash<kestramar::netip::Addr> {
  std::size_t operator()(const kestramar::netip::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<kestramar::netip::Prefix> {
  std::size_t operator()(const kestramar::netip::Prefix& p) const noexcept { return p.Hash(); }
};
template <>
struct std::hash<kestramar::netip::AddrPort> {
  std::size_t operator()(const kestramar::netip::AddrPort& a) const noexcept { return a.Hash(); }
};
