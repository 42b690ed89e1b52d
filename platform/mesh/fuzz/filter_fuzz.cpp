// libFuzzer target: the indexed filter against a plain evaluator that tries
// every match in order, over rule sets and packets drawn from the input.
// Addresses come from a small universe so that prefixes nest and overlap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/base/clock.h"
#include "platform/mesh/filter.h"

// Empty bodies for the callbacks that coverage instrumentation puts on float and double
// comparisons, so that those references link.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

using namespace kestramar;
using namespace kestramar::mesh;

namespace {

// Once the input runs out, Byte gives 0 and leaves p alone, so a short input still decodes to a
// complete rule set.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
};

const std::uint8_t kProtos[] = {1, 6, 17, 58, 132, 47};

netip::Addr AddrOf(std::uint8_t b, bool v6) {
  if (!v6) return netip::Addr::V4(10, 0, static_cast<std::uint8_t>(b >> 4), static_cast<std::uint8_t>(b & 0x0F));
  std::array<std::uint8_t, 16> raw{0xfd, 0x7a};
  raw[14] = static_cast<std::uint8_t>(b >> 4);
  raw[15] = static_cast<std::uint8_t>(b & 0x0F);
  return netip::Addr::V6(raw);
}

netip::Prefix PrefixOf(Reader& r) {
  const std::uint8_t flags = r.Byte();
  const bool v6 = flags & 1;
  // Gives /24 to /32, or /120 to /128, so Make gets a length valid for the family. The longest
  // covers one address, the shortest a whole group of 16.
  const int bits = v6 ? 120 + (flags >> 1) % 9 : 24 + (flags >> 1) % 9;
  return *netip::Prefix::Make(AddrOf(r.Byte(), v6), bits);
}

bool Reference(const FilterSpec& s, std::uint8_t proto, const netip::Addr& src, const netip::Addr& dst,
               std::uint16_t port, bool all_ports) {
  for (const auto& m : s.matches) {
    bool proto_ok = false;
    for (auto p : m.protos) proto_ok |= p == proto;
    bool src_ok = false;
    for (const auto& sp : m.srcs) src_ok |= sp.Contains(src);
    if (!proto_ok || !src_ok) continue;
    for (const auto& d : m.dsts) {
      if (!d.net.Contains(dst)) continue;
      if (!HasPorts(proto)) return true;
      // With all_ports the packet's port is ignored and only a full 0-65535 range admits it;
      // 1-65535 does not.
      if (all_ports ? (d.first == 0 && d.last == 65535) : (port >= d.first && port <= d.last)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static base::ManualClock clock(base::TimePoint(std::chrono::hours(1)));
  Reader r{data, size};
  FilterSpec spec;
  const int matches = r.Byte() % 12;
  for (int i = 0; i < matches; ++i) {
    FilterMatch m;
    // Counting down to 0 inclusive runs at least once, so no match has an empty protocol, source
    // or destination list.
    for (int j = r.Byte() % 4; j >= 0; --j) m.protos.push_back(kProtos[r.Byte() % 6]);
    for (int j = r.Byte() % 3; j >= 0; --j) m.srcs.push_back(PrefixOf(r));
    for (int j = r.Byte() % 4; j >= 0; --j) {
      PortRange d{PrefixOf(r), 0, 65535};
      // Kind 0 keeps the full range, 1 is a single port, 2 spans up to four ports such as 6-9, and
      // 3 misses the full range by one port.
      const std::uint8_t kind = r.Byte() % 4;
      if (kind == 1) d.first = d.last = r.Word() % 8;
      if (kind == 2) {
        d.first = r.Word() % 8;
        d.last = static_cast<std::uint16_t>(d.first + r.Byte() % 4);
      }
      if (kind == 3) d.first = 1;
      m.dsts.push_back(d);
    }
    spec.matches.push_back(std::move(m));
  }
  auto f = Filter::Make(spec, nullptr, clock);
  // The rest of the input becomes packets; each turn takes at least one byte, so the loop ends.
  while (r.n > 0) {
    const bool v6 = r.Byte() & 1;
    const std::uint8_t proto = kProtos[r.Byte() % 6];
    const netip::Addr src = AddrOf(r.Byte(), v6), dst = AddrOf(r.Byte(), v6);
    const std::uint16_t port = r.Word() % 8;
    const bool all = r.Byte() & 1;
    if (f->Admits(proto, src, dst, port, all) != Reference(spec, proto, src, dst, port, all)) std::abort();
  }
  return 0;
}
