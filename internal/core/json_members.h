#pragma once
// Readers and writers of the members of JSON objects that this package
// keeps in its columns. Each reader leaves `out` as it is for an absent
// member and answers false, `out` unchanged, for a member of another type
// than the one written; the caller decides whether that is a refusal or a
// default kept. Kept apart so that only files that decode compile
// Boost.JSON.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestramar::core {

bool readString(const boost::json::object& o, std::string_view key, std::string& out);
bool readInt(const boost::json::object& o, std::string_view key, std::int64_t& out);
bool readBool(const boost::json::object& o, std::string_view key, bool& out);
// A non-negative integer.
bool readUint(const boost::json::object& o, std::string_view key, std::optional<std::uint64_t>& out);
// An array whose every element is a string, appended to `out`.
bool readStrings(const boost::json::object& o, std::string_view key, std::vector<std::string>& out);

// Writes the member unless `omit_empty` and the value is empty.
void putString(boost::json::object& o, std::string_view key, const std::string& value, bool omit_empty);
void putStrings(boost::json::object& o, std::string_view key, const std::vector<std::string>& values,
                bool omit_empty);

}  // namespace kestramar::core
