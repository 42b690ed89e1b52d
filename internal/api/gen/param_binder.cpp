/*
 * Turns the text of path and query parameters into values. A path value is first taken decoded
 * from the request and then goes through the overload for plain text, so both ways in share the
 * check for an empty value. A query is split once into views of its raw text, and a lookup by name
 * scans those pairs, decoding just what is marked as escaped. The raw query text must therefore
 * outlive the object that holds its pairs.
 */
#include "internal/api/gen/param_binder.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "platform/http/request.h"
#include "platform/http/router.h"

namespace kestramar::apigen {
namespace {

base::Failure EmptyValue(std::string_view name) {
  return base::Failure("parameter '" + std::string(name) + "' is empty, can't bind its value");
}

base::Result<std::string> DecodeComponent(std::string_view raw, bool escaped) {
  if (!escaped) return std::string(raw);
  return http::DecodeQueryComponent(raw);
}

}  // namespace

base::Result<base::Uuid> BindPathUuid(std::string_view name, std::string_view value) {
  if (value.empty()) return base::Fail(EmptyValue(name));
  return base::Uuid::Parse(value);
}

base::Result<std::string> BindPathString(std::string_view name, std::string_view value) {
  if (value.empty()) return base::Fail(EmptyValue(name));
  return std::string(value);
}

base::Result<base::Uuid> BindPathUuid(const http::Request& r, std::string_view name) {
  KM_ASSIGN_OR_RETURN(auto value, http::DecodedPathValue(r, name));
  return BindPathUuid(name, value);
}

base::Result<std::string> BindPathString(const http::Request& r, std::string_view name) {
  KM_ASSIGN_OR_RETURN(auto value, http::DecodedPathValue(r, name));
  return BindPathString(name, value);
}

QueryValues::QueryValues(std::string_view raw_query) {
  // One pass: a pair ends at "&", its key at its first "=".
  constexpr auto npos = std::string_view::npos;
  Pair p;
  std::size_t start = 0, eq = npos;
  bool semicolon = false;
  // Runs one step past the end, where a made-up "&" closes the last pair: "a=1" has size 3 and is
  // stored at i = 3.
  for (std::size_t i = 0; i <= raw_query.size(); ++i) {
    const char c = i < raw_query.size() ? raw_query[i] : '&';
    if (c == '&') {
      // In "a=1&&b=2" the piece between the two "&" has i == start and adds no pair.
      if (i > start && !semicolon) {
        p.key = raw_query.substr(start, (eq == npos ? i : eq) - start);
        p.value = eq == npos ? std::string_view() : raw_query.substr(eq + 1, i - eq - 1);
        Add(p);
      }
      p = Pair{};
      start = i + 1;
      eq = npos;
      semicolon = false;
    } else if (c == '=' && eq == npos) {
      // Later "=" belong to the value: "a=b=c" gives key "a" and value "b=c".
      eq = i;
    } else if (c == '%' || c == '+') {
      (eq == npos ? p.escaped_key : p.escaped_value) = true;
    } else if (c == ';') {
      semicolon = true;
    }
  }
}

void QueryValues::Add(const Pair& p) {
  // more_ is used once inline_ is full, so size_ is also its offset in Single: the ninth pair is
  // number 8, more_[0].
  if (size_ < kInline) {
    inline_[size_++] = p;
  } else {
    more_.push_back(p);
  }
}

base::Result<std::optional<std::string>> QueryValues::Single(std::string_view name, bool required) const {
  std::optional<std::string> found;
  for (std::size_t i = 0; i < size_ + more_.size(); ++i) {
    const Pair& p = i < size_ ? inline_[i] : more_[i - size_];
    if (p.escaped_key) {
      // A key that does not decode matches no name, so its pair is passed over without a failure.
      auto key = http::DecodeQueryComponent(p.key);
      if (!key || *key != name) continue;
    } else if (p.key != name) {
      continue;
    }
    auto value = DecodeComponent(p.value, p.escaped_value);
    if (!value) continue;  // a pair that does not decode is not there
    // Comes after decoding, so an undecodable pair does not count as a repeat.
    if (found) return base::Fail("multiple values for single value parameter '" + std::string(name) + "'");
    found = std::move(*value);
  }
  if (!found && required) {
    return base::Fail(base::Failure::Of(kMissingRequiredParam).Wrap("query parameter '" + std::string(name) + "'"));
  }
  return found;
}

base::Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v);
  // from_chars takes a "-" but no "+": after a "+" a digit must follow.
  const bool signed_twice = digits.size() != text.size() && !digits.empty() && digits.front() == '-';
  // Must precede the next check, which would catch this error code too and call the number
  // invalid.
  if (ec == std::errc::result_out_of_range) {
    return base::Fail("integer \"" + std::string(text) + "\" is out of the 64-bit range");
  }
  // "" and "-" give an error code, "5x" stops with p before end, and "+-5" parses as -5 but is
  // refused by signed_twice.
  if (ec != std::errc() || p != end || signed_twice) {
    return base::Fail("invalid integer \"" + std::string(text) + "\"");
  }
  return v;
}

}  // namespace kestramar::apigen
