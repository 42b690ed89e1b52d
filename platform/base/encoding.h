#pragma once
// Text encodings of bytes. Byte sequences are carried in std::string
// (std::string_view for views), as is usual for binary data in this code base.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::base {

enum class Base64 {
  kStd,     // RFC 4648 standard alphabet with "=" padding
  kStdRaw,  // standard alphabet, no padding
  kUrl,     // URL-safe alphabet with padding
  kUrlRaw,  // URL-safe alphabet, no padding
};

std::string Base64Encode(std::string_view bytes, Base64 variant = Base64::kStd);
// Strict about padding for the variant; carriage returns and line feeds are
// ignored. Fails with "illegal base64 data at input byte %d".
Result<std::string> Base64Decode(std::string_view text, Base64 variant = Base64::kStd);

// RFC 4648 base32 in lower case, without padding.
std::string Base32Lower(std::string_view bytes);

std::string HexEncode(std::string_view bytes);  // lower case
// The value of one hex digit of either case, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Accepts either case; fails with "invalid hex text".
Result<std::string> HexDecode(std::string_view text);

// The value in double quotes with escapes, as a "%q" placeholder writes it:
// C0 controls and DEL as \n, \t, ... or \xNN, C1 controls as \u0085, bytes
// that are not UTF-8 as \xNN; other UTF-8 text is kept.
std::string Quote(std::string_view text);

// Whether a log value must be quoted: empty, or holds a blank, a double
// quote, an equals sign, a control character (C0, DEL or C1: U+0080..U+009F)
// or bytes that are not UTF-8.
bool NeedsQuoting(std::string_view text);

std::string ToLower(std::string_view text);
std::string_view TrimSpace(std::string_view text);

}  // namespace kestramar::base
