/*
 * Packs a row's time and id into one text and unpacks it again, answering malformed text with no
 * cursor rather than an error.
 */
#include "internal/audit/cursor.h"

#include <charconv>

#include "platform/base/encoding.h"

namespace kestramar::audit {

std::string EncodeCursor(const Cursor& cursor) {
  return base::Base64Encode(std::to_string(cursor.Ts) + ":" + cursor.ID, base::Base64::kUrlRaw);
}

std::optional<Cursor> DecodeCursor(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto raw = base::Base64Decode(text, base::Base64::kUrlRaw);
  if (!raw) return std::nullopt;
  const auto colon = raw->find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  Cursor c;
  const char* first = raw->data();
  const char* last = raw->data() + colon;
  auto [ptr, ec] = std::from_chars(first, last, c.Ts);
  // Parsing must stop exactly at the colon: "42x:id" fails here, as does a number too large for 64
  // bits.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  c.ID = raw->substr(colon + 1);
  return c;
}

}  // namespace kestramar::audit
