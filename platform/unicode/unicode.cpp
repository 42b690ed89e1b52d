#include "platform/unicode/unicode.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "platform/unicode/tables.h"

namespace kestramar::unicode {
namespace {

char32_t Map(std::span<const tables::CaseRun> runs, char32_t cp) {
  // The last run that starts at or before cp.
  auto it = std::upper_bound(runs.begin(), runs.end(), cp,
                             [](char32_t v, const tables::CaseRun& r) { return v < r.first; });
  if (it == runs.begin()) return cp;
  const tables::CaseRun& run = *(it - 1);
  if (cp > run.last || (cp - run.first) % run.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

// Maps every code point of `utf8`; ASCII, most of most texts, skips the
// decoder and the tables.
template <char32_t (*MapCodePoint)(char32_t)>
std::string MapText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    const Decoded d = DecodeFirst(utf8.substr(i));
    AppendUTF8(out, d.valid ? MapCodePoint(d.code_point) : kReplacementChar);
    i += d.size;
  }
  return out;
}

}  // namespace

std::string_view Version() { return tables::kVersion; }

char32_t LowerCodePoint(char32_t cp) { return Map(tables::kLower, cp); }
char32_t FoldCodePoint(char32_t cp) { return Map(tables::kFold, cp); }

bool IsSpace(char32_t cp) {
  auto it = std::upper_bound(tables::kSpace.begin(), tables::kSpace.end(), cp,
                             [](char32_t v, const tables::CodeRange& r) { return v < r.first; });
  return it != tables::kSpace.begin() && cp <= (it - 1)->last;
}

std::string ToLower(std::string_view utf8) { return MapText<LowerCodePoint>(utf8); }
std::string CaseFold(std::string_view utf8) { return MapText<FoldCodePoint>(utf8); }

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Decoded da = DecodeFirst(a.substr(i));
    const Decoded db = DecodeFirst(b.substr(j));
    if (da.valid != db.valid) return false;
    if (da.valid ? FoldCodePoint(da.code_point) != FoldCodePoint(db.code_point)
                 : a.substr(i, da.size) != b.substr(j, db.size)) {
      return false;
    }
    i += da.size;
    j += db.size;
  }
  return i == a.size() && j == b.size();
}

std::string_view TrimSpace(std::string_view utf8) {
  while (!utf8.empty()) {
    const Decoded d = DecodeFirst(utf8);
    if (!d.valid || !IsSpace(d.code_point)) break;
    utf8.remove_prefix(d.size);
  }
  // Backwards: the last code point starts at the last byte that is not a
  // continuation byte (no earlier sequence can take that byte in); when it
  // decodes up to the end, it is the last unit, else the text ends in an
  // invalid unit.
  while (!utf8.empty()) {
    std::size_t start = utf8.size() - 1;
    while (start > 0 && utf8.size() - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Decoded d = DecodeFirst(utf8.substr(start));
    if (!d.valid || d.size != utf8.size() - start || !IsSpace(d.code_point)) break;
    utf8.remove_suffix(d.size);
  }
  return utf8;
}

}  // namespace kestramar::unicode
