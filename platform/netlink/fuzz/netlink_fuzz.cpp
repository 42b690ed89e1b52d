// libFuzzer target: a received buffer split into messages, and every typed
// parser run over each message. Nothing may read outside the input.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/netlink/message.h"
#include "platform/netlink/types.h"

// The netip code pulls in fmt's floating-point formatting, whose comparisons
// g++ traces with hooks that clang's libFuzzer runtime does not define.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

using namespace kestramar::netlink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data, data + size);
  auto messages = SplitMessages(copy);
  if (!messages) return 0;
  for (const Message& m : *messages) {
    static_cast<void>(ParseErrorCode(m));
    static_cast<void>(ParseLink(m));
    static_cast<void>(ParseAddress(m));
    static_cast<void>(ParseRoute(m));
    static_cast<void>(ParseRule(m));
    static_cast<void>(SplitAttributes(m.payload));
  }
  return 0;
}
