// libFuzzer target: the Binding response parser and the server's answer to
// arbitrary datagrams. Nothing may read or write outside its buffers; every
// answer is a sound STUN message whose Binding success the parser reads back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/stun/message.h"

// The netip code pulls in fmt's floating-point formatting, whose comparisons
// g++ traces with hooks that clang's libFuzzer runtime does not define.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

using namespace kestramar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  static_cast<void>(stun::ParseBindingResponse(in));
  static_cast<void>(stun::LooksLikeStun(in));
  std::array<std::uint8_t, stun::kMaxAnswerSize> out;
  const auto from = netip::AddrPort(netip::Addr::V4(192, 0, 2, 1), 3478);
  const std::size_t n = stun::AnswerRequest(in, from, out);
  if (n == 0) return 0;
  if (n > out.size() || !stun::LooksLikeStun(std::span(out).first(n))) std::abort();
  if (out[1] == 0x01) {
    auto r = stun::ParseBindingResponse(std::span(out).first(n));
    if (!r || r->mapped != from) {
      std::fprintf(stderr, "answer does not parse back\n");
      std::abort();
    }
  }
  return 0;
}
