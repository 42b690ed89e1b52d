/*
 * Parses, formats, classifies, steps and hashes IP addresses, and builds prefixes and address-port
 * pairs on top of them. Addresses of both families live in 16 bytes, IPv4 in the last four behind
 * the ::ffff: marker, so one byte-wise routine serves both once an IPv4 prefix length is raised by
 * 96. Parsing a prefix or pair splits off the number and hands the rest to Addr::Parse, which
 * picks the IPv4 or IPv6 reader; formatting an address ends in PutAddr. Malformed text comes back
 * as a failed Result, while stepping, masking or testing a zero value gives a zero value or false.
 */
#include "platform/netip/netip.h"

#include <charconv>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/netip/addr_text.h"

namespace kestramar::netip {
namespace {

using base::Fail;
using base::Result;

// Succeeds only if the whole of `s` is four decimal parts. On failure `out` may be partly written.
bool ParseV4Into(std::string_view s, std::uint8_t out[4]) {
  int part = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // Tested at each digit, so a fourth digit fails and `v` never passes 2559, far from
      // overflow.
      if (i - start >= 3 || v > 255) return false;
      ++i;
    }
    // A lone "0" passes, "01" does not.
    if (i - start > 1 && s[start] == '0') return false;  // leading zero
    out[part++] = static_cast<std::uint8_t>(v);
    if (part == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the groups from the left as they come and notes where "::" stood; the bytes after it are
// moved to the end once their number is known.
bool ParseV6Into(std::string_view s, std::array<std::uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;  // byte index where "::" stands
  int n = 0;          // bytes written
  std::size_t i = 0;
  // A leading "::" is taken here because the loop below rejects an empty group.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    // One group of up to four hex digits, or a trailing dotted IPv4 part.
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      if (i - start >= 4) return false;
      v = v * 16 + static_cast<unsigned>(HexValue(s[i]));
      ++i;
    }
    if (i == start) return false;
    // The digits before the dot were read as hex, so that value is dropped and the part is read
    // again from its start. It needs four free bytes and must end the text, as ParseV4Into accepts
    // nothing after the fourth part.
    if (i < s.size() && s[i] == '.') {
      if (n > 12) return false;
      std::uint8_t v4[4];
      if (!ParseV4Into(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; ++k) out[n++] = v4[k];
      i = s.size();
      break;
    }
    // A ninth group would write past the end of `out`.
    if (n >= 16) return false;
    out[n++] = static_cast<std::uint8_t>(v >> 8);
    out[n++] = static_cast<std::uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (ellipsis >= 0) {
    if (n == 16) return false;  // "::" must stand for at least one group
    int tail = n - ellipsis;
    // For "1::2", n is 4 and ellipsis 2, so the tail of 2 bytes moves to bytes 14 and 15 and bytes
    // 2 to 13 become zero. Source and target can overlap, so the copy runs from the back.
    for (int k = tail - 1; k >= 0; --k) {
      out[16 - tail + k] = out[ellipsis + k];
    }
    for (int k = ellipsis; k < 16 - tail; ++k) out[k] = 0;
  } else if (n != 16) {
    return false;
  }
  return true;
}

// Addr::V4 stores the same twelve bytes in front of an IPv4 address.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Whether the first `bits` bits of a and b agree.
bool PrefixBitsEqual(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                     int bits) {
  // For 20 bits, two whole bytes are compared and then the top four bits of the third, with mask
  // 0xf0. For 128 bits the early return keeps a[16] from being read.
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (a[i] != b[i]) return false;
  }
  int rest = bits % 8;
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

// The shifts of `h` make the result depend on the order in which values are mixed in.
std::size_t MixHash(std::size_t h, std::uint64_t v) {
  h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

Addr Addr::FromBytes(std::string_view raw) {
  if (raw.size() == 4) {
    return V4(static_cast<std::uint8_t>(raw[0]), static_cast<std::uint8_t>(raw[1]),
              static_cast<std::uint8_t>(raw[2]), static_cast<std::uint8_t>(raw[3]));
  }
  if (raw.size() == 16) {
    std::array<std::uint8_t, 16> b;
    for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(raw[i]);
    return V6(b);
  }
  return Addr();
}

// Any colon sends the text to the IPv6 reader, so a dotted IPv4 address without one never becomes
// a mapped address.
Result<Addr> Addr::Parse(std::string_view text) {
  bool has_colon = text.find(':') != std::string_view::npos;
  if (!has_colon) {
    std::uint8_t v4[4];
    if (ParseV4Into(text, v4)) return V4(v4[0], v4[1], v4[2], v4[3]);
  } else {
    std::array<std::uint8_t, 16> b;
    if (ParseV6Into(text, b)) return V6(b);
  }
  return Fail(fmt::format("invalid IP address {}", base::Quote(text)));
}

bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 12; ++i) {
    if (bytes_[i] != kMappedPrefix[i]) return false;
  }
  return true;
}

// The bytes of a mapped address already have the layout of an IPv4 one, so only the family
// changes.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  Addr r = *this;
  r.family_ = kFamily4;
  return r;
}

std::string Addr::Bytes() const {
  if (Is4()) return std::string(reinterpret_cast<const char*>(bytes_.data()) + 12, 4);
  if (Is6()) return std::string(reinterpret_cast<const char*>(bytes_.data()), 16);
  return {};
}

namespace {

// Writes v in decimal (a byte) or lower-case hex (a group); returns the end.
char* PutDecimal(char* p, unsigned v) { return std::to_chars(p, p + 3, v).ptr; }
char* PutHex(char* p, unsigned v) { return std::to_chars(p, p + 4, v, 16).ptr; }
// Reads bytes 12 to 15, which serves both an IPv4 address and the tail of a mapped one.
char* PutDotted(char* p, const std::array<std::uint8_t, 16>& b) {
  for (int i = 12; i < 16; ++i) {
    if (i > 12) *p++ = '.';
    p = PutDecimal(p, b[i]);
  }
  return p;
}

}  // namespace

std::string Addr::ToString() const {
  std::string out;
  AppendAddr(out, *this);
  return out;
}

void AppendAddr(std::string& out, const Addr& a) {
  const std::size_t at = out.size();
  // The text is written straight into the string after its old content, and the returned length
  // cuts off the unused room. kMaxAddrText must therefore cover the longest text PutAddr can
  // write.
  out.resize_and_overwrite(at + kMaxAddrText, [&](char* base, std::size_t) {
    return static_cast<std::size_t>(PutAddr(base + at, a) - base);
  });
}

// Writes no terminator and returns the end of the text; the caller must provide the room.
char* PutAddr(char* p, const Addr& a) {
  const auto& bytes = a.As16();
  if (a.Is4()) return PutDotted(p, bytes);
  if (!a.Is6()) {
    static constexpr std::string_view kInvalid = "invalid IP";
    std::memcpy(p, kInvalid.data(), kInvalid.size());
    return p + kInvalid.size();
  }
  // Must come before the group form, which would print the IPv4 part in hex.
  if (a.Is4In6()) {
    std::memcpy(p, "::ffff:", 7);
    return PutDotted(p + 7, bytes);
  }
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups (the first one on a tie) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. A single zero group is printed as "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  char* const start = p;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // No separator at the start, nor after "::", which already ends in a colon.
    if (p > start && p[-1] != ':') *p++ = ':';
    p = PutHex(p, g[i]);
  }
  return p;
}

