#include "internal/core/json_members.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace kestramar::core {
namespace json = boost::json;

bool readString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool readInt(const json::object& o, std::string_view key, std::int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return true;
  if (v->is_int64()) out = v->get_int64();
  else if (v->is_uint64()) out = static_cast<std::int64_t>(v->get_uint64());
  else return false;
  return true;
}

bool readBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

bool readUint(const json::object& o, std::string_view key, std::optional<std::uint64_t>& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return true;
  if (v->is_uint64()) out = v->get_uint64();
  else if (v->is_int64() && v->get_int64() >= 0) out = static_cast<std::uint64_t>(v->get_int64());
  else return false;
  return true;
}

bool readStrings(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> read;
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) return false;
    read.emplace_back(item.get_string());
  }
  out.insert(out.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  return true;
}

void putString(json::object& o, std::string_view key, const std::string& value, bool omit_empty) {
  if (!omit_empty || !value.empty()) o.emplace(key, value);
}

void putStrings(json::object& o, std::string_view key, const std::vector<std::string>& values, bool omit_empty) {
  if (omit_empty && values.empty()) return;
  json::array a;
  a.reserve(values.size());
  for (const std::string& v : values) a.emplace_back(v);
  o.emplace(key, std::move(a));
}

}  // namespace kestramar::core
