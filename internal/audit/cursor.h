#pragma once
// The page cursor of the audit lists: unpadded URL-safe base64 of "<ts>:<id>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestramar::audit {

struct Cursor {
  std::int64_t Ts = 0;
  std::string ID;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

std::string EncodeCursor(const Cursor& cursor);
// Anything malformed is no cursor: the list starts at the newest row.
std::optional<Cursor> DecodeCursor(std::string_view text);
// The next cursor is returned only for a full, non-empty page.
inline constexpr int kDefaultPageSize = 100;
inline bool PageHasNext(std::size_t rows, int limit) { return limit > 0 && rows == static_cast<std::size_t>(limit); }

}  // namespace kestramar::audit
