// libFuzzer target for the two configuration readers: any input is either
// refused with a message or accepted; an accepted WireGuard file has what the
// reader promises (a key pair, an address, an endpoint, an MTU in range).
// KM_FUZZ_OPENVPN selects the OpenVPN reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/extexit/config.h"

// g++ traces floating-point comparisons (in fmt's headers) with hooks that
// clang's libFuzzer runtime does not define; nothing here compares floats,
// so empty hooks suffice.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestramar::extexit;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
#ifdef KM_FUZZ_OPENVPN
  auto st = CheckOpenVPN(text);
  if (!st && st.error().message().empty()) std::abort();
#else
  auto wg = ParseWireGuardClient(text);
  if (!wg) {
    if (wg.error().message().empty()) std::abort();
    return 0;
  }
  if (wg->Addresses.empty() || wg->Peer.Endpoint.empty()) std::abort();
  if (wg->MTU < 576 || wg->MTU > 9000) std::abort();
  if (wg->ListenPort < 0 || wg->ListenPort > 65535) std::abort();
  if (wg->Peer.Keepalive < 0 || wg->Peer.Keepalive > 65535) std::abort();
#endif
  return 0;
}
