#pragma once
// For tests and the fuzzer: builds IPv4 packets with correct checksums, and
// checks every checksum of a packet from scratch. The sums here are written
// out plainly and share nothing with the translation's incremental code, so
// that they can judge it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/dataplane/wgnat.h"

namespace kestramar::dataplane::testing {

inline std::uint32_t PlainSum(std::span<const std::uint8_t> data, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < data.size(); i += 2) {
    const std::uint32_t hi = data[i];
    const std::uint32_t lo = i + 1 < data.size() ? data[i + 1] : 0;
    sum += hi << 8 | lo;
  }
  return sum;
}
inline std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
inline std::uint16_t Get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
inline void Put16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// The pseudo-header sum of an IPv4 packet's transport part of `len` bytes.
inline std::uint32_t PseudoSum(std::span<const std::uint8_t> ip, std::uint8_t proto, std::size_t len) {
  std::uint32_t s = PlainSum(ip.subspan(12, 8));
  return s + proto + static_cast<std::uint32_t>(len);
}

// Whether the transport checksum of the IPv4 packet `ip` (header `hl`
// bytes, transport part `l4` whole) verifies. UDP's 0 means none.
inline bool TransportValid(std::span<const std::uint8_t> ip, std::size_t hl, std::span<const std::uint8_t> l4) {
  const std::uint8_t proto = ip[9];
  if (proto == 1) return l4.size() >= 4 && Fold(PlainSum(l4)) == 0xFFFF;
  if (proto == 6) return l4.size() >= 20 && Fold(PlainSum(l4, PseudoSum(ip, 6, l4.size()))) == 0xFFFF;
  if (proto == 17) {
    if (l4.size() < 8) return false;
    if (Get16(l4, 6) == 0) return true;
    return Fold(PlainSum(l4, PseudoSum(ip, 17, l4.size()))) == 0xFFFF;
  }
  (void)hl;
  return true;
}

// Every checksum of an IPv4 packet: the IP header, the transport part and,
// in an ICMP error, the quoted IP header and (when quoted whole) the quoted
// transport part. Empty when all verify, else what failed.
inline std::string ChecksumFaults(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return "not IPv4";
  const std::size_t hl = std::size_t{pkt[0] & 0x0Fu} * 4;
  if (hl < 20 || hl > pkt.size()) return "bad header length";
  if (Fold(PlainSum(pkt.first(hl))) != 0xFFFF) return "IP header checksum";
  const auto l4 = pkt.subspan(hl);
  if (!TransportValid(pkt, hl, l4)) return "transport checksum";
  if (pkt[9] == 1 && l4.size() >= 28 && (l4[0] == 3 || l4[0] == 11 || l4[0] == 12)) {
    const auto quoted = l4.subspan(8);
    const std::size_t qhl = std::size_t{quoted[0] & 0x0Fu} * 4;
    if (qhl < 20 || qhl > quoted.size()) return "";
    if (Fold(PlainSum(quoted.first(qhl))) != 0xFFFF) return "quoted IP header checksum";
    const std::size_t total = Get16(quoted, 2);
    if (total <= quoted.size() && total >= qhl) {
      if (!TransportValid(quoted, qhl, quoted.subspan(qhl, total - qhl))) return "quoted transport checksum";
    }
  }
  return "";
}

// A small builder of IPv4 packets with correct checksums.
struct Ipv4Spec {
  std::uint8_t proto = 17;
  IPv4Bytes src{};
  IPv4Bytes dst{};
  std::uint16_t sport = 0;  // or the ICMP type (high byte) and code (low byte)
  std::uint16_t dport = 0;  // or the echo identifier
  std::vector<std::uint8_t> payload;
  std::uint8_t tcp_flags = 0x10;
  std::vector<std::uint8_t> tcp_options;  // padded by the caller to a multiple of 4
  std::uint16_t frag = 0x4000;            // flags and fragment offset: DF by default
  bool udp_no_checksum = false;
};

inline std::vector<std::uint8_t> BuildIpv4(const Ipv4Spec& s) {
  std::vector<std::uint8_t> l4;
  if (s.proto == 17) {
    l4.resize(8);
    Put16(l4, 0, s.sport);
    Put16(l4, 2, s.dport);
    Put16(l4, 4, static_cast<std::uint16_t>(8 + s.payload.size()));
  } else if (s.proto == 6) {
    l4.resize(20 + s.tcp_options.size());
    Put16(l4, 0, s.sport);
    Put16(l4, 2, s.dport);
    l4[7] = 1;  // sequence number
    l4[12] = static_cast<std::uint8_t>((l4.size() / 4) << 4);
    l4[13] = s.tcp_flags;
    Put16(l4, 14, 65535);
    std::copy(s.tcp_options.begin(), s.tcp_options.end(), l4.begin() + 20);
  } else if (s.proto == 1) {
    l4.resize(8);
    Put16(l4, 0, s.sport);  // type and code
    Put16(l4, 4, s.dport);  // identifier
    Put16(l4, 6, 1);        // sequence
  }
  l4.insert(l4.end(), s.payload.begin(), s.payload.end());
  std::vector<std::uint8_t> pkt(20);
  pkt[0] = 0x45;
  Put16(pkt, 2, static_cast<std::uint16_t>(20 + l4.size()));
  Put16(pkt, 4, 0x1234);
  Put16(pkt, 6, s.frag);
  pkt[8] = 64;
  pkt[9] = s.proto;
  std::copy(s.src.begin(), s.src.end(), pkt.begin() + 12);
  std::copy(s.dst.begin(), s.dst.end(), pkt.begin() + 16);
  Put16(pkt, 10, static_cast<std::uint16_t>(~Fold(PlainSum(pkt))));
  if (s.proto == 17 && !s.udp_no_checksum) {
    std::uint16_t c = static_cast<std::uint16_t>(~Fold(PlainSum(l4, PseudoSum(pkt, 17, l4.size()))));
    Put16(l4, 6, c == 0 ? 0xFFFF : c);
  } else if (s.proto == 6) {
    Put16(l4, 16, static_cast<std::uint16_t>(~Fold(PlainSum(l4, PseudoSum(pkt, 6, l4.size())))));
  } else if (s.proto == 1) {
    Put16(l4, 2, static_cast<std::uint16_t>(~Fold(PlainSum(l4))));
  }
  pkt.insert(pkt.end(), l4.begin(), l4.end());
  return pkt;
}

// An ICMP error of `type` from `src` to `dst` quoting `quoted` (cut to
// `quote_len` bytes when given).
inline std::vector<std::uint8_t> BuildIcmpError(std::uint8_t type, std::uint8_t code, const IPv4Bytes& src,
                                                const IPv4Bytes& dst, std::span<const std::uint8_t> quoted,
                                                std::size_t quote_len = SIZE_MAX) {
  Ipv4Spec s{.proto = 1, .src = src, .dst = dst, .sport = static_cast<std::uint16_t>(type << 8 | code)};
  const std::size_t n = std::min(quote_len, quoted.size());
  s.payload.assign(quoted.begin(), quoted.begin() + static_cast<std::ptrdiff_t>(n));
  auto pkt = BuildIpv4(s);
  Put16(pkt, 24, 0);  // identifier and sequence are unused in errors
  Put16(pkt, 26, 0);
  Put16(pkt, 22, 0);
  Put16(pkt, 22, static_cast<std::uint16_t>(~Fold(PlainSum(std::span(pkt).subspan(20)))));
  return pkt;
}

}  // namespace kestramar::dataplane::testing
