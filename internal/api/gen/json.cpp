#include "internal/api/gen/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether any of the eight bytes of `x` is not copied as it is: a control
// character, a quote, a backslash or a byte of a UTF-8 sequence. Only
// whether there is one: a byte of the word that needs care can set top
// bits in the bytes above it (a borrow), and those of the bytes from 0x80
// up are set by their own test, which the other tests therefore need not
// mask out.
std::uint64_t ToCheck(std::uint64_t x) {
  namespace words = base::words;
  const std::uint64_t control = x - words::kOnes * 0x20;
  const std::uint64_t quote = (x ^ (words::kOnes * '"')) - words::kOnes;
  const std::uint64_t backslash = (x ^ (words::kOnes * '\\')) - words::kOnes;
  return (x | control | quote | backslash) & words::kHigh;
}
bool AnyToCheck(std::uint64_t x) { return ToCheck(x) != 0; }
bool AnyToCheck(const char* p) { return AnyToCheck(base::words::Load(p)); }

// The `n` bytes at `p` (fewer than eight) as one word, each of them at
// least once, the rest of the word bytes copied as they are.
std::uint64_t LoadShort(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;  // overlapping: together every byte
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | static_cast<std::uint64_t>(hi) << 32;
  }
  constexpr std::uint64_t kPlain = 0x6161616161616161ULL;  // "aaaaaaaa"
  if (n == 0) return kPlain;
  const auto b = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
  return (kPlain & ~std::uint64_t{0xffffff}) | b(0) | b(n / 2) << 8 | b(n - 1) << 16;
}

// Whether `v` is written as it stands, between its quotes. Plain text is
// the usual case: it is checked eight bytes at a time, the last eight
// overlapping those before them.
bool IsPlain(std::string_view v) {
  const char* p = v.data();
  const std::size_t n = v.size();
  if (n < 8) return !AnyToCheck(LoadShort(p, n));
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (AnyToCheck(p + i)) return false;
  }
  return !AnyToCheck(p + n - 8);
}

// Copies `v` to `q` and returns the end: the short texts of records word
// by word, without a call.
char* Put(char* q, std::string_view v) {
  namespace words = base::words;
  const char* p = v.data();
  const std::size_t n = v.size();
  if (n > 64) {
    std::memcpy(q, p, n);
  } else if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) words::Store(q + i, words::Load(p + i));
    words::Store(q + n - 8, words::Load(p + n - 8));
  } else if (n >= 4) {
    std::memcpy(q, p, 4);
    std::memcpy(q + n - 4, p + n - 4, 4);
  } else if (n > 0) {
    q[0] = p[0];
    q[n / 2] = p[n / 2];
    q[n - 1] = p[n - 1];
  }
  return q + n;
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

bool PutPlain(char* q, std::string_view v) {
  namespace words = base::words;
  const char* p = v.data();
  const std::size_t n = v.size();
  if (n < 8) {
    if (AnyToCheck(LoadShort(p, n))) return false;
    Put(q, v);
    return true;
  }
#if defined(__SSE2__)
  if (n >= 16) {
    // Sixteen bytes at a time; signed, the bytes from 0x80 up are below
    // the space as well.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const auto to_check = [&](__m128i x) {
      return _mm_or_si128(_mm_cmplt_epi8(x, space),
                          _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    };
    __m128i check = _mm_setzero_si128();
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      check = _mm_or_si128(check, to_check(x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), x);
    }
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    check = _mm_or_si128(check, to_check(last));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + n - 16), last);
    return _mm_movemask_epi8(check) == 0;
  }
#endif
  std::uint64_t check = 0;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    const std::uint64_t w = words::Load(p + i);
    check |= ToCheck(w);
    words::Store(q + i, w);
  }
  const std::uint64_t last = words::Load(p + n - 8);
  words::Store(q + n - 8, last);
  return (check | ToCheck(last)) == 0;
}

void AppendJson(std::string& out, std::string_view v) {
  if (IsPlain(v)) {
    // Nothing to escape or check: the quotes and the text in one write.
    // The size is the one asked for: the callback's may be the capacity.
    const std::size_t at = out.size(), size = at + v.size() + 2;
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
      p[at] = '"';
      Put(p + at + 1, v);
      p[size - 1] = '"';
      return size;
    });
    return;
  }
  out.push_back('"');
  std::size_t i = 0;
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

void AppendTextMembers(std::string& out, std::span<const TextMember> members) {
  // Written as if every text were plain, each checked as it is copied; on
  // the first that is not, the members go again one by one.
  std::size_t size = 0;
  for (const TextMember& m : members) size += m.lead.size() + m.text.size() + 2;
  const std::size_t at = out.size();
  bool plain = true;
  out.resize_and_overwrite(at + size, [&](char* p, std::size_t) {
    char* q = p + at;
    for (const TextMember& m : members) {
      q = Put(q, m.lead);
      *q++ = '"';
      if (!PutPlain(q, m.text)) {
        plain = false;
        return at;
      }
      q += m.text.size();
      *q++ = '"';
    }
    return at + size;
  });
  if (plain) return;
  for (const TextMember& m : members) {
    out.append(m.lead);
    AppendJson(out, m.text);
  }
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
