// libFuzzer target: a run of packets and times from the input through one
// translation table (outbound, inbound, the MSS clamp, sweeps). Nothing may
// read or write outside a packet; after every step both maps hold the same
// entries, at most 8192; a packet whose checksums verified before a
// translation still verifies after it.
//
// Input: records of [operation][seconds to advance, halved][length][bytes].

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/dataplane/packet_check.h"
#include "internal/dataplane/wgnat.h"

// The netip code pulls in fmt's floating-point formatting, whose comparisons
// g++ traces with hooks that clang's libFuzzer runtime does not define.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

using namespace kestramar::dataplane;

namespace {
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lanNAT nat({100, 64, 0, 7});
  auto now = kestramar::base::TimePoint(std::chrono::seconds(1'700'000'000));
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t op = data[at];
    now += std::chrono::milliseconds(500) * data[at + 1];
    const std::size_t len = std::min<std::size_t>(data[at + 2], size - at - 3);
    std::vector<std::uint8_t> pkt(data + at + 3, data + at + 3 + len);
    at += 3 + len;
    const bool valid_before = testing::ChecksumFaults(pkt).empty();
    bool translated = false;
    switch (op % 4) {
      case 0:
        translated = nat.outbound(pkt, now);
        break;
      case 1:
        translated = nat.inbound(pkt, now);
        break;
      case 2:
        clampMSS(pkt);
        translated = pkt.size() >= 20 && (pkt[0] >> 4) == 4;
        break;
      default:
        nat.sweep(now);
        break;
    }
    if (translated && valid_before) Check(testing::ChecksumFaults(pkt).empty(), "checksums after translation");
    Check(nat.size() <= lanNAT::kMaxMappings, "table bound");
    Check(nat.consistent(), "maps agree");
  }
  return 0;
}
