#pragma once
// Small conversions every area of the domain service uses: times to and
// from the Unix milliseconds of the database, optional texts, and JSON
// texts of values, and `JSONStrings`, which reads such a JSON list back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"

namespace kestramar::core {

// Unix time in milliseconds.
inline std::int64_t ms(base::TimePoint t) { return base::UnixMillis(t); }
// The milliseconds of `ms`, for a nullable column; always present.
inline std::optional<std::int64_t> nullMs(base::TimePoint t) { return ms(t); }
// The instant of Unix milliseconds `millis` (UTC).
inline base::TimePoint FromMs(std::int64_t millis) { return base::FromUnixMillis(millis); }
// The longest beginning of `text` of at most `max` bytes that does not end
// inside a UTF-8 sequence, so that a cut valid text stays valid.
inline std::string_view cutUTF8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}
// Absent for the empty text, else the text (a single blank is present).
inline std::optional<std::string> nullStr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// A value escaped for a URL query: unreserved characters stand, every
// other byte is percent-encoded.
std::string queryEscape(std::string_view text);

// Aborts on an empty organisation id: an organisation's operation reached
// without one is a fault of the caller, never of the request.
void requireOrg(std::string_view org_id);

// The JSON encoding of a list of texts ("[]" when empty) and of an object
// of texts (members in key order). Other values: json_helpers.h.
std::string jsonStr(const std::vector<std::string>& values);
std::string jsonStr(const std::map<std::string, std::string>& values);

// A JSON array of strings; anything else gives an empty list.
std::vector<std::string> JSONStrings(std::string_view json, std::string* problem = nullptr);

}  // namespace kestramar::core
