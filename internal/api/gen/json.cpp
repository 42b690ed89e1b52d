#include "internal/api/gen/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/base/rfc3339.h"
#include "platform/base/words.h"

namespace kestramar::apigen {
namespace {

// For each byte: 0 copied as it is, 1 escaped, 2 starts a UTF-8 sequence to
// check.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0
// (overlong forms, surrogates and code points above U+10FFFF are not).
std::size_t Utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xf4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Whether any of the eight bytes at `p` is not copied as it is: a control
// character, a quote, a backslash or a byte of a UTF-8 sequence.
bool AnyToCheck(const char* p) {
  namespace words = base::words;
  const std::uint64_t x = words::Load(p);
  return ((x & words::kHigh) | words::Below(x, 0x20) | words::Equal(x, '"') | words::Equal(x, '\\')) != 0;
}

void AppendEscape(std::string& out, char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto u = static_cast<unsigned char>(c);
      const char esc[] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]};
      out.append(esc, sizeof esc);
    }
  }
}

}  // namespace

void AppendJson(std::string& out, std::string_view v) {
  // Plain text is the usual case: skip it eight bytes at a time.
  std::size_t i = 0;
  while (i + 8 <= v.size() && !AnyToCheck(v.data() + i)) i += 8;
  while (i < v.size() && kByteClass[static_cast<unsigned char>(v[i])] == 0) ++i;
  if (i == v.size()) {
    // Nothing to escape or check: the quotes and the text in one write.
    // The size is the one asked for: the callback's may be the capacity.
    const std::size_t at = out.size(), size = at + v.size() + 2;
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, v.data(), v.size());
      p[size - 1] = '"';
      return size;
    });
    return;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < v.size()) {
    // Between the bytes that need care, plain text eight bytes at a time.
    while (i + 8 <= v.size() && !AnyToCheck(v.data() + i)) i += 8;
    if (i == v.size()) break;
    const std::uint8_t cls = kByteClass[static_cast<unsigned char>(v[i])];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      if (const std::size_t n = Utf8Length(v.substr(i)); n != 0) {
        i += n;
        continue;
      }
    }
    out.append(v.data() + run, i - run);
    if (cls == 1)
      AppendEscape(out, v[i]);
    else
      out.append("\\ufffd");
    run = ++i;
  }
  out.append(v.data() + run, v.size() - run);
  out.push_back('"');
}

void AppendJson(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJson(std::string& out, bool v) { v ? out.append("true") : out.append("false"); }

void AppendJson(std::string& out, float v) {
  if (std::isnan(v)) v = 0;
  if (std::isinf(v)) v = v > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  // The shortest text that reads back as the same float.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJson(std::string& out, Time v) {
  out.push_back('"');
  base::AppendRfc3339(out, v);
  out.push_back('"');
}

void AppendJson(std::string& out, const Email& v) { AppendJson(out, std::string_view(v.address())); }

void AppendJson(std::string& out, const RawJson& v) {
  if (v.text.empty())
    out.append("null");
  else
    out.append(v.text);
}

void AppendJson(std::string& out, const JsonMap& v) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out.push_back(',');
    first = false;
    AppendJson(out, std::string_view(key));
    out.push_back(':');
    AppendJson(out, value);
  }
  out.push_back('}');
}

}  // namespace kestramar::apigen
