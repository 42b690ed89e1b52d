// Claim paths and the role and group values read through them.

#include <algorithm>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "internal/core/idp_client.h"
#include "platform/base/encoding.h"

namespace kestramar::core::idp {
namespace {

namespace json = boost::json;
using base::Fail;
using base::Result;

std::string_view TypeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "unknown";
}

constexpr std::string_view kZitadelPrefix = "urn:zitadel:iam:org:project:";
constexpr std::string_view kZitadelSuffix = ":roles";

// ^urn:zitadel:iam:org:project:[^:]+:roles$
bool ProjectRolesClaim(std::string_view name) {
  if (!name.starts_with(kZitadelPrefix) || !name.ends_with(kZitadelSuffix)) return false;
  if (name.size() <= kZitadelPrefix.size() + kZitadelSuffix.size()) return false;
  const auto middle = name.substr(kZitadelPrefix.size(), name.size() - kZitadelPrefix.size() - kZitadelSuffix.size());
  return middle.find(':') == std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> ParsePath(std::string_view path) {
  const std::string_view s = base::TrimSpace(path);
  std::vector<std::string> keys;
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (n == 0) return keys;
  if (s[0] == '.') {
    ++i;
    if (i == n || s[i] == '.') return Fail("empty segment in claim path");
  }
  while (i < n) {
    if (s[i] == '[') {
      if (i + 1 >= n || s[i + 1] != '"') return Fail("\"[\" in claim path must open a [\"...\"] segment");
      const auto end = s.find("\"]", i + 2);
      if (end == std::string_view::npos) return Fail("unterminated [\"...\"] in claim path");
      keys.emplace_back(s.substr(i + 2, end - i - 2));
      i = end + 2;
    } else {
      const auto end = s.find_first_of(".[", i);
      const auto stop = end == std::string_view::npos ? n : end;
      keys.emplace_back(s.substr(i, stop - i));
      i = stop;
    }
    if (i < n && s[i] == '.') {
      ++i;
      if (i == n || s[i] == '.') return Fail("empty segment in claim path");
    }
  }
  return keys;
}

Result<std::vector<std::string>> valuesOf(const json::value& claim, std::string_view format) {
  std::vector<std::string> out;
  if (format.empty() || format == "string_array") {
    if (claim.is_string()) return std::vector<std::string>{std::string(claim.as_string())};
    if (!claim.is_array()) return Fail(fmt::format("claim is {}, expected string array", TypeName(claim)));
    for (const auto& v : claim.as_array()) {
      if (!v.is_string()) return Fail(fmt::format("claim array contains {}, expected strings", TypeName(v)));
      out.emplace_back(v.as_string());
    }
    return out;
  }
  if (format == "comma_separated") {
    if (!claim.is_string()) return Fail(fmt::format("claim is {}, expected comma-separated string", TypeName(claim)));
    std::string_view rest = claim.as_string();
    while (true) {
      const auto comma = rest.find(',');
      const auto part = base::TrimSpace(rest.substr(0, comma));
      if (!part.empty()) out.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  if (format == "object_keys") {
    if (!claim.is_object()) return Fail(fmt::format("claim is {}, expected object with role keys", TypeName(claim)));
    for (const auto& m : claim.as_object()) out.emplace_back(m.key());
    return out;
  }
  return Fail(fmt::format("unknown claim format {}", base::Quote(format)));
}

Result<std::vector<std::string>> ExtractValues(const json::object& claims, std::string_view preset,
                                               std::string_view path, std::string_view format) {
  std::vector<std::string> out;
  if (!base::TrimSpace(path).empty()) {
    KM_ASSIGN_OR_RETURN(auto keys, ParsePath(path));
    const json::object* cur = &claims;
    const json::value* found = nullptr;
    for (const auto& k : keys) {
      if (cur == nullptr) {
        found = nullptr;
        break;
      }
      auto it = cur->find(k);
      if (it == cur->end()) {
        found = nullptr;
        break;
      }
      found = &it->value();
      cur = found->is_object() ? &found->as_object() : nullptr;
    }
    if (found != nullptr) {
      auto vals = valuesOf(*found, format);
      if (!vals) return Fail(vals.error().Wrap(path));
      out.insert(out.end(), vals->begin(), vals->end());
    }
  } else if (!path.empty()) {
    // A path of white space alone selects the whole claim set; no path at
    // all selects nothing.
    auto vals = valuesOf(json::value(claims), format);
    if (!vals) return Fail(vals.error().Wrap(path));
    out.insert(out.end(), vals->begin(), vals->end());
  }
  if (preset == "zitadel") {
    std::vector<std::string_view> names;
    for (const auto& m : claims) {
      if (ProjectRolesClaim(m.key())) names.push_back(m.key());
    }
    std::sort(names.begin(), names.end());
    for (const auto name : names) {
      auto vals = valuesOf(claims.at(name), "object_keys");
      if (!vals) return Fail(vals.error().Wrap(name));
      out.insert(out.end(), vals->begin(), vals->end());
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kestramar::core::idp
