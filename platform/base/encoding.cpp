/*
 * Converts bytes to base64, base32 and hex text, decodes base64 and hex, and escapes text for
 * quoting. The encoders and decoders work on a bit accumulator or on fixed groups, and the
 * decoders report bad input through Result instead of returning partial output. Quote and
 * NeedsQuoting share one UTF-8 check, so a byte sequence that Quote would escape as invalid or as
 * a C1 control also makes NeedsQuoting answer true. The functions keep no state between calls
 * apart from the two base64 lookup tables, built on first use.
 */
#include "platform/base/encoding.h"

#include <array>
#include <cctype>
#include <fmt/format.h>

namespace kestramar::base {
namespace {

// The position of a character is its 6-bit value. Encoding indexes these strings and the decode
// tables are built from them, so the order matters in both directions.
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsUrl(Base64 v) { return v == Base64::kUrl || v == Base64::kUrlRaw; }
bool IsPadded(Base64 v) { return v == Base64::kStd || v == Base64::kUrl; }

std::array<int8_t, 256> DecodeTable(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  // The cast to uint8_t keeps bytes above 0x7F from becoming negative indexes where char is
  // signed. Entries left at -1 mark characters outside the alphabet.
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

std::string Base64Encode(std::string_view in, Base64 variant) {
  const char* a = IsUrl(variant) ? kUrlAlphabet.data() : kStdAlphabet.data();
  const size_t full = in.size() / 3, rest = in.size() % 3;
  // Without padding, one leftover byte takes 2 characters and two take 3; with padding the last
  // group is 4 long either way.
  const size_t tail = rest == 0 ? 0 : (IsPadded(variant) ? 4 : rest + 1);
  // Sized once and written through a pointer: signing and token paths
  // encode hundreds of bytes per call.
  std::string out(full * 4 + tail, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  for (size_t i = 0; i < full; ++i, p += 3, o += 4) {
    // Three bytes become one 24-bit number, cut into four sextets from the top: "Man" is 0x4D616E,
    // whose first sextet is 19, "T", and the whole group is "TWFu".
    const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    o[3] = a[v & 63];
  }
  if (rest > 0) {
    // The absent bytes count as zero bits: "M" gives 0x4D0000, sextets 19 and 16, so "TQ", or
    // "TQ==" when padded.
    uint32_t v = uint32_t(p[0]) << 16;
    if (rest == 2) v |= uint32_t(p[1]) << 8;
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    if (rest == 2) o[2] = a[(v >> 6) & 63];
    if (IsPadded(variant)) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64 variant) {
  static const auto std_table = DecodeTable(kStdAlphabet);
  static const auto url_table = DecodeTable(kUrlAlphabet);
  const auto& table = IsUrl(variant) ? url_table : std_table;
  const bool padded = IsPadded(variant);
  // The position is the index of the offending character, or the text's length when the fault
  // shows only at the end.
  auto bad = [](size_t pos) { return Fail(fmt::format("illegal base64 data at input byte {}", pos)); };

  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  size_t pads = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may follow only two or three sextets of an open group. In "TWFu=" the group has
      // just closed, have is 0, and the "=" is refused.
      if (!padded || have < 2) return bad(i);
      ++pads;
      if (have + static_cast<int>(pads) > 4) return bad(i);
      continue;
    }
    if (pads > 0) return bad(i);
    const int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return bad(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // Catches a group with too little padding, such as "TQ=", where 2 sextets and 1 pad do not make
  // 4.
  if (pads > 0 && have + static_cast<int>(pads) != 4) return bad(text.size());
  // A lone sextet carries 6 bits, too few for a byte.
  if (have == 1) return bad(text.size());
  if (have > 0 && padded && pads == 0) return bad(text.size());
  // Two sextets hold 12 bits, one byte and 4 filler bits that are shifted out: "TQ" gives 19 * 64
  // + 16 = 1232, and 1232 >> 4 is 77, "M". Three sextets hold 18 bits, two bytes and 2 filler
  // bits.
  if (have == 2) {
    out += static_cast<char>(acc >> 4);
  } else if (have == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

std::string Base32Lower(std::string_view in) {
  constexpr std::string_view a = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((in.size() * 8 + 4) / 5);
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // acc is never cleared: at most 4 unread bits remain from earlier bytes, and the mask of 31
    // hides those already written.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += a[(acc >> bits) & 31];
    }
  }
  // The remaining bits are moved to the top of a last group of five. "f" (0x66) writes 12, "m",
  // then its last 3 bits 110 become 11000, 24, "y".
  if (bits > 0) out += a[(acc << (5 - bits)) & 31];
  return out;
}

std::string HexEncode(std::string_view in) {
  constexpr std::string_view d = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (unsigned char c : in) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2) return Fail("invalid hex text");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    // The even length checked above keeps 2 * i + 1 inside the text.
    int hi = HexDigitValue(text[2 * i]), lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hex text");
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is invalid; checking here keeps the loop below from
  // reading past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses code points written in more bytes than they need (C0 80 decodes to 0, below 0x80),
  // values above U+10FFFF and the surrogates D800 to DFFF.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Whether the valid n-byte sequence at s[i] is a C1 control (U+0080..U+009F).
bool IsC1Control(std::string_view s, size_t i, size_t n) {
  return n == 2 && static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Each continue here belongs to the for loop, so a character with a short escape skips all the
    // checks below.
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const size_t n = Utf8Length(s, i);
    // Only one byte is escaped before the scan resumes, so valid text right after a bad byte is
    // still kept as it is.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (IsC1Control(s, i, n)) {
      // U+0080..U+009F: two bytes, C2 80..C2 9F.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
      i += n;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7f) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Bytes that are not UTF-8 are escaped by Quote, so they are quoted too.
    const size_t n = Utf8Length(s, i);
    if (n == 0 || IsC1Control(s, i, n)) return true;
    // Steps over the whole sequence; otherwise its continuation bytes would be taken for invalid
    // lead bytes.
    i += n;
  }
  return false;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char. It works byte by byte and follows the current C locale.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the caller's text and is valid only as long as that text is. Text made
// only of blanks gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace kestramar::base
