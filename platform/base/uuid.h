#pragma once
// UUIDs as 16 bytes, with their canonical 36-character lower-case text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
  std::string ToString() const;
  // The canonical hyphenated form in either letter case; "invalid UUID %q" otherwise.
  static Result<Uuid> Parse(std::string_view text);
  // 32 hexadecimal digits without hyphens, either letter case.
  static Result<Uuid> ParseHex32(std::string_view text);

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace kestramar::base
