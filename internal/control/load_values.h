#pragma once
// Readers of stored values for the organisation loader, each lenient: a
// value that does not parse gives an empty or absent result, never a
// failure.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/core.h"
#include "internal/core/helpers.h"
#include "platform/netip/netip.h"

namespace kestramar::control {

// The JSON value of the text; null when it does not parse.
inline boost::json::value parseJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return nullptr;
  return v;
}

// The strings of a stored JSON list (core::JSONStrings), without the
// parser for the stored default "[]".
inline std::vector<std::string> jsonStrings(std::string_view text) {
  if (text == "[]") return {};
  return core::JSONStrings(text);
}

// Whether the text can be an IP address at all: only hex digits, dots and
// colons. Empty text and the placeholders stored for a missing address
// skip the parser, whose failure builds a message.
inline bool mayBeAddr(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
}

// The instant of nullable Unix milliseconds.
inline std::optional<base::TimePoint> optTime(const std::optional<std::int64_t>& millis) {
  if (!millis) return std::nullopt;
  return core::FromMs(*millis);
}

// The texts that parse as prefixes, in order.
inline std::vector<netip::Prefix> parsePrefixes(const std::vector<std::string>& texts) {
  std::vector<netip::Prefix> out;
  for (const auto& t : texts) {
    if (auto p = netip::Prefix::Parse(t)) out.push_back(*p);
  }
  return out;
}

// The records of a list found by their ID; the list must not change size
// while the index is used. Of records with equal IDs the first is found.
template <class T>
class byID {
 public:
  explicit byID(std::vector<T>& items) : items_(items) {
    for (std::size_t i = 0; i < items.size(); ++i) index_.emplace(items[i].ID, i);
  }
  T* find(std::string_view id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &items_[it->second];
  }

 private:
  std::vector<T>& items_;
  std::map<std::string_view, std::size_t> index_;
};

}  // namespace kestramar::control
