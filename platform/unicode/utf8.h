#pragma once
// UTF-8 decoding and encoding.
//
// Decoding follows the Unicode standard's definition of well-formed UTF-8
// (Table 3-7): overlong forms, surrogates (U+D800..U+DFFF), values above
// U+10FFFF, stray continuation bytes and cut sequences are ill-formed. Each
// maximal ill-formed subpart (the longest prefix of a well-formed sequence
// that the bytes begin, or else one byte) counts as one invalid unit, which
// decodes to U+FFFD; this is the replacement practice that the standard
// recommends, so "\xE2\x82A" is one invalid unit followed by "A", and a
// surrogate "\xED\xA0\x80" is three.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestramar::unicode {

inline constexpr char32_t kReplacementChar = U'\uFFFD';
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

struct Decoded {
  char32_t code_point;  // kReplacementChar when !valid
  std::size_t size;     // bytes consumed, at least 1
  bool valid;
};

// The first code point of `utf8`, or the first invalid unit. `utf8` must not
// be empty.
Decoded DecodeFirst(std::string_view utf8);

// Whether all of `text` is well-formed UTF-8.
bool IsValidUTF8(std::string_view text);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF
// appends U+FFFD instead.
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace kestramar::unicode
