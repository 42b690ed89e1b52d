#pragma once
// Unicode case mappings and white space, from tables generated out of the
// Unicode Character Database (see tables.h).
//
// The mappings are the simple, one-code-point-to-one ones: lower-casing by
// the lower-case mapping of UnicodeData.txt (so KELVIN SIGN U+212A becomes
// "k"), case folding by the C and S entries of CaseFolding.txt (so "ẞ" and
// "ß" fold alike but neither folds to "ss"). Neither depends on a locale.
//
// Text is UTF-8. Each invalid unit of the input (see utf8.h) becomes U+FFFD
// in the output of ToLower and CaseFold, so their output is always
// well-formed; EqualFold treats invalid units as equal only when their
// bytes are.

#include <string>
#include <string_view>

#include "platform/unicode/utf8.h"

namespace kestramar::unicode {

// The Unicode version of the tables, such as "15.0.0".
std::string_view Version();

// The simple lower-case mapping and the simple case folding of one code
// point; code points without one map to themselves.
char32_t LowerCodePoint(char32_t cp);
char32_t FoldCodePoint(char32_t cp);
// Whether `cp` has the White_Space property.
bool IsSpace(char32_t cp);

std::string ToLower(std::string_view utf8);
std::string CaseFold(std::string_view utf8);
// Whether the two texts are equal after simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// `utf8` without leading and trailing white space (White_Space property).
// An invalid unit is not white space.
std::string_view TrimSpace(std::string_view utf8);

}  // namespace kestramar::unicode
