#pragma once
// JSON of the generated records, without a JSON library in sight.
//
// Each record header declares, for its record T:
//   void AppendJson(std::string& out, const T& v);
//   base::Status DecodeJson(std::string_view json, T& out);
// and, for the records that a request or response body is a list of,
//   base::Status DecodeJson(std::string_view json, std::vector<T>& out);
// This header adds the writers of the values inside records, lists of
// anything that has a writer, and the two conveniences
//   std::string EncodeJson(const T& v);          // a record or a list of them
//   base::Result<T> DecodeJson<T>(std::string_view json);
//
// Writing: members in the record's field order, absent optionals left out
// (never null), map members sorted by key, times in RFC 3339 UTC with a
// fraction only when it is not zero. Strings are escaped minimally (quote,
// backslash, control characters); bytes that are not UTF-8 are written as
// U+FFFD, so the output is always valid JSON.
//
// Reading checks the JSON types, times (any offset) and e-mail addresses and
// nothing else: unknown members are ignored, a missing member keeps its
// default (an optional stays empty, so absent and empty differ), null reads
// as missing, and enumeration values outside their list are kept. A failure
// names the member, "json: devices[2].createdAt: invalid time \"x\"", and
// keeps the failure of a time or address as its cause.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/gen/record_types.h"

namespace kestramar::apigen {

void AppendJson(std::string& out, std::string_view v);
void AppendJson(std::string& out, const char* v) = delete;  // would pick the bool overload
void AppendJson(std::string& out, std::int64_t v);
void AppendJson(std::string& out, bool v);
// JSON has no NaN or infinity: NaN writes as 0, infinities as the largest
// finite float of their sign.
void AppendJson(std::string& out, float v);
void AppendJson(std::string& out, Time v);
void AppendJson(std::string& out, const Email& v);
void AppendJson(std::string& out, const RawJson& v);
void AppendJson(std::string& out, const JsonMap& v);

template <class E>
void AppendJson(std::string& out, const StringEnum<E>& v) {
  AppendJson(out, std::string_view(v.value()));
}

template <class T>
void AppendJson(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.push_back(',');
    first = false;
    AppendJson(out, item);
  }
  out.push_back(']');
}

template <class T>
std::string EncodeJson(const T& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

template <class T>
base::Result<T> DecodeJson(std::string_view json) {
  T v;
  KM_TRY(DecodeJson(json, v));
  return v;
}

// A member key and its colon, for the generated writers: the literal is
// already escaped.
template <std::size_t N>
void AppendLiteral(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

// One text member of an object as written: what comes before its value
// (already escaped: a comma, the quoted key and the colon) and the text,
// written as a JSON string.
struct TextMember {
  std::string_view lead;
  std::string_view text;
};
// Copies `v` to `q` and tells whether it is written as it stands between
// the quotes of a JSON string (no control character, quote, backslash or
// byte from 0x80 up); when not, the bytes at `q` are of no use.
bool PutPlain(char* q, std::string_view v);
// Appends each member's lead and then its text as AppendJson writes it, in
// order; in one write when none of the texts needs an escape.
void AppendTextMembers(std::string& out, std::span<const TextMember> members);

}  // namespace kestramar::apigen
