#pragma once
// Unsigned decimal numbers read from text: digits only, the whole text, no
// sign, no blanks, no overflow.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace kestramar::base {

// The value of `text`, or nothing when it is empty, holds anything but the
// digits 0-9 or does not fit in T.
template <std::unsigned_integral T>
std::optional<T> ParseDecimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace kestramar::base
