// libFuzzer target: ParseFlow and every view over arbitrary bytes, then the
// setters on what parsed; and the bytes as a TUN device's offloaded read (a
// virtio-net header, then the packet), checked, completed and split, the
// pieces and the packet merged again.
// Nothing may read or write outside the input.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/packet/checksum.h"
#include "platform/packet/coalesce.h"
#include "platform/packet/flow.h"
#include "platform/packet/offload.h"
#include "platform/packet/views.h"

// The netip code pulls in fmt's floating-point formatting, whose comparisons
// g++ traces with hooks that clang's libFuzzer runtime does not define.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

using namespace kestramar;
using namespace kestramar::packet;

namespace {

void Offloaded(const std::uint8_t* data, std::size_t size) {
  if (size < kVnetHeaderSize) return;
  auto offload = ReadVnetHeader(std::span<const std::uint8_t, kVnetHeaderSize>(data, kVnetHeaderSize));
  if (!offload) return;
  std::vector<std::uint8_t> packet(data + kVnetHeaderSize, data + size);
  auto shape = CheckOffload(packet, *offload);
  if (!shape) return;
  if (offload->gso != Gso::kNone) {
    const std::size_t n = SegmentPieces(packet.size(), *shape, *offload);
    std::vector<std::uint8_t> rooms(std::min<std::size_t>(n, 64) * 2048);
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 64); ++i) {
      pieces.push_back(Piece{{rooms.data() + i * 2048, 2048}});
    }
    auto split = SplitSegment(packet, *offload, pieces);
    TcpCoalescer merge;
    for (std::size_t i = 0; split && i < *split; ++i) {
      if (merge.Add(pieces[i].room.first(pieces[i].size)) == TcpCoalescer::Offer::kTakeFirst) {
        static_cast<void>(merge.Take());
      }
    }
    static_cast<void>(merge.Add(packet));
    static_cast<void>(merge.Take());
  }
  CompleteChecksum(packet, *offload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Offloaded(data, size);
  std::vector<std::uint8_t> copy(data, data + size);
  Bytes bytes(copy);
  const auto flow = ParseFlow(bytes);
  if (auto v4 = Ipv4View::Parse(bytes)) {
    v4->SetTtl(1);
    static_cast<void>(v4->SetSrc(netip::Addr::V4(10, 0, 0, 1)));
    static_cast<void>(v4->ChecksumValid());
  }
  if (auto v6 = Ipv6View::Parse(bytes)) {
    static_cast<void>(v6->SetDst(*netip::Addr::Parse("fd00::1")));
    static_cast<void>(v6->Transport().size());
  }
  if (!flow) return 0;
  Bytes seg = bytes.subspan(flow->transport_offset, flow->end - flow->transport_offset);
  const bool v6 = flow->version == 6;
  if (auto udp = UdpView::Parse(seg, v6)) {
    udp->SetSrcPort(1);
    static_cast<void>(udp->Payload().size());
    static_cast<void>(udp->ChecksumValid(0));
  }
  if (auto tcp = TcpView::Parse(seg)) {
    static_cast<void>(tcp->ClampMss(536));
    tcp->SetDstPort(2);
    static_cast<void>(tcp->Payload().size());
    static_cast<void>(tcp->Options().size());
  }
  if (auto icmp = Icmp4View::Parse(seg)) {
    icmp->SetType(0);
    static_cast<void>(ParseFlow(icmp->Body()));
  }
  if (auto icmp = Icmp6View::Parse(seg)) static_cast<void>(ParseFlow(icmp->Body()));
  return 0;
}
