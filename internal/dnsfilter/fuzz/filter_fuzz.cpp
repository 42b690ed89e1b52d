// libFuzzer target: Parse in each format (chosen by the first byte) and
// Decode of what it stored, which must give back as many names as it
// counted; with KM_FUZZ_DECODE, Decode of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/dnsfilter/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
#ifdef KM_FUZZ_DECODE
  if (auto set = kestramar::dnsfilter::Decode(in)) (void)set->Verdict("a.b.example.com");
#else
  if (in.empty()) return 0;
  static constexpr std::string_view kFormats[] = {"hosts", "domains", "adblock"};
  auto parsed = kestramar::dnsfilter::Parse(kFormats[static_cast<unsigned char>(in[0]) % 3], in.substr(1));
  if (!parsed) return 0;
  auto set = kestramar::dnsfilter::Decode(parsed->content);
  if (!set || static_cast<std::int64_t>(set->Len()) != parsed->entries) std::abort();
#endif
  return 0;
}
