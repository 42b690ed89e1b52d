// libFuzzer target: the packet reader over arbitrary bytes, then
// masquerade both ways. Nothing may be read or written outside the packet,
// and checksums that verified before a rewrite must verify after it, as a
// full recomputation sees them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/mesh/masquerade.h"
#include "platform/mesh/ping.h"
#include "platform/packet/checksum.h"
#include "platform/packet/views.h"

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

using namespace kestramar;
using namespace kestramar::mesh;
using packet::Bytes;

namespace {

// Whether the IP header checksum (IPv4) and the transport checksum of an
// unfragmented TCP, UDP or ICMPv6 packet verify.
bool ChecksumsValid(Bytes p) {
  std::uint8_t proto;
  Bytes t;
  std::uint16_t pseudo;
  bool v6;
  if (auto v4 = packet::Ipv4View::Parse(p)) {
    if (!v4->ChecksumValid()) return false;
    if (v4->IsFragment()) return true;
    proto = v4->Protocol();
    t = v4->Payload();
    pseudo = packet::PseudoHeaderSum4(v4->Src(), v4->Dst(), proto, static_cast<std::uint16_t>(t.size()));
    v6 = false;
  } else if (auto v = packet::Ipv6View::Parse(p)) {
    if (v->HasFragmentHeader()) return true;
    proto = v->Protocol();
    t = v->Transport();
    pseudo = packet::PseudoHeaderSum6(v->Src(), v->Dst(), proto, static_cast<std::uint32_t>(t.size()));
    v6 = true;
  } else {
    return true;
  }
  if (proto == 6 && t.size() >= 20) return packet::Checksum(t, pseudo) == 0;
  if (proto == 17 && t.size() >= 8) return packet::UdpChecksumValid(v6, t, pseudo);
  if (proto == 58 && v6 && t.size() >= 4) return packet::Checksum(t, pseudo) == 0;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data, data + size);
  Bytes bytes(copy);
  const auto info = Inspect(bytes);
  if (!info) return 0;
  if (info->proto == kProtoPing && !info->later_fragment) {
    static_cast<void>(ReadPing(bytes.subspan(info->transport_offset, info->end - info->transport_offset)));
  }
  const bool valid = ChecksumsValid(bytes);
  netip::PrefixTable<MasqRecord> table;
  const auto m4 = netip::Addr::V4(100, 80, 9, 9);
  const auto m6 = *netip::Addr::Parse("fd7b::99");
  table.Insert(*netip::Prefix::Parse("0.0.0.0/0"), MasqRecord{{}, m4, m6});
  table.Insert(*netip::Prefix::Parse("::/0"), MasqRecord{{}, m4, m6});
  // The packet as sent by this node, then as arriving for its masquerade.
  const Masquerade out(info->version == 4 ? info->src : netip::Addr(), info->version == 6 ? info->src : netip::Addr(),
                       table);
  if (out.Outbound(bytes, *info) && valid && !ChecksumsValid(bytes)) std::abort();
  const auto again = Inspect(bytes);
  if (!again) std::abort();  // a rewrite never breaks the packet's framing
  const Masquerade in(netip::Addr::V4(100, 64, 0, 1), *netip::Addr::Parse("fd7a::1"), table);
  std::vector<std::uint8_t> arriving = copy;
  Bytes ab(arriving);
  if (auto ai = Inspect(ab); ai && ai->dst == (ai->version == 4 ? m4 : m6)) {
    const bool was = ChecksumsValid(ab);
    if (in.Inbound(ab, *ai) && was && !ChecksumsValid(ab)) std::abort();
  }
  return 0;
}
