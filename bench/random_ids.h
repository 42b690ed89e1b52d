#pragma once
// Random identifiers for the benchmarks' generated workloads, drawn from
// the workload's own generator so that a seed gives the same workload.

#include <random>
#include <string>

namespace kestramar::bench {

// `digits` lower-case hexadecimal digits.
inline std::string RandomHex(std::mt19937_64& rng, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kDigits[rng() % 16];
  return s;
}

// An id in the canonical UUID form, as the server makes them (version 7).
inline std::string RandomId(std::mt19937_64& rng) {
  return "0190a1b2-" + RandomHex(rng, 4) + "-7" + RandomHex(rng, 3) + "-8" + RandomHex(rng, 3) + "-" +
         RandomHex(rng, 12);
}

}  // namespace kestramar::bench
