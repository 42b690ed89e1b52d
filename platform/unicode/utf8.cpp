#include "platform/unicode/utf8.h"

#include <cstdint>

namespace kestramar::unicode {
namespace {

// The length of the sequence that a lead byte begins and the allowed range
// of its second byte (Table 3-7); later bytes are always 0x80..0xBF.
struct Lead {
  std::uint8_t length;  // 0: not a lead byte
  std::uint8_t second_lo;
  std::uint8_t second_hi;
};

constexpr Lead LeadOf(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};  // continuation bytes; C0 and C1 only start overlong forms
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlong three-byte forms
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlong four-byte forms
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

Decoded DecodeFirst(std::string_view utf8) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(utf8[i]); };
  const std::uint8_t b0 = byte(0);
  const Lead lead = LeadOf(b0);
  if (lead.length == 1) return {b0, 1, true};
  if (lead.length == 0) return {kReplacementChar, 1, false};

  char32_t cp = b0 & (0x7F >> lead.length);
  for (std::size_t i = 1; i < lead.length; ++i) {
    const std::uint8_t lo = i == 1 ? lead.second_lo : 0x80;
    const std::uint8_t hi = i == 1 ? lead.second_hi : 0xBF;
    if (i >= utf8.size() || byte(i) < lo || byte(i) > hi) return {kReplacementChar, i, false};
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  return {cp, lead.length, true};
}

bool IsValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = DecodeFirst(text.substr(i));
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > kMaxCodePoint) cp = kReplacementChar;
  const auto put = [&](char32_t v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | cp >> 6);
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | cp >> 12);
    put(0x80 | (cp >> 6 & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | cp >> 18);
    put(0x80 | (cp >> 12 & 0x3F));
    put(0x80 | (cp >> 6 & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

}  // namespace kestramar::unicode
