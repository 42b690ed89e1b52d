/*
 * Reads typed members out of JSON objects and converts byte strings to and from base64url.
 * ParseObject turns text into an object; the member readers then look up one name each and put
 * that name into the failure text. The byte readers build on the text readers: BytesMember and
 * BytesList fetch strings first and then pass them through FromB64.
 */
#include "platform/webauthn/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "platform/base/encoding.h"

namespace kestramar::webauthn::detail {
namespace json = boost::json;

std::string B64(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64::kUrlRaw); }

// Strips trailing '=' before decoding, so "YQ==" and "YQ" both reach the decoder as "YQ".
base::Result<std::string> FromB64(std::string_view text, std::string_view what) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto out = base::Base64Decode(text, base::Base64::kUrlRaw);
  if (!out) return base::Fail(fmt::format("{} is not base64url", what));
  return std::move(*out);
}

base::Result<json::object> ParseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  // The error_code overload reports bad syntax through ec instead of throwing.
  json::value v = json::parse(text, ec);
  if (ec) return base::Fail(fmt::format("{} is not JSON: {}", what, ec.message()));
  if (!v.is_object()) return base::Fail(fmt::format("{} is not a JSON object", what));
  return std::move(v.as_object());
}

base::Result<std::string> TextMember(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return base::Fail(fmt::format("{} is missing or not a string", name));
  return std::string(v->as_string());
}

base::Result<std::string> BytesMember(const json::object& o, std::string_view name) {
  KM_ASSIGN_OR_RETURN(const std::string text, TextMember(o, name));
  return FromB64(text, name);
}

base::Result<std::int64_t> IntMember(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v != nullptr && v->is_int64()) return v->as_int64();
  // Boost.JSON's parser uses uint64 only for numbers above INT64_MAX, so a parsed
  // 9223372036854775808 fails here; smaller uint64 values occur in objects built in code. A parsed
  // 1.0 is a double and fails as well.
  if (v != nullptr && v->is_uint64() && v->as_uint64() <= INT64_MAX) return static_cast<std::int64_t>(v->as_uint64());
  return base::Fail(fmt::format("{} is missing or not an integer", name));
}

base::Result<bool> BoolMember(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_bool()) return base::Fail(fmt::format("{} is missing or not a boolean", name));
  return v->as_bool();
}

// Only an absent member counts as empty: an explicit null is not an array and fails.
base::Result<std::vector<std::string>> TextList(const json::object& o, std::string_view name) {
  std::vector<std::string> out;
  const json::value* v = o.if_contains(name);
  if (v == nullptr) return out;
  if (!v->is_array()) return base::Fail(fmt::format("{} is not an array", name));
  for (const json::value& e : v->as_array()) {
    if (!e.is_string()) return base::Fail(fmt::format("{} holds a member that is not a string", name));
    out.emplace_back(e.as_string());
  }
  return out;
}

base::Result<std::vector<std::string>> BytesList(const json::object& o, std::string_view name) {
  KM_ASSIGN_OR_RETURN(std::vector<std::string> out, TextList(o, name));
  for (auto& s : out) {
    KM_ASSIGN_OR_RETURN(s, FromB64(s, name));
  }
  return out;
}

}  // namespace kestramar::webauthn::detail