bool Addr::IsUnspecified() const {
  if (!IsValid()) return false;
  // Only the last four bytes count here, since an IPv4 address also holds the 0xff marker bytes.
  if (Is4()) return As4() == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  return bytes_ == std::array<std::uint8_t, 16>{};
}

bool Addr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  if (Is6()) return bytes_ == std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

bool Addr::IsMulticast() const {
  if (Is4()) return (bytes_[12] & 0xf0) == 0xe0;
  if (Is6()) return bytes_[0] == 0xff;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[12] == 169 && bytes_[13] == 254;
  if (Is6()) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  if (Is4()) return bytes_[12] == 224 && bytes_[13] == 0 && bytes_[14] == 0;
  // Only the low half of the second byte, the scope, is compared, so ff12:: counts as well as
  // ff02::.
  if (Is6()) return bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  return Is6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x01;
}

bool Addr::IsPrivate() const {
  if (Is4()) {
    std::uint8_t a = bytes_[12], b = bytes_[13];
    // The mask covers 172.16 to 172.31.
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  if (Is6()) return (bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (Is4() && As4() == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

Addr Addr::Next() const {
  if (!IsValid()) return Addr();
  Addr r = *this;
  int low = Is4() ? 12 : 0;
  for (int i = 15; i >= low; --i) {
    if (++r.bytes_[i] != 0) return r;
  }
  return Addr();
}

Addr Addr::Prev() const {
  if (!IsValid()) return Addr();
  Addr r = *this;
  int low = Is4() ? 12 : 0;
  for (int i = 15; i >= low; --i) {
    if (r.bytes_[i]-- != 0) return r;
  }
  return Addr();
}

// The family is mixed in because an IPv4 address and its mapped form have equal bytes but compare
// unequal.
std::size_t Addr::Hash() const {
  // The two halves as the big-endian words the order compares: the hash of
  // every packet's flow key starts here.
  return MixHash(MixHash(family_, Word(0)), Word(8));
}

Result<Prefix> Prefix::Make(const Addr& addr, int bits) {
  if (!addr.IsValid()) return Fail("invalid IP address");
  if (bits < 0 || bits > addr.BitLen()) {
    return Fail(fmt::format("invalid prefix length {} for {}", bits, addr.ToString()));
  }
  Prefix p;
  p.addr_ = addr;
  p.bits_ = bits;
  return p;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("invalid prefix {}", base::Quote(text))); };
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad();
  auto addr = Addr::Parse(text.substr(0, slash));
  if (!addr) return bad();
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return bad();
  int bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || end != len.data() + len.size()) return bad();
  // from_chars accepts a minus sign, so a length such as "-1" gets this far and is refused by
  // Make, as is one too long for the family.
  auto p = Make(*addr, bits);
  if (!p) return bad();
  return p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  Prefix r = *this;
  auto b = addr_.As16();
  int keep = (addr_.Is4() ? 96 : 0) + bits_;
  for (int i = 0; i < 16; ++i) {
    int bit0 = i * 8;
    if (bit0 >= keep) {
      b[i] = 0;
    } else if (bit0 + 8 > keep) {
      b[i] &= static_cast<std::uint8_t>(0xff << (bit0 + 8 - keep));
    }
  }
  if (addr_.Is4()) {
    r.addr_ = Addr::V4(b[12], b[13], b[14], b[15]);
  } else {
    r.addr_ = Addr::V6(b);
  }
  return r;
}

Addr Prefix::Last() const {
  if (!IsValid()) return Addr();
  auto b = addr_.As16();
  int keep = (addr_.Is4() ? 96 : 0) + bits_;
  for (int i = 0; i < 16; ++i) {
    int bit0 = i * 8;
    if (bit0 >= keep) {
      b[i] = 0xff;
    } else if (bit0 + 8 > keep) {
      b[i] |= static_cast<std::uint8_t>(0xff >> (keep - bit0));
    }
  }
  if (addr_.Is4()) return Addr::V4(b[12], b[13], b[14], b[15]);
  return Addr::V6(b);
}

bool Prefix::Contains(const Addr& a) const {
  // The family must be compared apart: by bytes alone, ::/0 would contain every IPv4 address. Host
  // bits left in addr_ do no harm, as only the first bits_ bits are compared.
  if (!IsValid() || !a.IsValid() || a.Is4() != addr_.Is4()) return false;
  return PrefixBitsEqual(addr_.As16(), a.As16(), (a.Is4() ? 96 : 0) + bits_);
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || Is4() != o.Is4()) return false;
  int bits = std::min(bits_, o.bits_);
  return PrefixBitsEqual(addr_.As16(), o.addr_.As16(), (Is4() ? 96 : 0) + bits);
}

