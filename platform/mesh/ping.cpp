/*
 * Builds and parses the ping packet and limits how many requests a source gets answered. WritePing
 * produces a whole IP packet, while ReadPing expects the payload with the IP header already
 * removed. PingLimiter is separate from both and keeps its own list of sources.
 */
#include "platform/mesh/ping.h"

#include <algorithm>
#include <cstring>

#include "platform/packet/checksum.h"
#include "platform/packet/views.h"

namespace kestramar::mesh {
namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'M', 'P', '1'};
constexpr std::int64_t kSecond = 1'000'000'000;

void PutAddr(std::uint8_t* at, const netip::Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    std::memcpy(at, b.data(), 4);
  } else {
    std::memcpy(at, a.As16().data(), 16);
  }
}

}  // namespace

std::size_t WritePing(std::span<std::uint8_t> out, const netip::Addr& src, const netip::Addr& dst, PingMessage m) {
  // src alone picks the IP version, so dst must be of the same family: PutAddr writes as many
  // bytes as dst has, whatever the header.
  const std::size_t header = src.Is4() ? 20 : 40;
  std::uint8_t* p = out.data();
  std::memset(p, 0, header + kPingPayload);
  if (src.Is4()) {
    p[0] = 0x45;
    packet::Store16(p + 2, static_cast<std::uint16_t>(header + kPingPayload));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = kProtoPing;
    PutAddr(p + 12, src);
    PutAddr(p + 16, dst);
    // Comes last, since it covers the 20 header bytes with its own field still zero from the
    // memset.
    packet::Store16(p + 10, packet::Checksum(std::span<const std::uint8_t>(p, 20)));
  } else {
    p[0] = 0x60;
    // IPv6 counts what follows the header, 16, where IPv4 above counts the whole packet, 36.
    packet::Store16(p + 4, kPingPayload);
    p[6] = kProtoPing;
    p[7] = 64;
    PutAddr(p + 8, src);
    PutAddr(p + 24, dst);
  }
  std::uint8_t* b = p + header;
  std::memcpy(b, kMagic, 4);
  b[4] = static_cast<std::uint8_t>(m.type);
  for (int i = 0; i < 8; ++i) b[5 + i] = static_cast<std::uint8_t>(m.id >> (56 - 8 * i));
  return header + kPingPayload;
}

std::optional<PingMessage> ReadPing(std::span<const std::uint8_t> b) {
  // 13 is magic, type and id (4 + 1 + 8); the padding is not required.
  if (b.size() < 13 || std::memcmp(b.data(), kMagic, 4) != 0) return std::nullopt;
  if (b[4] != 1 && b[4] != 2) return std::nullopt;
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | b[5 + i];
  return PingMessage{static_cast<PingType>(b[4]), id};
}

bool PingLimiter::Allow(const netip::Addr& src, std::int64_t now) {
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.addr == src; });
  if (it == sources_.end()) {
    if (sources_.size() < kSources) {
      sources_.push_back({src, now, 0});
      it = sources_.end() - 1;
    } else {
      it = std::min_element(sources_.begin(), sources_.end(),
                            [](const Source& a, const Source& b) { return a.window < b.window; });
      *it = {src, now, 0};
    }
  }
  // A window opens with a source's request, not on a clock second, and refused requests do not
  // prolong it.
  if (now - it->window >= kSecond) {
    it->window = now;
    it->count = 0;
  }
  if (it->count >= kPerSecond) return false;
  ++it->count;
  return true;
}

}  // namespace kestramar::mesh
