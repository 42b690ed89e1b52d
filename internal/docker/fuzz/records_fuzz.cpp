// libFuzzer target for the readers of the Engine's replies: any body is
// either refused with a message or read, and the address chosen from what
// was read is a usable one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/docker/records.h"

// g++ traces floating-point comparisons (in fmt's and Boost.JSON's headers)
// with hooks that clang's libFuzzer runtime does not define.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}

namespace {

void CheckAddr(const kestramar::docker::Networks& nets) {
  auto a = kestramar::docker::pickAddr(nets, "");
  if (!a) {
    if (a.error().message().empty()) std::abort();
    return;
  }
  if (!a->IsValid() || a->IsUnspecified() || a->IsLoopback() || a->Is4In6()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestramar::docker;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto list = DecodeSummaries(body)) {
    for (const auto& s : *list) CheckAddr(s.NetworkSettings);
  } else if (list.error().message().empty()) {
    std::abort();
  }
  if (auto one = DecodeInspect(body)) {
    CheckAddr(one->NetworkSettings);
  } else if (one.error().message().empty()) {
    std::abort();
  }
  return 0;
}
