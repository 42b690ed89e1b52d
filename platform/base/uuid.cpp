#include "platform/base/uuid.h"

#include "platform/base/encoding.h"

namespace kestramar::base {

std::string Uuid::ToString() const {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string hex = HexEncode(raw);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Result<Uuid> Uuid::ParseHex32(std::string_view text) {
  if (text.size() != 32) return Fail("invalid UUID " + Quote(text));
  auto raw = HexDecode(text);
  if (!raw) return Fail("invalid UUID " + Quote(text));
  Uuid u;
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>((*raw)[i]);
  return u;
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return Fail("invalid UUID " + Quote(text));
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    hex += text[i];
  }
  auto u = ParseHex32(hex);
  if (!u) return Fail("invalid UUID " + Quote(text));
  return u;
}

}  // namespace kestramar::base
