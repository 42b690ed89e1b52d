/*
 * Reads a number and its unit over and over until the text is used up, adding each pair to a sum
 * in nanoseconds that is rounded once at the end. One bad piece refuses the whole text.
 */
#include "cmd/kestramard/duration.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace kestramar::cmd {

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto bad = [&] { return base::Fail(fmt::format("invalid duration \"{}\"", text)); };
  if (text.empty()) return bad();
  std::string_view rest = text;
  double total = 0;
  while (!rest.empty()) {
    std::size_t digits = 0;
    bool dot = false;
    // A second dot ends the number, so "1.2.3s" leaves ".3s", which matches no unit.
    while (digits < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[digits])) || (rest[digits] == '.' && !dot))) {
      if (rest[digits] == '.') dot = true;
      ++digits;
    }
    if (digits == 0 || (digits == 1 && dot)) return bad();
    const double value = std::strtod(std::string(rest.substr(0, digits)).c_str(), nullptr);
    rest.remove_prefix(digits);
    double unit = 0;
    // "ms" has to be tried before "m", or "200ms" would read as 200 minutes and a stray "s".
    if (rest.starts_with("ms")) {
      unit = 1e6;
      rest.remove_prefix(2);
    } else if (rest.starts_with("s")) {
      unit = 1e9;
      rest.remove_prefix(1);
    } else if (rest.starts_with("m")) {
      unit = 60e9;
      rest.remove_prefix(1);
    } else if (rest.starts_with("h")) {
      unit = 3600e9;
      rest.remove_prefix(1);
    } else {
      return bad();
    }
    total += value * unit;
  }
  // Beyond about 292 years a count of nanoseconds overflows.
  if (!std::isfinite(total) || total > 9.2e18) return bad();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(total)));
}

}  // namespace kestramar::cmd
