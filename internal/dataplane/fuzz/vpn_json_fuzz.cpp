// libFuzzer target: the JSON a VPN host sends (its interface list) and
// the configuration form. Nothing may crash; what parses is written again
// and reads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/dataplane/vpn_json.h"

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

using namespace kestramar::dataplane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = ParseHostInterfaces(text)) {
    auto again = ParseHostInterfaces(HostInterfacesJSON(*list));
    if (!again || *again != *list) {
      std::fprintf(stderr, "host interfaces do not read back\n");
      std::abort();
    }
  }
  if (auto c = ParseVPNConfig(text)) {
    auto again = ParseVPNConfig(VPNConfigJSON(*c));
    if (!again || *again != *c) {
      std::fprintf(stderr, "VPN configuration does not read back\n");
      std::abort();
    }
  }
  return 0;
}
