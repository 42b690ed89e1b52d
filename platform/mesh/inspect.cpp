/*
 * Reduces one raw IP packet to its addresses, ports, TCP flags and ICMP facts, reading each header
 * field straight from the bytes. The IPv4 view is tried first, then the IPv6 one; whichever parses
 * sets the bounds from which the transport header is read. An ICMP error also has its quoted
 * packet walked by hand, since a quote may end before its declared length. A malformed outer
 * packet yields nothing, while an unreadable quote only leaves `quoted` empty.
 */
#include "platform/mesh/inspect.h"

#include <algorithm>
#include <array>

#include "platform/packet/views.h"

namespace kestramar::mesh {
namespace {

using packet::Load16;

// The IPv6 headers ReadQuote can step over. ESP (50) is absent, so a quote carrying it stops there
// and is refused as having no ports.
bool IsExtensionHeader(std::uint8_t h) { return h == 0 || h == 43 || h == 44 || h == 60 || h == 51; }

// The quoted packet of an ICMP error: as much of it as the error carried,
// which may end inside its transport header. Nothing when even the IP
// header or the ports are cut.
std::optional<Quoted> ReadQuote(std::span<const std::uint8_t> q, std::size_t offset) {
  Quoted out;
  out.offset = offset;
  std::size_t at = 0;
  if (q.size() >= 20 && (q[0] >> 4) == 4) {
    const std::size_t hl = std::size_t{q[0] & 0x0Fu} * 4;
    if (hl < 20 || hl > q.size()) return std::nullopt;
    // The mask drops the flag bits, so a first fragment passes; a later one has no transport
    // header to read.
    if ((Load16(q.data() + 6) & 0x1FFF) != 0) return std::nullopt;
    out.proto = q[9];
    out.src = netip::Addr::V4(q[12], q[13], q[14], q[15]);
    out.dst = netip::Addr::V4(q[16], q[17], q[18], q[19]);
    at = hl;
  } else if (q.size() >= 40 && (q[0] >> 4) == 6) {
    std::array<std::uint8_t, 16> s{}, d{};
    std::copy(q.begin() + 8, q.begin() + 24, s.begin());
    std::copy(q.begin() + 24, q.begin() + 40, d.begin());
    out.src = netip::Addr::V6(s);
    out.dst = netip::Addr::V6(d);
    std::uint8_t next = q[6];
    at = 40;
    for (int n = 0; IsExtensionHeader(next); ++n) {
      // Eight bytes cover every field read below. A length that jumps past the end is caught here
      // on the next turn or by the port checks.
      if (n == packet::Ipv6View::kMaxExtensionHeaders || at + 8 > q.size()) return std::nullopt;
      const std::uint8_t* h = q.data() + at;
      if (next == 44 && (Load16(h + 2) >> 3) != 0) return std::nullopt;
      // Fragment headers are fixed at 8 bytes. Authentication counts 4-byte words less two, so 4
      // means 24 bytes; the others count 8-byte units after the first, so 1 means 16.
      const std::size_t len = next == 44 ? 8 : next == 51 ? (std::size_t{h[1]} + 2) * 4 : (std::size_t{h[1]} + 1) * 8;
      next = h[0];
      at += len;
    }
    out.proto = next;
  } else {
    return std::nullopt;
  }
  out.transport = offset + at;
  if (HasPorts(out.proto)) {
    if (at + 4 > q.size()) return std::nullopt;
    out.src_port = Load16(q.data() + at);
    out.dst_port = Load16(q.data() + at + 2);
  } else if (out.proto == 1 || out.proto == 58) {
    if (at + 8 > q.size()) return std::nullopt;
    const std::uint8_t type = q[at];
    // Only a quoted echo request is accepted; an error about a reply is refused.
    if (type != (out.proto == 1 ? 8 : 128)) return std::nullopt;
    out.echo_request = true;
    out.src_port = out.dst_port = Load16(q.data() + at + 4);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<PacketInfo> Inspect(std::span<const std::uint8_t> bytes) {
  // The views take mutable bytes; nothing here writes through them.
  const packet::Bytes p(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  // Built in place and returned as it is: every packet of both directions
  // comes through here, and a copy of the facts would cost as much as
  // reading them.
  std::optional<PacketInfo> out(std::in_place);
  PacketInfo& info = *out;
  if (auto v4 = packet::Ipv4View::Parse(p)) {
    info.version = 4;
    info.proto = v4->Protocol();
    info.src = v4->Src();
    info.dst = v4->Dst();
    info.later_fragment = v4->FragmentOffset() != 0;
    info.unported_fragment = info.later_fragment;
    info.transport_offset = v4->HeaderLen();
    info.end = v4->TotalLength();
  } else if (auto v6 = packet::Ipv6View::Parse(p)) {
    info.version = 6;
    info.proto = v6->Protocol();
    info.src = v6->Src();
    info.dst = v6->Dst();
    info.later_fragment = v6->FragmentOffset() != 0;
    info.unported_fragment = v6->HasFragmentHeader();
    info.transport_offset = v6->TransportOffset();
    info.end = 40 + std::size_t{v6->PayloadLength()};
  } else {
    out.reset();
    return out;
  }
  if (info.later_fragment) return out;
  const auto t = bytes.subspan(info.transport_offset, info.end - info.transport_offset);
  if (HasPorts(info.proto)) {
    // TCP needs 14 bytes because the flags sit at byte 13.
    if (t.size() < (info.proto == 6 ? 14u : info.proto == 17 ? 8u : 4u)) {
      out.reset();
      return out;
    }
    info.src_port = Load16(t.data());
    info.dst_port = Load16(t.data() + 2);
    if (info.proto == 6) info.tcp_flags = t[13];
  } else if ((info.proto == 1 && info.version == 4) || (info.proto == 58 && info.version == 6)) {
    if (t.size() < 8) {
      out.reset();
      return out;
    }
    info.icmp = true;
    info.icmp_type = t[0];
    info.icmp_id = Load16(t.data() + 4);
    if (info.version == 4) {
      info.echo_request = t[0] == 8;
      info.echo_reply = t[0] == 0;
      info.icmp_error = t[0] == 3 || t[0] == 11 || t[0] == 12;
    } else {
      info.echo_request = t[0] == 128;
      info.echo_reply = t[0] == 129;
      info.icmp_error = t[0] < 128;
    }
    // With a 20-byte IPv4 header the quote starts at 28, after the 8-byte ICMP header.
    if (info.icmp_error) info.quoted = ReadQuote(t.subspan(8), info.transport_offset + 8);
  }
  return out;
}

}  // namespace kestramar::mesh