std::string Prefix::ToString() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.ToString(), bits_);
}

std::size_t Prefix::Hash() const { return MixHash(addr_.Hash(), static_cast<std::uint64_t>(bits_)); }

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("invalid address and port {}", base::Quote(text))); };
  // The last colon is the split, so the colons of an IPv6 address stay in `host`.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto addr = Addr::Parse(host);
  if (!addr || addr->Is6() != bracketed) return bad();
  // Five digits at most keep `p` within 99999 before the range test. Unlike a prefix length, a
  // port may have leading zeros.
  if (port.empty() || port.size() > 5) return bad();
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p > 65535) return bad();
  return AddrPort(*addr, static_cast<std::uint16_t>(p));
}

std::string AddrPort::ToString() const {
  if (!IsValid()) return "invalid AddrPort";
  if (addr_.Is6()) return fmt::format("[{}]:{}", addr_.ToString(), port_);
  return fmt::format("{}:{}", addr_.ToString(), port_);
}

std::size_t AddrPort::Hash() const { return MixHash(addr_.Hash(), port_); }

std::ostream& operator<<(std::ostream& os, const Addr& a) { return os << a.ToString(); }
std::ostream& operator<<(std::ostream& os, const Prefix& p) { return os << p.ToString(); }
std::ostream& operator<<(std::ostream& os, const AddrPort& ap) { return os << ap.ToString(); }

}  // namespace kestramar::netip
